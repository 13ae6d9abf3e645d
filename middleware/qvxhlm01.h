// The monitor's side of its contract with the node: the error-log entries that qvxhlm01 writes
// and the node reads back (their message numbers and the inserts that say what failed), the
// sizes of its table of watched processes, and where that table puts a new process. The monitor
// (core/, watch/, service/) writes its entries with these names and places by this rule; the
// node's picture of the ACBs (node/acb_picture.cpp) reads them by the same names, and qvxnode
// puts them into words (tools/log_words.cpp). tests/monitor/contract_test.cpp feeds the
// monitor's own entries to the node.
#pragma once

#include <cstdint>

// --- The table --------------------------------------------------------------------------------

// ACBs, one watcher thread each, and the processes that one ACB watches: one wait takes 64
// handles, the first of them the ACB's wake event.
constexpr int32_t acb_count = 32;
constexpr int32_t acb_processes = 63;

// Monitor handles that the monitor hands out and keeps in no ACB (a full table, a new ACB that
// could not be set up, a registration after the shutdown), so that command 2 can still close
// them: as many again as the table's 2,016 processes, 2,048. Past them a registration is
// refused.
constexpr int32_t unwatched_places = 2048;

// Where a new process goes: the first ACB, in table order, that watches fewer than
// acb_processes processes (a never-used one watches none); acb_count when every one is full.
// processes_in(k) is how many ACB k watches.
template <typename Processes> int32_t acb_with_room(Processes processes_in) {
    int32_t k = 0;
    while (k < acb_count && processes_in(k) >= acb_processes) {
        k++;
    }
    return k;
}

// --- Message numbers --------------------------------------------------------------------------

// An unknown command code in the command block (the reason is the code).
constexpr int32_t message_unknown_command = 36;

// A wait of a watcher gave a result in none of its ranges (the reason is the result; inserts
// "impossible return code", insert_wait and the result).
constexpr int32_t message_impossible_result = 602;

// A failure told by its inserts: an operating-system call's error code and name
// (log_os_failure: insert_open_process, insert_close_handle, insert_create_event, insert_wait),
// a full ACB table (insert_table_full), or a watcher's wait that reported an abandoned position
// (insert_watcher); also the two below, which have names of their own.
constexpr int32_t message_failure = 603;

// The cleanup on behalf of an ended process failed, so the watcher took the process out of its
// ACB and closed its handle (the reason is QVX_CLEANUP's return code; inserts "cleanup for pid
// %d failed" and insert_cleanup).
constexpr int32_t message_cleanup_failed = message_failure;

// A walk of the process list was cut: an entry came a second time, a link was misaligned, or
// the list was longer than process_list_bound (reason 0; inserts "process list cut after %u
// entries" and the walking routine: adopt_listed_processes or find_process_name).
constexpr int32_t message_list_walk_cut = message_failure;

// sysack failed for the start message or for a stop request (the reason is its result).
constexpr int32_t message_acknowledgement_failed = 605;

// At start-up the NIB segment (QVX_LOCNIB_SEG) or the node data segment (QVX_GETDSEG) could not
// be located; the reason is the call's return code.
constexpr int32_t message_segment_not_located = 1027;

// The run-time library could not start a thread: the control thread at start-up, or a watcher
// (then with insert_watcher as insert). Also start_thread's failure result.
constexpr int32_t message_thread_not_started = 1045;

// A command-block event semaphore (at the control thread's start) or the table mutex (at the
// first lock_table) could not be created.
constexpr int32_t message_creation_failed = 1062;

// QVX_SRCH_RD found no RD record of the monitor's resource (the reason is its return code).
constexpr int32_t message_resource_not_found = 1235;

// The control thread's wait, reset or post on a command-block event semaphore failed (the
// reason is the return code; the inserts say which call).
constexpr int32_t message_event_semaphore_failed = 4319;

// --- Inserts that say what failed -------------------------------------------------------------

// The second insert of a message_failure entry, and the insert of message_thread_not_started.
constexpr char insert_table_full[] = "thread_data";       // every ACB full: kept aside
constexpr char insert_create_event[] = "CreateEvent";     // a new ACB's events: kept aside
constexpr char insert_open_process[] = "OpenProcess";     // adoption or command 1: -1
constexpr char insert_close_handle[] = "CLOSEHANDLE_MSG"; // command 2's close, or no handle
constexpr char insert_wait[] = "WaitForMultipleObjects";  // a watcher's wait failed
constexpr char insert_watcher[] = "multi_wait_thread";    // a watcher not started, or abandoned
constexpr char insert_cleanup[] = "QVX_CLEANUP";          // a cleanup on behalf failed
