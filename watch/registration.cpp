// Registration (add_process, remove_process), the end of all watching (shutdown_watchers), the
// start handshake with a new watcher, and the list of monitor handles that the table could not
// take. add_process, remove_process and shutdown_watchers run on the control thread;
// watcher_started on a new watcher thread.
#include "watch/registration.h"

#include <cstdio>

#include "core/error_log.h"
#include "core/messages.h"
#include "core/start_thread.h"
#include "middleware/qvx.h"
#include "watch/acb_table.h"
#include "watch/internal.h"
#include "watch/watcher.h"

// Monitor handles that no ACB holds; positions 0 to unwatched_count - 1 are in use. Guarded
// by the table mutex.
static HANDLE unwatched_handles[unwatched_size];
static int32_t unwatched_count = 0;

// The start of a new watcher. add_process sets both, starts the watcher and waits on the
// event while it holds the table mutex, so one start at a time uses them. The event is the
// handshake's alone: the watcher's own wait never includes it, so its signal reaches
// add_process and nothing else, whichever thread gets to its wait first.
static int32_t starting_acb_index = 0;
static HANDLE start_handshake = nullptr;

static uint32_t& count_of(acb& block) {
    return block.pids[0];
}

// Keeps a monitor handle that no ACB holds. False when the list is full. Table mutex held.
static bool keep_unwatched(HANDLE handle) {
    if (unwatched_count == unwatched_size) {
        return false;
    }
    unwatched_handles[unwatched_count] = handle;
    unwatched_count++;
    return true;
}

// Takes the handle out of the list, closing up the positions after it. False when the list
// does not hold it. Table mutex held.
static bool take_unwatched(HANDLE handle) {
    for (int32_t i = 0; i < unwatched_count; i++) {
        if (unwatched_handles[i] == handle) {
            for (int32_t j = i + 1; j < unwatched_count; j++) {
                unwatched_handles[j - 1] = unwatched_handles[j];
            }
            unwatched_count--;
            return true;
        }
    }
    return false;
}

// Where the handle stands among the watched processes, or false. Table mutex held.
static bool find_in_table(HANDLE handle, int32_t* acb_index, uint32_t* position) {
    for (int32_t k = 0; k < acb_count && count_of(thread_data[k]) != 0; k++) {
        acb& block = thread_data[k];
        for (uint32_t j = 1; j < count_of(block); j++) {
            if (block.handles[j] == handle) {
                *acb_index = k;
                *position = j;
                return true;
            }
        }
    }
    return false;
}

static void append(acb& block, HANDLE handle, uint32_t pid) {
    uint32_t count = count_of(block);
    block.handles[count] = handle;
    block.pids[count] = pid;
    count_of(block) = count + 1;
}

// Puts the never-used ACB k into use with its first process and starts its watcher. False when
// that could not be done: the ACB is then left never used (count 0). Table mutex held.
static bool start_acb(int32_t k, HANDLE handle, uint32_t pid) {
    acb& block = thread_data[k];
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (wake == nullptr) {
        log_os_failure(0, qvx_severity_error, GetLastError(), insert_create_event);
        return false;
    }
    HANDLE handshake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (handshake == nullptr) {
        log_os_failure(0, qvx_severity_error, GetLastError(), insert_create_event);
        CloseHandle(wake);
        return false;
    }
    block.handles[0] = wake;
    count_of(block) = 1;
    append(block, handle, pid);

    starting_acb_index = k;
    start_handshake = handshake;
    if (start_thread(multi_wait_thread, thread_stack_size, &starting_acb_index) != 0) {
        // No watcher will copy this ACB: it must not stay in use without one.
        count_of(block) = 0;
        CloseHandle(wake);
        CloseHandle(handshake);
        start_handshake = nullptr;
        log_entry(0, message_thread_not_started, qvx_severity_error, 0, nullptr, nullptr, 1,
                  insert_watcher);
        return false;
    }
    WaitForSingleObject(handshake, INFINITE);
    CloseHandle(handshake);
    start_handshake = nullptr;
    return true;
}

void watcher_started() {
    SetEvent(start_handshake);
}

bool add_process(HANDLE handle, uint32_t pid) {
    lock_table();
    bool kept;
    if (shutdown_flag.load(std::memory_order_acquire) != 0) {
        // The table is frozen: its watchers close what stands in it and are gone.
        kept = keep_unwatched(handle);
        unlock_table();
        return kept;
    }
    // A never-used ACB's count is 0, an ACB in use counts its wake event too.
    int32_t k =
        acb_with_room([](int32_t i) { return static_cast<int32_t>(count_of(thread_data[i])) - 1; });
    if (k == acb_count) {
        char text[64];
        std::snprintf(text, sizeof text, "too many ACBs; number QVXHLM01 threads is %d",
                      static_cast<int>(acb_count));
        log_entry(0, message_failure, qvx_severity_error, 0, nullptr, nullptr, 2, text,
                  insert_table_full);
        kept = keep_unwatched(handle);
    } else if (count_of(thread_data[k]) != 0) {
        append(thread_data[k], handle, pid);
        SetEvent(thread_data[k].handles[0]);
        kept = true;
    } else if (start_acb(k, handle, pid)) {
        kept = true;
    } else {
        kept = keep_unwatched(handle);
    }
    unlock_table();
    return kept;
}

handle_release remove_process(HANDLE handle) {
    lock_table();
    handle_release release = release_unknown;
    int32_t k = 0;
    uint32_t j = 0;
    if (shutdown_flag.load(std::memory_order_acquire) != 0) {
        // The table is frozen and its watchers close the handles in it; only the list is ours.
        // The list comes first: a value closed by a watcher may since name a new handle of it.
        if (take_unwatched(handle)) {
            release = release_close;
        } else if (find_in_table(handle, &k, &j)) {
            release = release_watcher;
        }
    } else if (find_in_table(handle, &k, &j)) {
        remove_position(thread_data[k], j);
        SetEvent(thread_data[k].handles[0]);
        release = release_close;
    } else if (take_unwatched(handle)) {
        release = release_close;
    }
    unlock_table();
    return release;
}

void shutdown_watchers() {
    shutdown_flag.store(1, std::memory_order_release);
    lock_table();
    for (int32_t k = 0; k < acb_count && count_of(thread_data[k]) != 0; k++) {
        SetEvent(thread_data[k].handles[0]);
    }
    wake_events_signalled.store(1, std::memory_order_release);
    // The mutex stays taken: no watcher refreshes or repairs from now on.
}
