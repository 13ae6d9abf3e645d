// The node's picture of the monitor's ACB table: where the monitor puts a handle that it hands
// out, what takes one out again, and what the monitor's error-log entries say of them, all by
// the monitor's own statement of them (middleware/qvxhlm01.h). The picture lies in the segment
// (node_watching, node/layout.h); node/watching.cpp keeps it as it sees the monitor, under the
// NIB segment's semaphore, and asks here how. Nothing here reads the segment beyond the picture.
#pragma once

#include <cstdint>

#include "node/layout.h"

// The watch state of a process entry, or of an entry that has left the list (cleaned).
enum node_watch_state {
    watch_waiting,    // no monitor, one that has not adopted yet, or an entry made since its
                      // adoption: the next adoption takes it
    watch_watched,    // in an ACB of the monitor that serves
    watch_table_full, // handed out, but all ACBs were full
    watch_no_watcher, // handed out, but its new ACB could not be set up
    watch_not_opened, // adoption could not open the process (monitor handle -1)
    watch_shut_down,  // the monitor's watching was shut down by command 3
    watch_stopping,   // the monitor is stopping
    watch_ended,      // the process has ended and the entry is still listed
    watch_cleaned,    // the process ended and its cleanup removed the entry
    watch_unknown,    // a monitor handle that the picture does not know
};

// What one of the monitor's error-log entries says to the node.
struct node_entry_meaning {
    bool serving;       // the control thread writes it while it serves a command: it is the
                        // exchange's (a watcher's entries may come at any moment)
    uint32_t unwatched; // node_unwatched_reason that it gives the handle a registration is
                        // answered with; 0: it says nothing of that
};
node_entry_meaning node_entry_meaning_of(int32_t message, int32_t count,
                                         const char* const inserts[]);

// An empty picture, as at a new monitor's adoption.
void node_picture_clear(node_watching& w);

// Places a handle as add_process does (acb_with_room): in the first ACB with room, else aside.
// reason: why the monitor keeps it in no ACB (node_unwatched_reason, from its entries or the
// shutdown), 0 when it did not say. Returns the reason it stands aside, 0 when in an ACB.
uint32_t node_picture_place(node_watching& w, int32_t pid, uint32_t handle, uint32_t reason);

// Takes the handle out, as command 2 does. False when the picture does not hold it.
bool node_picture_remove(node_watching& w, uint32_t handle);

// After a failed cleanup for the pid, the monitor's watcher takes out the position whose
// process ended, found by its handle and pid. The node knows the pid only, so it takes out the
// first position of the pid whose handle has_ended says has ended, and none when no such one
// stands (command 2 took it out during the cleanup).
void node_picture_cleanup_failed(node_watching& w, int32_t pid, bool (*has_ended)(uint32_t));

// The state of a handle that the monitor handed out for the pid, as the picture has it:
// watched, one of the reasons it stands aside, or unknown.
node_watch_state node_picture_state(const node_watching& w, uint32_t handle, int32_t pid);

// What a handle kept aside (unwatched_places) means, by the reason it was kept for.
node_watch_state node_unwatched_state(uint32_t reason);
