// The message numbers of the error-log entries that the monitor writes, by meaning. Each entry
// is written through log_entry (core/error_log.h); a few entries put a middleware return code
// in the message number's place instead, and those have no name here.
#pragma once

#include <cstdint>

// An unknown command code in the command block (the reason is the code).
constexpr int32_t message_unknown_command = 36;

// A wait of a watcher gave a result in none of its ranges (the reason is the result).
constexpr int32_t message_impossible_result = 602;

// A failure told by its inserts: an operating-system call's error code and name
// (log_os_failure), a full ACB table, or a watcher's wait that reported an abandoned position;
// also the two below, which have names of their own.
constexpr int32_t message_failure = 603;

// The cleanup on behalf of an ended process failed, so the watcher took the process out of its
// ACB and closed its handle (the reason is QVX_CLEANUP's return code; inserts "cleanup for pid
// %d failed" and "QVX_CLEANUP").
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
// (then with the routine's name as insert). Also start_thread's failure result.
constexpr int32_t message_thread_not_started = 1045;

// A command-block event semaphore (at the control thread's start) or the table mutex (at the
// first lock_table) could not be created.
constexpr int32_t message_creation_failed = 1062;

// QVX_SRCH_RD found no RD record of the monitor's resource (the reason is its return code).
constexpr int32_t message_resource_not_found = 1235;

// The control thread's wait, reset or post on a command-block event semaphore failed (the
// reason is the return code; the inserts say which call).
constexpr int32_t message_event_semaphore_failed = 4319;
