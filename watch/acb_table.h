// thread_data, the table of watched processes, and the table mutex and shutdown flag that go
// with it.
//
// An ACB (one block of the table) is what one watcher thread waits on in one operating-system
// wait: a wake event and up to 63 handles of watched processes, with their pids. The table holds
// 32 of them; an ACB is put into use, and its watcher started, by the first process added to it
// (registration.h), and stays in use until the process ends.
//
// Every read and write of thread_data holds the re-entrant table mutex, except a new watcher's
// first copy, which add_process holds the mutex for, and a watcher's last read at the shutdown,
// when the table no longer changes. Lock order: the NIB segment's semaphore before the table
// mutex; no thread takes that semaphore or calls the middleware for a cleanup while it holds
// the table mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "middleware/qvxhlm01.h"
#include "platform/platform.h"

// acb_count ACBs (middleware/qvxhlm01.h), each the wake event and acb_processes processes: the
// most handles that one wait accepts.
constexpr int32_t acb_size = acb_processes + 1;

// handles[0]: the wake event; handles[1..count-1]: watched processes.
// pids[0]: the count; pids[i]: the pid of the process at handles[i].
// Count 0: never used; 1: in use, no process; 64: full. Positions at and above the count keep
// whatever was last written there.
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

// The table mutex; null until the first lock_table. Written once by the control thread before
// any watcher exists.
extern HANDLE table_mutex;

// Takes the table mutex, creating it first if need be (exit status 1 when that fails). A failed
// wait is logged and the caller goes on.
void lock_table();
void unlock_table();
