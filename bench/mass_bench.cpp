// bench_monitor's item 2: the whole fleet ended by one signal to its process group; the time
// until the last is deregistered and each client's, beside one thread that waits on all their
// pidfds with epoll.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/fleet.h"
#include "bench/journal_tail.h"
#include "bench/monitor_run.h"
#include "bench/node_setup.h"
#include "bench/report.h"
#include "bench/support.h"

namespace {

// Item 2, one trial: the fleet ends by one signal; the limit is one thread with epoll on all
// of their pidfds. The fleet is empty afterwards.
// The samples of every trial, in ns from the signal (gaps: between two CLEANUP lines).
struct mass_samples {
    std::vector<int64_t> totals_monitor, totals_limit; // the last client of each trial
    std::vector<int64_t> each_monitor, each_limit;     // every client
    std::vector<int64_t> gaps;
};

void mass_death(std::vector<int>& fleet, pid_t group, int trial, mass_samples* samples) {
    const int n = static_cast<int>(fleet.size());
    std::vector<int> fds(n);
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; ++i) {
        fds[i] = pidfd_open(slot_of(fleet[i]).pid, 0);
        epoll_event e = {};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        if (fds[i] < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, fds[i], &e) != 0) {
            fail("pidfd or epoll for client %d: %s", slot_of(fleet[i]).pid, std::strerror(errno));
        }
    }
    std::vector<int64_t> seen(n, -1);
    std::atomic<bool> waiting{false};
    std::thread watcher([&] {
        std::vector<epoll_event> events(n);
        int left = n;
        int64_t deadline = mono_ns() + static_cast<int64_t>(mass_limit_ms) * 1000000;
        waiting.store(true);
        while (left > 0 && mono_ns() < deadline) {
            int got = epoll_wait(epfd, events.data(), n, 1000);
            int64_t now = mono_ns();
            for (int k = 0; k < got; ++k) {
                uint32_t i = events[k].data.u32;
                if (seen[i] < 0) {
                    seen[i] = now;
                    --left;
                }
                epoll_ctl(epfd, EPOLL_CTL_DEL, fds[i], nullptr);
            }
        }
    });
    while (!waiting.load()) {
        usleep(100);
    }
    usleep(20000); // the thread is in epoll_wait, and the monitor's watchers in their waits
    int64_t offset_before = realtime_offset_ns();
    int64_t signal_ns = mono_ns();
    kill(-group, SIGKILL);

    std::vector<death_lines> lines(n);
    std::vector<bool> done(n, false);
    int cleaned = 0;
    int64_t deadline = mono_ns() + static_cast<int64_t>(mass_limit_ms) * 1000000;
    char what[48];
    std::snprintf(what, sizeof what, "trial %d: deregistered", trial);
    while (cleaned < n) {
        if (mono_ns() >= deadline) {
            fail("mass death: %d of %d clients cleaned up within %d ms", cleaned, n, mass_limit_ms);
        }
        tail_read(100);
        usleep(5000); // read in batches: the benchmark's own reading stays light
        int before = cleaned;
        for (int i = 0; i < n && tail_cleanups_waiting() > 0; ++i) {
            client_slot& s = slot_of(fleet[i]);
            if (!done[i] && tail_take(s.pid, s.name, &lines[i])) {
                done[i] = true;
                ++cleaned;
            }
        }
        if (cleaned != before) {
            progress(what, cleaned, n);
        }
    }
    watcher.join();
    int64_t offset = (offset_before + realtime_offset_ns()) / 2;
    int64_t last_monitor = 0, last_limit = 0;
    std::vector<int64_t> ends;
    for (int i = 0; i < n; ++i) {
        ends.push_back(lines[i].cleanup_real_ns);
        if (seen[i] < 0) {
            fail("mass death: the epoll thread did not see client %d end", slot_of(fleet[i]).pid);
        }
        int64_t m = to_mono(lines[i].cleanup_real_ns, offset) - signal_ns;
        int64_t l = seen[i] - signal_ns;
        samples->each_monitor.push_back(m);
        samples->each_limit.push_back(l);
        last_monitor = std::max(last_monitor, m);
        last_limit = std::max(last_limit, l);
        close(fds[i]);
    }
    close(epfd);
    std::sort(ends.begin(), ends.end());
    for (size_t i = 1; i < ends.size(); ++i) {
        samples->gaps.push_back(ends[i] - ends[i - 1]);
    }
    samples->totals_monitor.push_back(last_monitor);
    samples->totals_limit.push_back(last_limit);
    std::printf("  trial %d: last deregistered after %.1f ms, last seen by epoll after %.1f ms\n",
                trial, static_cast<double>(last_monitor) / 1e6,
                static_cast<double>(last_limit) / 1e6);
    for (int index : fleet) {
        reap_process(slot_of(index).pid, round_limit_ms);
        release_slot(index);
    }
    reap_process(group, round_limit_ms);
    fleet.clear();
}

} // namespace

void mass_deaths(std::vector<int>& fleet, pid_t group) {
    mass_samples m;
    for (int trial = 1; trial <= opts.mass_trials; ++trial) {
        if (fleet.empty()) {
            group = start_group();
            grow_fleet(fleet, group, full_fleet);
            sleep(1); // the registrations' wake-ups have settled
        }
        mass_death(fleet, group, trial, &m);
    }
    add_latency(out, {.id = "mass.total",
                      .label = "2. mass death of 2016: until the last",
                      .monitor = summarize(m.totals_monitor),
                      .limit = summarize(m.totals_limit),
                      .limit_label = "limit: one epoll thread on every pidfd",
                      .goal_median_ratio = 2});
    add_latency(out, {.id = "mass.each",
                      .label = "2. mass death of 2016: each client",
                      .monitor = summarize(m.each_monitor),
                      .limit = summarize(m.each_limit),
                      .limit_label = "limit: one epoll thread on every pidfd"});
    // One deregistration after another: the time between two CLEANUP lines is what each
    // death holds up the rest for, when the cleanups are serialised.
    add_latency(out, {.id = "mass.gap",
                      .label = "2. mass death: between two deregistrations",
                      .monitor = summarize(m.gaps)});
    out.data.push_back({"mass-monitor", as_us(m.each_monitor)});
    out.data.push_back({"mass-limit", as_us(m.each_limit)});
}
