// The points and steps of a death, and the slot for the node runtime's trace hook.
#include "bench/timeline.h"

const char* point_name(point p) {
    static const char* const names[point_count] = {
        "exit",         "poll_wake",   "watcher_wake",   "lookup_done",    "delsdl_enter",
        "delsdl_line",  "delsdl_exit", "cleanup_enter",  "entry_released", "exchange_posted",
        "control_woke", "done_posted", "requester_woke", "cleanup_line",
    };
    return names[p];
}

bool point_outside(point p) {
    return p == pt_exit || p == pt_poll_wake || p == pt_delsdl_line || p == pt_cleanup_line;
}

const std::vector<step>& death_steps() {
    static const std::vector<step> steps = {
        {"kernel's notice (the limit)", pt_exit, pt_poll_wake},
        {"exit to DELSDL line: wake, name look-up, SDL deletion", pt_exit, pt_delsdl_line},
        {"DELSDL line to CLEANUP line: journal write, release, exchange", pt_delsdl_line,
         pt_cleanup_line},
        {"beyond the limit: poll's wake to end of deregistration", pt_poll_wake, pt_cleanup_line},
        {"watcher's wake", pt_exit, pt_watcher_wake},
        {"name look-up (NIB semaphore, list walk)", pt_watcher_wake, pt_lookup_done},
        {"QVX_DELSDL", pt_delsdl_enter, pt_delsdl_exit},
        {"  of it: its journal line", pt_delsdl_line, pt_delsdl_exit},
        {"cleanup's release of the entry", pt_cleanup_enter, pt_entry_released},
        {"monitor check before the exchange", pt_entry_released, pt_exchange_posted},
        {"exchange: control thread's wake", pt_exchange_posted, pt_control_woke},
        {"exchange: control thread's work", pt_control_woke, pt_done_posted},
        {"exchange: watcher's wake on done", pt_done_posted, pt_requester_woke},
        {"NIB release to CLEANUP line", pt_requester_woke, pt_cleanup_line},
    };
    return steps;
}

bool hook_fill(death_timeline*) {
    return false;
}
