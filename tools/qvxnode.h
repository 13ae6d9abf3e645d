// qvxnode, the operator tool of a node: what its command files share. Single-threaded.
//
// Exit status of every command: 0 done, 1 failure, 2 usage error. Each failure writes one line
// to standard error, "qvxnode: COMMAND: what went wrong", through fail() or usage_error(); a
// usage error's line ends with the hint "(try qvxnode COMMAND --help)".
#pragma once

#include "node/layout.h"

constexpr int exit_done = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// The one error report of the tool: one line, then the exit status.
[[noreturn]] void fail(const char* command, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void usage_error(const char* command, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The node's segment, or a failure of the command that names why.
node_segment* attach_or_fail(const char* command);

// `qvxnode start` and `qvxnode stop` (monitor_control.cpp).
int start_monitor(const char* monitor_path);
int stop_monitor();

// The monitor program that `start` runs without --monitor: the qvxhlm01 of this build, else the
// first qvxhlm01 on PATH. Null when there is none.
const char* default_monitor_path();
