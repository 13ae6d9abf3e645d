// bench_monitor's run: its options, its report and the steps on the fleet of clients that its
// experiments share (death_bench.cpp, mass_bench.cpp, registration_bench.cpp, idle_bench.cpp,
// components_bench.cpp, windows_figures.cpp). Main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/journal_tail.h"
#include "bench/report.h"

constexpr int full_fleet = 2016; // 32 ACBs of 63 processes: every process the monitor watches
constexpr int warm_up_rounds = 10;
constexpr int round_limit_ms = 10000; // a death that takes longer is a failure
constexpr int mass_limit_ms = 120000;
constexpr int component_rounds = 2000;

struct options {
    int rounds = 300;
    int mass_trials = 3;
    int idle_seconds = 10;
    std::string results = "bench/results";
    std::string work;
    std::string label;
    bool probes = true;
    std::string windows; // bench_windows's samples file
    bool no_windows = false;
    bool only_registration = false; // item 3 alone: registrations, then the uprobe pass
    int monitor_cpu = -2; // after the start, every monitor thread moved to it; -1: all the CPUs
};

extern options opts;
extern report out;
extern std::string program_file; // this program's file: its clients' too
extern std::mt19937 chooser;
extern pid_t monitor_pid;

// A journal time (CLOCK_REALTIME) on the monotonic clock, by realtime_offset_ns(); -1 stays -1.
int64_t to_mono(int64_t real_ns, int64_t offset_ns);
std::vector<double> as_us(const std::vector<int64_t>& ns);

// Waits (bounded) for the CLEANUP line of the client; a failure past limit_ms.
death_lines wait_cleanup(pid_t pid, const std::string& name, int limit_ms);
// Fails unless the client registered (within round_limit_ms) and was given a handle.
void check_registered(int index);
// Starts clients until the fleet has size of them, all registered, with a progress line.
void grow_fleet(std::vector<int>& fleet, pid_t group, int size);
// Ends the clients of the fleet by one signal to their group, waits for every cleanup (so that
// the next figure starts on a quiet monitor) and reaps them.
void end_fleet(std::vector<int>& fleet, pid_t group);

// Item 1 (death_bench.cpp). The poll of its limit is a thread of its own, between these two.
void death_poller_start();
void death_poller_stop();
// At the fleet's size: one client after another, chosen at random, ends; a new one takes its
// place, so the monitor keeps watching size clients.
void death_to_cleanup(std::vector<int>& fleet, pid_t group);
// The steps inside the monitor, with uprobes on its file: a pass of its own after the clean one.
void death_under_probes(std::vector<int>& fleet, pid_t group);

// Item 2 (mass_bench.cpp): opts.mass_trials deaths of the whole fleet; the fleet is empty after.
void mass_deaths(std::vector<int>& fleet, pid_t group);

// Item 3 (registration_bench.cpp): 2,016 registrations one after another, the fleet they make;
// and registrations beside the fleet with uprobes, which join it.
std::vector<int> registrations(pid_t group);
void registration_under_probes(std::vector<int>& fleet, pid_t group);
void joining_registrations(std::vector<int>& fleet, pid_t group);

// Item 4 (idle_bench.cpp): the monitor's cost while nothing happens.
void idle_cost(pid_t monitor);

// Costs of single operations on the node's paths (components_bench.cpp).
void components(pid_t monitor, const std::string& node_dir);

// Item 5 (windows_figures.cpp): bench_windows's samples, read at the start, reported at the end.
void read_windows_samples();
void windows_figures();
