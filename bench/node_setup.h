// The node that a benchmark run measures: a node directory inside the run's work directory,
// created with this build's qvxnode, and this build's monitor started and stopped with it as an
// operator would. Main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "node/node.h"

// Creates the node in WORK/node (QVX_NODE_DIR, resolved once per process: before any other node
// call) and maps its segment. A failure ends the benchmark.
node_segment* node_begin(const std::string& work_dir);

// qvxnode --node <node> ARGS..., waited for (two minutes at most): its exit status, with its
// standard output in *out when given.
int run_qvxnode(const std::vector<std::string>& args, std::string* out = nullptr);

// qvxnode start: the monitor's pid. On a failure of the benchmark from here on, the monitor and
// its keeper are ended by their pids.
pid_t monitor_start();

// Moves every thread of the monitor to the one CPU, or with cpu -1 lets them run on every CPU
// of the benchmark, whichever CPU qvxnode start kept the monitor on: to compare the two.
void monitor_pin(pid_t pid, int cpu);

// qvxnode stop; false (with its output printed) when the monitor did not end with status 0.
bool monitor_stop();

// qvxnode destroy, and the work directory removed.
void node_end(const std::string& work_dir);

// The monitor's /proc/PID/stat utime + stime in clock ticks, and a field of /proc/PID/status in
// kB ("VmRSS"); -1 when unreadable.
int64_t process_cpu_ticks(pid_t pid);
int64_t process_status_kb(pid_t pid, const char* field);
int process_threads(pid_t pid);
int process_fd_count(pid_t pid);
