// The texts of the node's return codes.
#include "node/rc.h"

// Maps a return code to a fixed line of text through one switch, with no shared state. Each result
// is a string literal, so it stays valid for the whole run and must not be freed.
const char* node_rc_text(int32_t rc) {
    switch (rc) {
    case node_ok:
        return "done";
    case node_rc_no_node:
        return "the node cannot be attached";
    case node_rc_bad_argument:
        return "an argument names nothing of the node";
    case node_rc_no_resource:
        return "no such resource on this node";
    // QVX_INIT gives this only while the recorded monitor is another process that still lives; a
    // dead one's record does not block a new monitor.
    case node_rc_monitor_running:
        return "another monitor is attached to this node";
    case node_rc_timeout:
        return "the wait timed out";
    case node_rc_no_process:
        return "the node has no process entry for that pid";
    case node_rc_full:
        return "the node has no room left";
    case node_rc_not_holder:
        return "the caller does not hold that semaphore";
    case node_rc_no_monitor:
        return "no monitor serves the command block (or it ended)";
    case node_rc_bad_message:
        return "no such request message";
    // Also the answer when the attached process itself passes a different init record to a stop
    // call.
    case node_rc_not_attached:
        return "the caller is not the attached monitor";
    case node_rc_failed:
        return "a system call failed";
    case node_rc_exists:
        return "that pid has a process entry already";
    case node_rc_refused:
        return "the monitor could not open the process";
    case node_rc_damaged:
        return "the node's process list is damaged";
    case node_rc_registered:
        return "that pid is registered with the monitor already";
    case node_rc_not_running:
        return "no running process has that pid";
    // Takes any int32_t without a case, such as 200, so the result is never null.
    default:
        return "unknown return code";
    }
}
