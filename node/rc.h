// Return codes of the node runtime's calls, and a line of text for each. Any thread.
#pragma once

#include <cstdint>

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
    node_rc_damaged = 215,         // the process list is damaged: the node works on it no more
    node_rc_registered = 216,      // the pid is registered with the monitor already
    node_rc_not_running = 217,     // no running process has that pid
};

// One line of text for a return code.
const char* node_rc_text(int32_t rc);
