// Entry probes on functions of a program file, through the kernel's uprobe events
// (perf_event_open, no tracefs needed): every call of a probed function, in any process that
// runs the file, leaves {probe, pid, tid, CLOCK_MONOTONIC ns} in a ring per CPU. Nothing in
// the probed program changes; each hit costs a trap, so figures taken with probes are for the
// decomposition only. Root (or perf_event_paranoid <= 1) is needed. Main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct probe_site {
    std::string file;   // a program file
    std::string symbol; // a function of it
};

struct probe_hit {
    int probe; // index into the sites given to probes_begin
    pid_t pid;
    pid_t tid;
    int64_t ns;
};

// Places an entry probe on each site. False (with *why) when any cannot be placed; then none
// is.
bool probes_begin(const std::vector<probe_site>& sites, std::string* why);

// Every hit recorded since the last call, in time order.
std::vector<probe_hit> probes_read();

// Removes the probes.
void probes_end();
