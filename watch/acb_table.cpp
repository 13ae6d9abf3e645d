// The ACB table's data, the table mutex and the shutdown flags (acb_table.h), and the one change
// of an ACB that both registration and repair make. lock_table and unlock_table run on the
// control thread and the watcher threads.
#include "watch/acb_table.h"

#include <cstdlib>

#include "core/error_log.h"
#include "core/messages.h"
#include "middleware/qvx.h"
#include "watch/internal.h"

// Guarded by the table mutex (see acb_table.h). Zero at start: every ACB never used.
acb thread_data[acb_count];

// Written once, by the control thread, with release; loaded by the watchers with acquire.
std::atomic<int32_t> shutdown_flag{0};

// Written once, by the control thread, after the shutdown's signals; see acb_table.h.
std::atomic<int32_t> wake_events_signalled{0};

// Created by the first lock_table, which the control thread makes before any watcher exists;
// never closed.
HANDLE table_mutex = nullptr;

void lock_table() {
    // The first call comes from the control thread before any watcher exists (watchers are
    // started only under the mutex), so the creation needs no guard of its own.
    if (table_mutex == nullptr) {
        table_mutex = CreateMutexA(nullptr, FALSE, nullptr);
        if (table_mutex == nullptr) {
            DWORD error = GetLastError();
            log_entry(0, message_creation_failed, qvx_severity_error, static_cast<int32_t>(error),
                      nullptr, nullptr, 0);
            std::exit(1);
        }
    }
    if (WaitForSingleObject(table_mutex, INFINITE) != WAIT_OBJECT_0) {
        DWORD error = GetLastError();
        log_os_failure(0, qvx_severity_error, error, "WaitForSingleObject");
    }
}

void unlock_table() {
    ReleaseMutex(table_mutex);
}

void remove_position(acb& block, uint32_t j) {
    uint32_t count = block.pids[0];
    for (uint32_t i = j + 1; i < count; i++) {
        block.handles[i - 1] = block.handles[i];
        block.pids[i - 1] = block.pids[i];
    }
    block.pids[0] = count - 1;
}
