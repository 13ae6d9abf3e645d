// The watcher thread, multi_wait_thread: waits on its private copy of its ACB, cleans up after
// each process that ends (taking it out of the ACB when that cleanup fails), and hands a failed
// wait to repair_acb (repair.cpp). Runs on the watcher threads, one per ACB in use, each on its
// own ACB and private copy.
//
// Lock rules: the table mutex is held only to refresh or repair the private copy, and to take
// out a process whose cleanup on behalf failed. It is never held while the NIB segment's
// semaphore is taken, QVX_DELSDL is called or a cleanup on behalf runs; the only middleware call
// made under it is the entry for a failed wait.
#include "watch/watcher.h"

#include <cstdio>
#include <cstring>

#include "core/error_log.h"
#include "core/messages.h"
#include "middleware/qvx.h"
#include "watch/acb_table.h"
#include "watch/cleanup.h"
#include "watch/internal.h"

// The pause between two looks at whether the shutdown's wake-up signals have all been given.
constexpr DWORD shutdown_poll_ms = 1;

static void refresh(acb* copy, int32_t acb_index) {
    lock_table();
    std::memcpy(copy, &thread_data[acb_index], sizeof(acb));
    unlock_table();
}

// After the shutdown the table no longer changes, and the acquire load of the flag has made the
// control thread's last writes visible: the ACB in thread_data, not a private copy that a
// deregistration may have outdated, holds exactly the handles still open.
static void close_acb_handles(int32_t acb_index) {
    // A watcher whose wait ended for another reason between the flag and the wake-up signals
    // waits for those signals, which follow within moments, before it closes its wake event.
    while (wake_events_signalled.load(std::memory_order_acquire) == 0) {
        Sleep(shutdown_poll_ms);
    }
    const acb& block = thread_data[acb_index];
    for (uint32_t i = 0; i < block.pids[0]; i++) {
        CloseHandle(block.handles[i]);
    }
}

// After a failed cleanup on behalf no deregistration will come, and the signalled handle would
// win every later wait over the positions above it: the watcher takes the process out of its
// ACB itself and closes the handle. It looks for the handle and the pid in the table, not at
// the copy's position, since the table may have changed during the cleanup: a process that
// command 2 took out meanwhile is closed already, and its handle value may name another now.
static void remove_after_failed_cleanup(const acb* copy, DWORD position, int32_t acb_index,
                                        int32_t result) {
    HANDLE handle = copy->handles[position];
    uint32_t pid = copy->pids[position];
    bool removed = false;
    lock_table();
    acb& block = thread_data[acb_index];
    for (uint32_t j = 1; j < block.pids[0] && !removed; j++) {
        if (block.handles[j] == handle && block.pids[j] == pid) {
            remove_position(block, j);
            removed = true;
        }
    }
    // Whoever takes the position out closes the handle, once: here, or command 2 before. The
    // refresh that follows drops it from the copy.
    if (removed) {
        CloseHandle(handle);
    }
    unlock_table();

    char text[40];
    std::snprintf(text, sizeof text, "cleanup for pid %d failed", static_cast<int>(pid));
    log_entry(0, message_cleanup_failed, qvx_severity_error, result, nullptr, nullptr, 2, text,
              insert_cleanup);
}

// The process at this position of the copy has ended: its SDL entries go, then the middleware
// cleans up for it.
static void clean_up_ended(const acb* copy, DWORD position, int32_t acb_index) {
    int32_t pid = static_cast<int32_t>(copy->pids[position]);
    char name[qvx_name_size];
    find_process_name(pid, name);
    // Client processes write the process list: whatever the entry held, the text ends here.
    name[qvx_name_size - 1] = '\0';
    QVX_DELSDL(name);
    int32_t result = cleanup_on_behalf(pid);
    if (result != 0) {
        remove_after_failed_cleanup(copy, position, acb_index, result);
    }
}

static void log_abandoned(DWORD position) {
    char text[40];
    std::snprintf(text, sizeof text, "process %d abandoned", static_cast<int>(position));
    log_entry(0, message_failure, qvx_severity_error, 0, nullptr, nullptr, 2, text, insert_watcher);
}

static void log_impossible(DWORD result) {
    number_text code = as_number_text(static_cast<int32_t>(result));
    log_entry(0, message_impossible_result, qvx_severity_error, static_cast<int32_t>(result),
              nullptr, nullptr, 3, "impossible return code", insert_wait, code.text);
}

void multi_wait_thread(void* acb_index_address) {
    const int32_t acb_index = *static_cast<const int32_t*>(acb_index_address);
    acb copy;
    // add_process holds the table mutex for this first copy and waits for it.
    std::memcpy(&copy, &thread_data[acb_index], sizeof copy);
    watcher_started();

    for (;;) {
        DWORD count = copy.pids[0];
        DWORD result = WaitForMultipleObjects(count, copy.handles, FALSE, INFINITE);
        if (shutdown_flag.load(std::memory_order_acquire) != 0) {
            close_acb_handles(acb_index);
            _endthread();
            return;
        }
        if (result < WAIT_OBJECT_0 + count) {
            if (result != WAIT_OBJECT_0) {
                clean_up_ended(&copy, result - WAIT_OBJECT_0, acb_index);
            }
            refresh(&copy, acb_index);
        } else if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) {
            log_abandoned(result - WAIT_ABANDONED_0);
        } else if (result == WAIT_FAILED) {
            repair_acb(&copy, acb_index);
        } else {
            log_impossible(result);
        }
    }
}
