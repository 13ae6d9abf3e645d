// The node runtime: a stand-in for the node middleware on Linux. This header is what the
// runtime's own files, the client library, qvxnode and the tests share: the node's directory
// and files, mapping the segment, the node lock, the monitor as the node sees it, liveness of
// processes, return codes. Any thread of any process of the node may call it.
#pragma once

#include <cstdint>

#include "node/layout.h"

// Return codes of the node's calls. They stay below 256, so that a monitor that ends with one
// as its exit status shows it unchanged.
enum node_rc : int32_t {
    node_ok = 0,
    node_rc_no_node = 201,         // the node's segment cannot be opened or mapped
    node_rc_bad_argument = 202,    // an argument that names nothing of the node
    node_rc_no_resource = 203,     // no such resource on this node
    node_rc_monitor_running = 204, // another live monitor is attached
    node_rc_timeout = 205,         // a wait with a time-out ran out
    node_rc_no_process = 206,      // no process entry for the pid
    node_rc_full = 207,            // no free entry, message slot or SDL entry
    node_rc_not_holder = 208,      // the caller does not hold that semaphore
    node_rc_no_monitor = 209,      // no monitor serves the command block (or it ended)
    node_rc_bad_message = 210,     // no request message of this node in that state
    node_rc_not_attached = 211,    // the caller is not the attached monitor
    node_rc_failed = 212,          // a system call failed
    node_rc_exists = 213,          // the pid has a process entry already
    node_rc_refused = 214,         // the monitor could not open the process (handle -1)
};

// One line of text for a return code.
const char* node_rc_text(int32_t rc);

// The node directory: $QVX_NODE_DIR when set and not empty, else $XDG_RUNTIME_DIR/qvx-node,
// else /tmp/qvx-node-UID. Resolved once per process, at the first call.
const char* node_directory();

// PATH_MAX-sized buffer with "<node directory>/<file>".
void node_file(char* out, unsigned size, const char* file);
constexpr const char* node_segment_file = "segment";
constexpr const char* node_log_file = "errorlog";
constexpr const char* node_journal_file = "journal";
constexpr const char* node_monitor_output_file = "monitor.out";

// The segment, mapped at node_base_address on the first call of the process (a child made by
// fork keeps its parent's mapping). Null when the node cannot be attached; node_failure() then
// says why, and with report the reason goes to standard error once per process.
node_segment* node_attach(bool report);
const char* node_failure();

// Creates the node in its directory: the directory (0700, when missing), the segment, the empty
// error log and journal. node_rc_exists when a segment is there already. why gets one line.
int32_t node_create(char* why, unsigned why_size);

// Removes the node's files and, when it is then empty, its directory. Refuses nothing: the
// caller checks that no monitor runs.
int32_t node_remove(char* why, unsigned why_size);

// The node lock, robust: taking it after a holder died repairs it and journals a RECOVER.
void node_lock(node_segment* seg);
void node_unlock(node_segment* seg);

// True while the process runs: it exists and is not a zombie.
bool process_alive(int32_t pid);

// The monitor's state with its pid; a monitor found dead is cleared first (state none).
// Takes the node lock.
uint32_t node_monitor(node_segment* seg, int32_t* pid);
// Sets the monitor's state and pid and wakes the waiters. Caller holds the node lock.
void node_set_monitor(node_segment* seg, uint32_t state, int32_t pid);
// Sleeps until monitor_seq differs from seen or milliseconds pass.
void node_wait_monitor(node_segment* seg, uint32_t seen, int32_t milliseconds);

// Names of the monitor states, for listings.
const char* node_monitor_state_name(uint32_t state);

// UTC time, ISO 8601 with microseconds: "2026-12-18T10:00:00.123456Z".
constexpr int node_time_size = 32;
void node_time_text(char out[node_time_size]);

// Milliseconds of the monotonic clock, for deadlines.
int64_t node_now_ms();

// The deadline of a time-out in milliseconds from now; -1 (a negative time-out): no limit.
int64_t node_deadline(int32_t timeout_ms);

// What is left of a deadline, for a futex wait: -1 for no limit, 0 once it has passed.
int32_t node_ms_left(int64_t deadline);
