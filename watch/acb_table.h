// thread_data, the table of watched processes: 32 ACBs, each a wake event and up to 63 process
// handles with their pids, so that one watcher thread waits on a whole ACB in one wait.
// Every read and write of thread_data holds the re-entrant table mutex, except a new watcher's
// first copy, which add_process holds the mutex for, and a watcher's last read at the
// shutdown, when the table no longer changes. Only the control thread calls add_process,
// remove_process and shutdown_watchers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

constexpr int32_t acb_count = 32;
constexpr int32_t acb_size = 64; // the most handles that one wait accepts

// handles[0]: the wake event; handles[1..count-1]: watched processes.
// pids[0]: the count; pids[i]: the pid of the process at handles[i].
struct acb {
    HANDLE handles[acb_size];
    uint32_t pids[acb_size];
};

extern acb thread_data[acb_count];

// 0 until command 3, then 1. Stored with release, loaded with acquire: a watcher that loads 1
// sees every write the control thread made to thread_data before the shutdown.
extern std::atomic<int32_t> shutdown_flag;

// 0 until shutdown_watchers has signalled every wake event, then 1: only from then on may a
// watcher close its wake event, so that no signal goes to a closed handle. Stored with release,
// loaded with acquire.
extern std::atomic<int32_t> wake_events_signalled;

// Monitor handles that were handed out but do not stand in thread_data (full table, a new ACB
// that could not be set up, a registration after the shutdown), so that command 2 can still
// close them. Guarded by the table mutex. 64 places, one ACB's worth: when they are taken too,
// add_process refuses the handle.
constexpr int32_t unwatched_size = 64;

// The table mutex; null until the first lock_table. Written once by the control thread before
// any watcher exists.
extern HANDLE table_mutex;

// Takes the table mutex, creating it first if need be (exit status 1 when that fails). A failed
// wait is logged and the caller goes on.
void lock_table();
void unlock_table();

// Watches the process: appends it to the first ACB with room, starting that ACB's watcher when
// it was never used. A handle the table cannot take is kept aside so that command 2 can still
// close it. Returns false when the monitor keeps no record of the handle at all; the caller then
// closes it and hands out no monitor handle.
bool add_process(HANDLE handle, uint32_t pid);

// What command 2 does with the handle after remove_process.
enum handle_release {
    release_close,   // a monitor handle that the monitor held: the caller closes it now
    release_unknown, // no monitor handle of ours: nothing is closed
    release_watcher, // frozen in the table at the shutdown: its watcher closes it
};
handle_release remove_process(HANDLE handle);

// Takes position j (1 to count - 1) out of the ACB: the later positions move down by one in
// both arrays, in rising order, and the count goes down by 1. Signals and closes nothing.
// Table mutex held.
void remove_position(acb& block, uint32_t j);

// Command 3: sets the shutdown flag, wakes every watcher and keeps the table mutex for good.
void shutdown_watchers();

// The watcher's side of the start handshake: its ACB index is read and its ACB copied, so the
// add_process that started it may go on. Called once by each new watcher.
void watcher_started();
