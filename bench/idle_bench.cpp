// bench_monitor's item 4: what the monitor costs while nothing happens and it watches the
// whole fleet: CPU ticks, thread runs, resident memory, threads and descriptors.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/figures.h"
#include "bench/fleet.h"
#include "bench/journal_tail.h"
#include "bench/monitor_run.h"
#include "bench/node_setup.h"
#include "bench/report.h"
#include "bench/support.h"

namespace {

// The run time and run count of every thread of the process, from /proc/PID/task/*/schedstat.
void thread_runs(pid_t pid, int64_t* run_ns, int64_t* runs) {
    *run_ns = 0;
    *runs = 0;
    // With the error code passed, a task directory that cannot be opened gives an empty loop
    // instead of an exception, and both sums stay 0.
    std::error_code error;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir, error)) {
        FILE* f = std::fopen((task.path().string() + "/schedstat").c_str(), "r");
        // A thread can end between the listing and this open; its time and runs are then left out
        // of the sums.
        if (f == nullptr) {
            continue;
        }
        long long ns = 0, wait = 0, count = 0;
        // The second field, the time spent waiting for a processor, is read only to reach the run
        // count behind it.
        if (std::fscanf(f, "%lld %lld %lld", &ns, &wait, &count) == 3) {
            *run_ns += ns;
            *runs += count;
        }
        std::fclose(f);
    }
}

} // namespace

// Item 4: nothing happens for the given time while the monitor watches the whole fleet.
void idle_cost(pid_t monitor) {
    // Whatever the monitor still finishes in this second falls before the first readings, so the
    // differences below leave it out.
    sleep(1);
    int64_t ticks_before = process_cpu_ticks(monitor);
    int64_t run_before = 0, runs_before = 0;
    thread_runs(monitor, &run_before, &runs_before);
    // Sleeping in steps of 100 ms lets an interrupt be noticed during the wait: 30 seconds make
    // 300 steps.
    for (int i = 0; i < opts.idle_seconds * 10; ++i) {
        check_interrupt();
        usleep(100000);
    }
    // The counters run from the start of the process or thread, so only the difference belongs to
    // the idle time.
    int64_t ticks = process_cpu_ticks(monitor) - ticks_before;
    int64_t run_after = 0, runs_after = 0;
    thread_runs(monitor, &run_after, &runs_after);
    // The 2016 is fixed text, not a count taken here; the caller must have that many clients
    // watched for the labels to hold.
    std::string over = " over " + std::to_string(opts.idle_seconds) + " s, 2016 watched";
    value_row cpu = {
        "idle.cpu", "4. idle CPU time" + over, "ticks", static_cast<double>(ticks), true, 0};
    value_row wakes = {"idle.wakeups", "4. idle thread runs" + over,
                       "runs",         static_cast<double>(runs_after - runs_before),
                       false,          0};
    // The nanoseconds are divided down to microseconds: 2,500,000 ns become 2500 us.
    value_row run = {"idle.run", "4. idle run time" + over,
                     "us",       static_cast<double>(run_after - run_before) / 1000.0,
                     false,      0};
    // Unlike the figures above, this and the following ones are single readings after the wait,
    // not differences.
    value_row rss = {"idle.rss", "4. resident memory (VmRSS), 2016 watched",
                     "KiB",      static_cast<double>(process_status_kb(monitor, "VmRSS")),
                     true,       8192};
    value_row hwm = {"idle.hwm", "4. peak resident memory (VmHWM)",
                     "KiB",      static_cast<double>(process_status_kb(monitor, "VmHWM")),
                     false,      0};
    value_row threads = {"idle.threads",
                         "4. monitor threads",
                         "",
                         static_cast<double>(process_threads(monitor)),
                         false,
                         0};
    value_row fds = {"idle.fds", "4. monitor open descriptors",
                     "",         static_cast<double>(process_fd_count(monitor)),
                     false,      0};
    for (const value_row& v : {cpu, wakes, run, rss, hwm, threads, fds}) {
        print_value(v);
        out.values.push_back(v);
    }
}
