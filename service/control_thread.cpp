// The control thread: makes the command block ready, adopts the processes that the NIB
// segment lists, acknowledges the start message, then serves the command block for good:
// 1 register, 2 deregister, 3 shut down. Everything here runs on the control thread, the only
// server of the command block and the only caller of the table operations.
#include <cstdlib>
#include <cstring>

#include "core/error_log.h"
#include "core/messages.h"
#include "core/process_list.h"
#include "core/state.h"
#include "middleware/qvx.h"
#include "platform/platform.h"
#include "service/acknowledge.h"
#include "service/internal.h"
#include "service/monitor.h"
#include "watch/registration.h"

// Synchronise and query rights with the standard ones: what a monitor handle may do.
constexpr DWORD monitor_handle_rights =
    STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | PROCESS_QUERY_INFORMATION;
static_assert(monitor_handle_rights == 0x1F0400);

// What a requester receives in place of a monitor handle.
constexpr int32_t no_monitor_handle = -1;

// Written once, by this thread, after adoption (see monitor.h).
std::atomic<int32_t> command_block_ready{0};

// The control thread's own message reference, holding the start message for sysack.
static qvx_request_message* start_reference = nullptr;

// The start message's requester name, for the entry of a failed acknowledgement.
static char requester_copy[qvx_name_size];

static int32_t handle_value(HANDLE handle) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(handle));
}

static HANDLE handle_of(int32_t value) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

// Entry of a failed semaphore creation, naming the start message's requester; then the end.
static void fail_creation() {
    // Both names come from the requester: copy them with their ends made sure of, so that
    // logerror reads nothing past the fields.
    char second_copy[sizeof start_reference->second_name];
    copy_requester_name(start_reference, requester_copy);
    std::memcpy(second_copy, start_reference->second_name, sizeof second_copy - 1);
    second_copy[sizeof second_copy - 1] = '\0';
    log_entry(1, message_creation_failed, qvx_severity_error, 0, requester_copy, second_copy, 0);
    std::exit(1);
}

// Opens the process for watching; null on failure, with the error in the last error.
static HANDLE open_process(int32_t pid) {
    return OpenProcess(monitor_handle_rights, FALSE, static_cast<DWORD>(pid));
}

// Every process entry gets a monitor handle of its own, or -1. The NIB segment's semaphore
// guards the list; add_process takes the table mutex after it, in the lock order. Clients write
// the list: the walk visits each entry once and follows no misaligned link nor one outside the
// segment, so a damaged list can neither keep it under the semaphore nor register one process
// twice.
void adopt_listed_processes() {
    if (QVX_REQ_SEM(nib_segment->semaphore, qvx_no_limit) != 0) {
        return;
    }
    qvx_process_entry* first = nib_segment->first_process;
    list_extent extent = process_list_extent(first, nib_region);
    qvx_process_entry* entry = first;
    for (uint32_t i = 0; i < extent.entries && entry != nullptr; i++) {
        HANDLE handle = open_process(entry->pid);
        entry->monitor_handle = static_cast<uint32_t>(handle_value(handle));
        if (handle == nullptr) {
            DWORD error = GetLastError();
            log_os_failure(1, qvx_severity_error, error, insert_open_process);
            entry->monitor_handle = qvx_no_monitor_handle;
        } else if (!add_process(handle, static_cast<uint32_t>(entry->pid))) {
            // The table keeps no record of it, so command 2 could never close it.
            CloseHandle(handle);
            entry->monitor_handle = qvx_no_monitor_handle;
        }
        entry = next_process(entry, nib_region);
    }
    QVX_REL_SEM(nib_segment->semaphore);
    if (extent.cut) {
        log_list_walk_cut(1, "adopt_listed_processes", extent.entries);
    }
}

