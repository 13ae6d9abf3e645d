// repair_acb: the watcher's repair of its ACB after a failed wait. Finds the first broken
// handle of the private copy, runs the cleanup on behalf of its process, and takes it out of the
// ACB itself only when that cleanup failed. Runs on a watcher thread, which holds the table
// mutex throughout except for the cleanup and the pause after it.
#include <cstring>

#include "core/error_log.h"
#include "core/messages.h"
#include "middleware/qvx.h"
#include "watch/acb_table.h"
#include "watch/cleanup.h"
#include "watch/internal.h"

// The pause after a successful cleanup on behalf of a broken handle, before it is probed again.
constexpr DWORD repair_pause_ms = 750;

static bool is_bad_handle_error(DWORD error) {
    return error == ERROR_INVALID_HANDLE || error == ERROR_ALREADY_EXISTS;
}

// The whole ACB, all 64 positions of both arrays: a change above the count is a change too.
static bool same_acb(const acb* copy, int32_t acb_index) {
    return std::memcmp(copy, &thread_data[acb_index], sizeof(acb)) == 0;
}

void repair_acb(acb* copy, int32_t acb_index) {
    // First of all: the error of the failed wait, before any other call can replace it.
    DWORD error = GetLastError();
    lock_table();
    if (!same_acb(copy, acb_index)) {
        // The wait ran on an outdated copy; the refresh below is all it needs.
    } else if (!is_bad_handle_error(error)) {
        log_os_failure(0, qvx_severity_error, error, insert_wait);
    } else {
        uint32_t count = copy->pids[0];
        for (uint32_t i = 1; i < count; i++) {
            // Time-out 0: a watched handle is never waited on while the mutex is held.
            if (WaitForSingleObject(copy->handles[i], 0) != WAIT_FAILED ||
                !is_bad_handle_error(GetLastError())) {
                continue;
            }
            unlock_table();
            int32_t result = cleanup_on_behalf(static_cast<int32_t>(copy->pids[i]));
            if (result == 0) {
                Sleep(repair_pause_ms);
            }
            lock_table();
            if (result != 0 && same_acb(copy, acb_index)) {
                // The middleware will not deregister it: take it out here. Its handle is
                // already broken, so it is neither closed nor announced to anyone.
                remove_position(thread_data[acb_index], i);
            }
            break;
        }
    }
    std::memcpy(copy, &thread_data[acb_index], sizeof(acb));
    unlock_table();
}
