// bench_monitor's item 1: death to cleanup, beside a poll on the same client's pidfd in another
// thread of the benchmark, on the same death; the steps seen from outside, and with uprobes on
// the monitor's file those inside it.
#include <poll.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/figures.h"
#include "bench/fleet.h"
#include "bench/journal_tail.h"
#include "bench/monitor_run.h"
#include "bench/node_setup.h"
#include "bench/report.h"
#include "bench/support.h"
#include "bench/timeline.h"
#include "bench/uprobes.h"

namespace {

std::vector<int64_t> differences(const std::vector<death_timeline>& deaths, point from, point to) {
    std::vector<int64_t> ns;
    for (const death_timeline& d : deaths) {
        if (d.t[from] >= 0 && d.t[to] >= 0) {
            ns.push_back(d.t[to] - d.t[from]);
        }
    }
    return ns;
}

// The poll of the limit in item 1: a thread of its own, given one pidfd per death.
struct poll_thread {
    std::mutex lock;
    std::condition_variable changed;
    int fd = -1;
    bool armed = false; // the thread took the fd and is about to poll
    bool done = false;
    int64_t since_ns = 0; // just before poll
    int64_t woke_ns = 0;
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return fd != -1; });
            if (fd == -2) {
                return;
            }
            pollfd p = {fd, POLLIN, 0};
            armed = true;
            since_ns = mono_ns();
            changed.notify_all();
            hold.unlock();
            int n;
            do {
                n = poll(&p, 1, round_limit_ms);
            } while (n < 0 && errno == EINTR);
            int64_t woke = mono_ns();
            hold.lock();
            woke_ns = n > 0 ? woke : -1;
            done = true;
            fd = -1;
            // Nobody is woken: the main thread looks for the result once the cleanup is in the
            // journal, so that no wake-up of ours competes with the monitor's path.
        }
    }
    void start() {
        thread = std::thread([this] { run(); });
    }
    // Hands the fd over and returns once the thread is about to poll it.
    void arm(int pidfd) {
        std::unique_lock<std::mutex> hold(lock);
        fd = pidfd;
        armed = done = false;
        changed.notify_all();
        changed.wait(hold, [&] { return armed; });
    }
    // The wake time, -1 when poll timed out; false when the thread did not answer in time.
    bool result(int64_t* since, int64_t* woke) {
        int64_t deadline = mono_ns() + static_cast<int64_t>(round_limit_ms + 2000) * 1000000;
        std::unique_lock<std::mutex> hold(lock);
        while (!done) {
            if (mono_ns() >= deadline) {
                return false;
            }
            hold.unlock();
            usleep(1000);
            hold.lock();
        }
        *since = since_ns;
        *woke = woke_ns;
        return true;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock);
            fd = -2;
            changed.notify_all();
        }
        thread.join();
    }
};

poll_thread poller;

// Item 1 at the fleet's size. probed: uprobes on the monitor are in place and fill the points
// inside it (a figure for the decomposition only: each probe's trap adds to what it measures).
void death_pass(std::vector<int>& fleet, pid_t group, bool probed) {
    const int size = static_cast<int>(fleet.size());
    std::vector<death_timeline> deaths;
    int late_polls = 0;
    for (int round = 0; round < warm_up_rounds + opts.rounds; ++round) {
        size_t position = std::uniform_int_distribution<size_t>(0, fleet.size() - 1)(chooser);
        int index = fleet[position];
        client_slot& s = slot_of(index);
        pid_t pid = s.pid;
        std::string name = s.name;
        int fd = pidfd_open(pid, 0);
        if (fd < 0) {
            fail("pidfd_open(%d): %s", pid, std::strerror(errno));
        }
        if (probed) {
            probes_read(); // what the last replacement's registration left
        }
        poller.arm(fd);
        int64_t offset_before = realtime_offset_ns();
        order(index, order_end);
        death_lines lines = wait_cleanup(pid, name, round_limit_ms);
        int64_t since = 0, woke = 0;
        if (!poller.result(&since, &woke) || woke < 0) {
            fail("the poll on client %d saw no end", pid);
        }
        int64_t offset = (offset_before + realtime_offset_ns()) / 2;
        death_timeline d;
        d.pid = pid;
        d.t[pt_exit] = std::atomic_ref<int64_t>(s.exit_ns).load();
        d.t[pt_poll_wake] = woke;
        d.t[pt_delsdl_line] = to_mono(lines.delsdl_real_ns, offset);
        d.t[pt_cleanup_line] = to_mono(lines.cleanup_real_ns, offset);
        if (probed) {
            probe_fill(&d, monitor_pid, probes_read());
        }
        close(fd);
        reap_process(pid, round_limit_ms);
        release_slot(index);
        fleet[position] = start_client(group, true);
        check_registered(fleet[position]);
        if (round < warm_up_rounds) {
            continue;
        }
        if (since > d.t[pt_exit] || d.t[pt_exit] <= 0) {
            ++late_polls; // the poll began after the end: no fair pair
            continue;
        }
        deaths.push_back(d);
        progress("deaths", round + 1 - warm_up_rounds, opts.rounds);
    }

    std::string id = "death." + std::to_string(size) + (probed ? ".uprobes" : "");
    latency_row row;
    row.id = id;
    row.label =
        "1. death to cleanup, " + std::to_string(size) + " watched" + (probed ? ", uprobes" : "");
    row.monitor = summarize(differences(deaths, pt_exit, pt_cleanup_line));
    row.limit = summarize(differences(deaths, pt_exit, pt_poll_wake));
    row.limit_label = "limit: poll on the same pidfd";
    if (!probed) {
        row.goal_median_ratio = 1.25;
        row.goal_p99_ratio = 2;
    }
    add_latency(out, row);
    if (late_polls > 0) {
        out.notes.push_back(id + ": " + std::to_string(late_polls) +
                            " deaths left out, the poll began after the client's end");
    }

    for (const step& st : death_steps()) {
        if (!probed && !(point_outside(st.from) && point_outside(st.to))) {
            continue; // a step inside the monitor: the pass under uprobes has it
        }
        std::vector<int64_t> ns = differences(deaths, st.from, st.to);
        out.steps.push_back(take_step(row.label, st.name, std::move(ns)));
    }
    if (!probed) {
        out.data.push_back({id + "-monitor", as_us(differences(deaths, pt_exit, pt_cleanup_line))});
        out.data.push_back({id + "-limit", as_us(differences(deaths, pt_exit, pt_poll_wake))});
    }
}

} // namespace

void death_poller_start() {
    poller.start();
}

void death_poller_stop() {
    poller.stop();
}

void death_to_cleanup(std::vector<int>& fleet, pid_t group) {
    death_pass(fleet, group, false);
}

void death_under_probes(std::vector<int>& fleet, pid_t group) {
    std::string why;
    if (!probes_begin(death_probe_sites(QVX_BENCH_MONITOR), &why)) {
        std::printf("  no uprobes: %s\n", why.c_str());
        out.notes.push_back("uprobe pass left out: " + why);
        return;
    }
    death_pass(fleet, group, true);
    probes_end();
}
