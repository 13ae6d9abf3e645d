// bench_monitor's components: single operations on the node's paths, for the decomposition of
// its figures, interleaved, then spaced 1 ms apart as the monitor makes them.
#include <fcntl.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/fleet.h"
#include "bench/journal_tail.h"
#include "bench/monitor_run.h"
#include "bench/node_setup.h"
#include "bench/report.h"
#include "bench/support.h"
#include "node/process.h"

namespace {

// Fills only the monitor side of the row. A caller that has something to compare with sets limit
// and limit_label afterwards, as components does for the journal line.
latency_row component(const char* id, const char* label, const std::vector<int64_t>& ns) {
    latency_row row;
    row.id = id;
    row.label = label;
    row.monitor = summarize(ns);
    return row;
}

} // namespace

// Costs of single operations on the node's paths, for the decomposition, interleaved.
void components(pid_t monitor, const std::string& node_dir) {
    // Read once, before the loops, so that no timed process_state call includes the cost of
    // finding the start time.
    uint64_t monitor_start = process_start_time(monitor);
    std::string path = node_dir + "/bench-scratch";
    // Stays open over both loops, so that write_only times a write alone. Opening it here also
    // creates the file, so the first timed open does not pay for that.
    int kept = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const char line[] = "J\t2026-01-01T00:00:00.000000Z\t12345\tCLEANUP\tfor\tn12345\trc\tn0\n";
    std::vector<int64_t> open_write_close, write_only, alive, round_trip, pidfd;
    // Each round runs every operation once, so a change in the machine's load spreads over all the
    // series. One stamp both ends an operation and starts the next.
    for (int i = 0; i < component_rounds; ++i) {
        int64_t t0 = mono_ns();
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        bool ok = write(fd, line, sizeof line - 1) > 0;
        close(fd);
        int64_t t1 = mono_ns();
        ok = write(kept, line, sizeof line - 1) > 0 && ok;
        int64_t t2 = mono_ns();
        process_state(monitor, monitor_start);
        int64_t t3 = mono_ns();
        // echo_from_here returns its own measured time, so t4 - t3 is not used. With false the
        // echo process opens no pidfd, which leaves the bare round trip.
        round_trip.push_back(echo_from_here(false));
        int64_t t4 = mono_ns();
        int p = pidfd_open(monitor, 0);
        close(p);
        int64_t t5 = mono_ns();
        // Looked at only after t5, so that the check falls into none of the intervals.
        if (!ok || p < 0) {
            fail("component measurement: %s", std::strerror(errno));
        }
        open_write_close.push_back(t1 - t0);
        write_only.push_back(t2 - t1);
        alive.push_back(t3 - t2);
        pidfd.push_back(t5 - t4);
    }
    // The same one at a time, 1 ms apart, as the monitor makes them: caches and CPUs gone cold.
    std::vector<int64_t> spaced_line, spaced_alive;
    // A tenth of the rounds, because each one sleeps at least 2 ms: 1000 rounds would become 100
    // here, with 200 ms of sleep.
    for (int i = 0; i < component_rounds / 10; ++i) {
        usleep(1000);
        int64_t t0 = mono_ns();
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        bool ok = write(fd, line, sizeof line - 1) > 0;
        close(fd);
        spaced_line.push_back(mono_ns() - t0);
        // Without this second sleep process_state would run on a CPU still warm from the write.
        usleep(1000);
        t0 = mono_ns();
        process_state(monitor, monitor_start);
        spaced_alive.push_back(mono_ns() - t0);
        if (!ok) {
            fail("component measurement: %s", std::strerror(errno));
        }
    }
    close(kept);
    unlink(path.c_str());
    latency_row journal = component("component.journal_line",
                                    "component: journal line open+write+close", open_write_close);
    // Both series append the same line to the same file, so the gap between the two figures is the
    // price of open and close.
    journal.limit = summarize(write_only);
    journal.limit_label = "write on a descriptor kept open";
    latency_row alive_row =
        component("component.process_alive", "component: process_state (/proc stat)", alive);
    latency_row rt =
        component("component.round_trip", "component: cross-process futex round trip", round_trip);
    latency_row open_row =
        component("component.pidfd_open", "component: pidfd_open + close", pidfd);
    latency_row spaced_journal = component("component.journal_line_spaced",
                                           "component: journal line, 1 ms apart", spaced_line);
    latency_row spaced_alive_row = component("component.process_alive_spaced",
                                             "component: process_state, 1 ms apart", spaced_alive);
    // Each spaced row follows its back-to-back twin, so the two can be read together.
    for (const latency_row& r :
         {journal, spaced_journal, alive_row, spaced_alive_row, rt, open_row}) {
        print_latency(r);
        out.latencies.push_back(r);
    }
}
