// Cleanups for processes that have ended: the one that the monitor asks for with QVX_CLEANUP,
// and the sweep of entries whose processes ended while no monitor watched them. Every call here
// but node_finish_clean_up expects the caller to hold the NIB segment's semaphore.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"

// What a cleanup leaves for after the NIB segment's semaphore is given back: the ended
// process's locks and messages, and the SDL entries of its entry's name. No other taker of the
// semaphore looks at them, so they need not keep the others waiting. process.pid 0: nothing.
struct node_cleanup_rest {
    node_process process;
    char name[qvx_name_size]; // "" when the entry had none
};

// Deregisters every monitor handle that the node knows was handed out for an ended process of
// the pid, in its entry and in its records (node/registrations.h): one command 2 each, through
// the command block, when served (the monitor serves it), and removes its process entry; what
// else the node holds for it (the SDL entries of its name, the locks it held, the messages it
// queued) is left in *rest for node_finish_clean_up. One process per call, the first of the list
// (else of the records): each process that had the pid is cleaned up for once, by a call of its
// own. A process of the pid that still runs is left alone: the pid may name a new process
// already. Returns 0; node_rc_no_process when the node knows no ended process of the pid;
// node_rc_damaged when the process list is. rest->name gets the resource name of the entry
// cleaned up for, or "" when it had none. A cleanup that finds its process is journalled here
// (CLEANUP for, name, rc 0, seq) once its deregistration is through.
int32_t node_clean_up_pid(node_segment* seg, int32_t pid, const node_process& monitor, bool served,
                          int32_t limit_ms, node_cleanup_rest* rest);

// Releases what node_clean_up_pid left, once the NIB segment's semaphore is given back (any
// caller; takes the node lock). The SDL entries of the name go unless deleted_here names it: the
// calling thread's QVX_DELSDL deleted them just before the cleanup, and an entry of that name
// made since is a new process's.
void node_finish_clean_up(node_segment* seg, const node_cleanup_rest& rest,
                          const char* deleted_here);

// Cleans up for an entry whose process ended and that no monitor will clean up for: the SDL
// entries of its name are deleted, its locks and messages released and the entry removed. The
// monitor handle it holds, if any, is not deregistered. Journalled as SWEEP (for, name, rc).
void node_sweep_entry(node_segment* seg, qvx_process_entry* entry);

// Sweeps the entries of the process, if it has ended, that hold no monitor handle: nobody
// watches them, and nobody would clean up for them before the next monitor's start.
void node_sweep_unwatched(node_segment* seg, const node_process& process);

// Sweeps every entry whose process has ended, or with unwatched_only those of them that nothing
// watches: those that hold no monitor handle, and with hand_back while a monitor serves, those
// whose handle it keeps in none of its ACBs (node_watch_unwatched), whose handle is then
// deregistered (command 2) so that the monitor closes it. Never hand_back on the monitor's
// control thread, which would wait for its own answer. Returns how many, or -node_rc_damaged when
// the process list is damaged (then nothing is swept). The caller holds the NIB segment's semaphore
// (a buffer of its own).
int node_sweep_ended(node_segment* seg, bool unwatched_only, bool hand_back = false);

// After an adoption, in the monitor's process, for an entry that the adoption gave a monitor
// handle: when the entry's process has ended and the handle watches a process that still runs,
// the adoption opened another process that took the pid after the sweep before the adoption.
// The entry is then cleaned up for at once (node_sweep_entry), since its own end will never
// signal the handle, and the handle becomes a record of the process that it does watch
// (node/registrations.h): its cleanup deregisters it, and it becomes that process's entry's
// handle if it attaches. Journalled as ADOPTED (for, handle). True when it did so.
bool node_settle_adopted(node_segment* seg, qvx_process_entry* entry, const node_process& monitor);

// After a recovery of the NIB segment's semaphore from a holder that died in the middle of a
// cleanup for an entry (node_pending_cleanup): takes the entry out if it is still there and
// writes the record that the holder may not have written (SWEEP or CLEANUP, with the mark's seq
// and finished 1). A mark that names a process still alive is not finished: it is journalled
// as DAMAGED and cleared.
void node_finish_pending(node_segment* seg);