// Command 1: the argument is the pid to watch; afterwards its monitor handle, or -1.
static void register_process(qvx_command_block& block) {
    int32_t pid = block.argument;
    if (pid == own_pid) {
        block.argument = no_monitor_handle;
        return;
    }
    HANDLE handle = open_process(pid);
    if (handle == nullptr) {
        DWORD error = GetLastError();
        log_os_failure(0, qvx_severity_inform, error, insert_open_process);
        block.argument = no_monitor_handle;
        return;
    }
    if (!add_process(handle, static_cast<uint32_t>(pid))) {
        CloseHandle(handle);
        block.argument = no_monitor_handle;
        return;
    }
    block.argument = handle_value(handle);
}

// Command 2: the argument is a monitor handle, or -1. Only a handle that the monitor handed out
// and still holds is closed: any other value a client sends could name one of the monitor's own
// objects (a wake event, the table mutex) or, stale, whatever now has that value.
static void deregister_process(const qvx_command_block& block) {
    int32_t value = block.argument;
    if (value == no_monitor_handle) {
        return;
    }
    HANDLE handle = handle_of(value);
    switch (remove_process(handle)) {
    case release_close:
        if (!CloseHandle(handle)) {
            DWORD error = GetLastError();
            log_os_failure(0, qvx_severity_error, error, insert_close_handle);
        }
        break;
    case release_unknown:
        // Written as the failed close of that value would be.
        log_os_failure(0, qvx_severity_error, ERROR_INVALID_HANDLE, insert_close_handle);
        break;
    case release_watcher:
        break;
    }
}

// The block is shared with every client process: the code is read once, and the argument only
// between the wait and the post.
void serve_command(qvx_command_block& block) {
    int32_t result = QVX_WAIT_EVENT_SEM(&block.request_semaphore, qvx_no_limit);
    if (result != 0) {
        log_entry(0, message_event_semaphore_failed, qvx_severity_error, result, nullptr, nullptr,
                  2, "Wait", "Event");
        std::exit(1);
    }

    int32_t code = block.code;
    switch (code) {
    case qvx_command_register:
        register_process(block);
        break;
    case qvx_command_deregister:
        deregister_process(block);
        break;
    case qvx_command_shutdown:
        shutdown_watchers();
        break;
    default:
        log_entry(0, message_unknown_command, qvx_severity_error, code, nullptr, nullptr, 0);
        break;
    }

    result = QVX_RESET_EVENT_SEM(&block.request_semaphore);
    if (result != 0) {
        log_entry(0, message_event_semaphore_failed, qvx_severity_error, result, nullptr, nullptr,
                  2, "Reset", "Event");
        // The requester still gets the command's result before the end.
        QVX_POST_EVENT_SEM(&block.done_semaphore);
        std::exit(1);
    }
    result = QVX_POST_EVENT_SEM(&block.done_semaphore);
    if (result != 0) {
        log_entry(0, message_event_semaphore_failed, qvx_severity_error, result, nullptr, nullptr,
                  2, "Post", "Event");
    }
}

// Serves one command after another, until the process ends.
[[noreturn]] static void serve_commands(qvx_command_block& block) {
    for (;;) {
        serve_command(block);
    }
}

void control_thread(void* start_message) {
    start_reference = static_cast<qvx_request_message*>(start_message);
    QVX_GETPID(&own_pid);

    qvx_command_block& block = node_data->command;
    if (QVX_CREATE_EVENT_SEM(&block.done_semaphore) != 0 ||
        QVX_CREATE_EVENT_SEM(&block.request_semaphore) != 0) {
        fail_creation();
    }
    // A request posted before this point is discarded.
    QVX_RESET_EVENT_SEM(&block.request_semaphore);
    block.code = qvx_command_none;

    adopt_listed_processes();
    // The NIB segment's semaphore is free again: the main thread may now hold it for command 3
    // while it waits on the done semaphore.
    command_block_ready.store(1, std::memory_order_release);

    int32_t result = acknowledge(1, &start_reference, requester_copy);
    if (result != 0) {
        std::exit(result);
    }
    // Whether or not sysack took the start message over, the control thread releases nothing.
    serve_commands(block);
}
