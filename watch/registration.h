// Registration and deregistration of watched processes, and the end of all watching: the
// operations of the ACB table that the control thread calls, and only it. Each takes the table
// mutex itself; the caller may hold the NIB segment's semaphore (lock order), never the mutex.
#pragma once

#include <cstdint>

#include "middleware/qvxhlm01.h"
#include "platform/platform.h"

// Monitor handles that were handed out but do not stand in thread_data (full table, a new ACB
// that could not be set up, a registration after the shutdown) are kept aside, so that command 2
// can still close them: unwatched_places of them (middleware/qvxhlm01.h). When they are taken
// too, add_process refuses the handle.
constexpr int32_t unwatched_size = unwatched_places;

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

// Command 3: sets the shutdown flag, wakes every watcher and keeps the table mutex for good.
void shutdown_watchers();
