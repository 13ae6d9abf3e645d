// Benchmark, Linux: the monitor on a real node with real client processes, each figure beside
// its limit measured in the same run.
//  1. Death to cleanup at 1, 63 and 2,016 watched clients: from the client's last instruction
//     to the end of its deregistration (the journal's CLEANUP line), beside a bare poll on the
//     same client's pidfd in another thread of the benchmark, on the same death; the steps
//     that can be seen from outside, and those that need the node's trace hook.
//  2. Mass death: 2,016 watched clients ended by one signal to their process group; the time
//     until the last is deregistered and the per-client latencies, beside one thread that
//     waits on all their pidfds with epoll.
//  3. Registration: client_attach (command 1) as the client sees it, 2,016 one after another,
//     each beside (alternately before or after it) a cross-process futex round trip with one
//     pidfd_open, from the same client.
//  4. Idle cost: the monitor's CPU ticks over 10 s with 2,016 watched clients, its wake-ups,
//     and its resident memory.
//  5. Windows, under Wine: death to cleanup beside WaitForSingleObject, registration beside an
//     event round trip with OpenProcess, and Wine's components, from the samples file of a run
//     of bench_windows (--windows FILE; scripts/bench runs it first). Without it, or with
//     --no-windows, the table lists them as not measured.
//
//   bench_monitor [--rounds N] [--mass N] [--idle SECONDS] [--results DIR] [--work DIR]
//                 [--label TEXT] [--no-probes] [--windows FILE | --no-windows]
//                 [--only-registration]
//
// --only-registration runs the components and item 3 alone (and its uprobe pass), for a quick
// look at a change to the registration's path.
// Unless --no-probes, a last pass at 63 watched places entry uprobes on the monitor's file
// (root) and fills the steps of a death that will come from the node's trace hook.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/fleet.h"
#include "bench/journal_tail.h"
#include "bench/node_setup.h"
#include "bench/report.h"
#include "bench/support.h"
#include "bench/timeline.h"
#include "bench/uprobes.h"
#include "node/listing.h"

namespace {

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

options opts;
report out;
std::string program_file; // this program's file: its clients' too
std::mt19937 chooser(12);
pid_t monitor_pid = 0;

int64_t to_mono(int64_t real_ns, int64_t offset_ns) {
    return real_ns < 0 ? -1 : real_ns - offset_ns;
}

std::vector<int64_t> differences(const std::vector<death_timeline>& deaths, point from, point to) {
    std::vector<int64_t> ns;
    for (const death_timeline& d : deaths) {
        if (d.t[from] >= 0 && d.t[to] >= 0) {
            ns.push_back(d.t[to] - d.t[from]);
        }
    }
    return ns;
}

std::vector<double> as_us(const std::vector<int64_t>& ns) {
    std::vector<double> us;
    for (int64_t v : ns) {
        us.push_back(static_cast<double>(v) / 1000.0);
    }
    return us;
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

// Waits (bounded) for the CLEANUP line of the client.
death_lines wait_cleanup(pid_t pid, const std::string& name, int limit_ms) {
    death_lines lines;
    int64_t deadline = mono_ns() + static_cast<int64_t>(limit_ms) * 1000000;
    while (!tail_take(pid, name, &lines)) {
        if (mono_ns() >= deadline) {
            fail("no CLEANUP line for pid %d within %d ms", static_cast<int>(pid), limit_ms);
        }
        tail_read(100);
    }
    return lines;
}

void check_registered(int index) {
    client_slot& s = slot_of(index);
    if (!wait_state(index, state_registered, round_limit_ms)) {
        fail("client %d did not register within %d ms", s.pid, round_limit_ms);
    }
    if (s.attach_rc != 0 || s.handle == 0xFFFFFFFFu) {
        fail("client %d: client_attach gave %d (%s), handle %d", s.pid, s.attach_rc,
             node_rc_text(s.attach_rc), static_cast<int>(s.handle));
    }
}

// Starts clients until the fleet has size of them, all registered, with a progress line.
void grow_fleet(std::vector<int>& fleet, pid_t group, int size) {
    int first = static_cast<int>(fleet.size());
    for (int i = first; i < size; ++i) {
        fleet.push_back(start_client(group, true));
        if (size - first > 100) {
            progress("starting clients", i + 1 - first, size - first);
        }
    }
    for (int i = first; i < size; ++i) {
        check_registered(fleet[i]);
        if (size - first > 100) {
            progress("registered", i + 1 - first, size - first);
        }
    }
}

// Ends the clients of the fleet by one signal to their group, waits for every cleanup (so that
// the next figure starts on a quiet monitor) and reaps them.
void end_fleet(std::vector<int>& fleet, pid_t group) {
    kill(-group, SIGKILL);
    int n = 0;
    for (int index : fleet) {
        client_slot& s = slot_of(index);
        wait_cleanup(s.pid, s.name, mass_limit_ms);
        if (fleet.size() > 100) {
            progress("cleaned up", ++n, static_cast<int>(fleet.size()));
        }
    }
    for (int index : fleet) {
        reap_process(slot_of(index).pid, round_limit_ms);
        release_slot(index);
    }
    reap_process(group, round_limit_ms);
    fleet.clear();
}

// Item 1 at the fleet's size: one client after another, chosen at random, ends; a new one
// takes its place, so the monitor keeps watching size clients. probed: uprobes on the monitor
// are in place and fill the steps that the node's trace hook will (a figure for the
// decomposition only: each probe's trap adds to what it measures).
void death_to_cleanup(std::vector<int>& fleet, pid_t group, bool probed = false) {
    const int size = static_cast<int>(fleet.size());
    std::vector<death_timeline> deaths;
    int late_polls = 0;
    bool hooked = false;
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
        hooked = (probed ? probe_fill(&d, monitor_pid, probes_read()) : hook_fill(&d)) || hooked;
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
    print_latency(row);
    out.latencies.push_back(row);
    if (late_polls > 0) {
        out.notes.push_back(id + ": " + std::to_string(late_polls) +
                            " deaths left out, the poll began after the client's end");
    }

    for (const step& st : death_steps()) {
        step_row sr;
        sr.figure = row.label;
        sr.step = st.name;
        std::vector<int64_t> ns = differences(deaths, st.from, st.to);
        if (ns.empty()) {
            for (point p : {st.from, st.to}) {
                if (!point_outside(p)) {
                    sr.needs += std::string(sr.needs.empty() ? "" : ", ") + point_name(p);
                }
            }
        }
        sr.s = summarize(ns);
        if (sr.needs.empty() || !hooked) {
            out.steps.push_back(sr);
        }
        if (sr.needs.empty()) {
            std::printf("    %-60s median %8.1f us   p99 %8.1f us\n", st.name, sr.s.median_us,
                        sr.s.p99_us);
        }
    }
    if (!probed) {
        out.data.push_back({id + "-monitor", as_us(differences(deaths, pt_exit, pt_cleanup_line))});
        out.data.push_back({id + "-limit", as_us(differences(deaths, pt_exit, pt_poll_wake))});
    }
}

// The steps that need the node's trace hook, taken now with uprobes on the monitor's file, at
// 63 watched: a pass of its own after the clean one.
void death_under_probes(std::vector<int>& fleet, pid_t group) {
    std::string why;
    if (!probes_begin(death_probe_sites(QVX_BENCH_MONITOR), &why)) {
        std::printf("  no uprobes: %s\n", why.c_str());
        out.notes.push_back("uprobe pass left out: " + why);
        return;
    }
    death_to_cleanup(fleet, group, true);
    probes_end();
}

// Item 3's steps with uprobes: clients (forks of this program, so its file is theirs) register
// one after another beside the fleet.
void registration_under_probes(std::vector<int>& fleet, pid_t group) {
    std::string why;
    if (!probes_begin(registration_probe_sites(program_file.c_str(), QVX_BENCH_MONITOR), &why)) {
        std::printf("  no uprobes: %s\n", why.c_str());
        out.notes.push_back("uprobe pass of the registration left out: " + why);
        return;
    }
    // No more than the table holds: a registration past it would stand in no ACB.
    const int count = std::min({opts.rounds, 200, full_fleet - static_cast<int>(fleet.size())});
    std::vector<int> waiting;
    for (int i = 0; i < count; ++i) {
        waiting.push_back(start_client(group, false));
    }
    sleep(1); // every client waits for its order
    const int beside = static_cast<int>(fleet.size());
    std::vector<registration_timeline> regs;
    std::vector<int64_t> attach, echo;
    for (int index : waiting) {
        probes_read();
        order(index, order_register);
        check_registered(index);
        const client_slot& s = slot_of(index);
        registration_timeline r;
        r.t[rp_start] = s.attach_start_ns;
        r.t[rp_end] = s.attach_start_ns + s.attach_ns;
        registration_probe_fill(&r, s.pid, monitor_pid, probes_read());
        regs.push_back(r);
        attach.push_back(s.attach_ns);
        echo.push_back(s.echo_ns);
        fleet.push_back(index);
    }
    probes_end();
    latency_row row;
    row.id = beside == 63 ? "register.uprobes" : "register.uprobes." + std::to_string(beside);
    row.label = "3. registration beside " + std::to_string(beside) + " watched, uprobes";
    row.monitor = summarize(attach);
    row.limit = summarize(echo);
    row.limit_label = "limit: futex round trip + pidfd_open";
    print_latency(row);
    out.latencies.push_back(row);
    for (const reg_step& st : registration_steps()) {
        std::vector<int64_t> ns;
        for (const registration_timeline& r : regs) {
            if (r.t[st.from] >= 0 && r.t[st.to] >= 0) {
                ns.push_back(r.t[st.to] - r.t[st.from]);
            }
        }
        step_row sr;
        sr.figure = row.label;
        sr.step = st.name;
        sr.s = summarize(ns);
        if (ns.empty()) {
            sr.needs = "not seen";
        }
        out.steps.push_back(sr);
        std::printf("    %-60s median %8.1f us   p99 %8.1f us\n", st.name, sr.s.median_us,
                    sr.s.p99_us);
    }
}

// Item 2, one trial: the fleet ends by one signal; the limit is one thread with epoll on all
// of their pidfds. The fleet is empty afterwards.
void mass_death(std::vector<int>& fleet, pid_t group, std::vector<int64_t>& totals_monitor,
                std::vector<int64_t>& totals_limit, std::vector<int64_t>& each_monitor,
                std::vector<int64_t>& each_limit, std::vector<int64_t>& gaps, int trial) {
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
        each_monitor.push_back(m);
        each_limit.push_back(l);
        last_monitor = std::max(last_monitor, m);
        last_limit = std::max(last_limit, l);
        close(fds[i]);
    }
    close(epfd);
    std::sort(ends.begin(), ends.end());
    for (size_t i = 1; i < ends.size(); ++i) {
        gaps.push_back(ends[i] - ends[i - 1]);
    }
    totals_monitor.push_back(last_monitor);
    totals_limit.push_back(last_limit);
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

void mass_deaths(std::vector<int>& fleet, pid_t group) {
    std::vector<int64_t> totals_monitor, totals_limit, each_monitor, each_limit, gaps;
    for (int trial = 1; trial <= opts.mass_trials; ++trial) {
        if (fleet.empty()) {
            group = start_group();
            grow_fleet(fleet, group, full_fleet);
            sleep(1); // the registrations' wake-ups have settled
        }
        mass_death(fleet, group, totals_monitor, totals_limit, each_monitor, each_limit, gaps,
                   trial);
    }
    latency_row total;
    total.id = "mass.total";
    total.label = "2. mass death of 2016: until the last";
    total.monitor = summarize(totals_monitor);
    total.limit = summarize(totals_limit);
    total.limit_label = "limit: one epoll thread on every pidfd";
    total.goal_median_ratio = 3;
    print_latency(total);
    out.latencies.push_back(total);
    latency_row each;
    each.id = "mass.each";
    each.label = "2. mass death of 2016: each client";
    each.monitor = summarize(each_monitor);
    each.limit = summarize(each_limit);
    each.limit_label = "limit: one epoll thread on every pidfd";
    print_latency(each);
    out.latencies.push_back(each);
    // One deregistration after another: the time between two CLEANUP lines is what each
    // death holds up the rest for, when the cleanups are serialised.
    latency_row gap;
    gap.id = "mass.gap";
    gap.label = "2. mass death: between two deregistrations";
    gap.monitor = summarize(gaps);
    print_latency(gap);
    out.latencies.push_back(gap);
    out.data.push_back({"mass-monitor", as_us(each_monitor)});
    out.data.push_back({"mass-limit", as_us(each_limit)});
}

// Item 3: 2,016 clients, started first, register one after another on order; each also takes
// the echo round trip, before or after its attach by turns.
std::vector<int> registrations(pid_t group) {
    std::vector<int> fleet;
    for (int i = 0; i < full_fleet; ++i) {
        fleet.push_back(start_client(group, false));
        progress("starting clients", i + 1, full_fleet);
    }
    sleep(1); // every client waits for its order
    std::vector<int64_t> attach, echo, attach_first, attach_last, faults;
    int64_t wall_start = mono_ns();
    for (int i = 0; i < full_fleet; ++i) {
        order(fleet[i], order_register);
        check_registered(fleet[i]);
        const client_slot& s = slot_of(fleet[i]);
        attach.push_back(s.attach_ns);
        echo.push_back(s.echo_ns);
        faults.push_back(s.attach_faults);
        (i < 63 ? attach_first : attach_last).push_back(s.attach_ns);
        progress("registered one after another", i + 1, full_fleet);
    }
    int64_t wall = mono_ns() - wall_start;
    latency_row row;
    row.id = "register.each";
    row.label = "3. registration (client_attach)";
    row.monitor = summarize(attach);
    row.limit = summarize(echo);
    row.limit_label = "limit: futex round trip + pidfd_open";
    row.goal_median_ratio = 1.5;
    print_latency(row);
    out.latencies.push_back(row);
    latency_row first;
    first.id = "register.first63";
    first.label = "3. registration, the first 63";
    first.monitor = summarize(attach_first);
    out.latencies.push_back(first);
    int64_t sum_attach = 0, sum_echo = 0;
    for (size_t i = 0; i < attach.size(); ++i) {
        sum_attach += attach[i];
        sum_echo += echo[i];
    }
    latency_row seq;
    seq.id = "register.sequence";
    seq.label = "3. 2016 registrations one after another";
    seq.monitor = summarize({sum_attach});
    seq.limit = summarize({sum_echo});
    seq.limit_label = "limit: 2016 round trips + pidfd_opens";
    seq.goal_median_ratio = 1.5;
    print_latency(seq);
    out.latencies.push_back(seq);
    std::sort(faults.begin(), faults.end());
    double median_faults = static_cast<double>(faults[faults.size() / 2]);
    std::printf("  page faults in client_attach (a new process's first touches): median %.0f\n",
                median_faults);
    out.values.push_back({"register.faults", "3. page faults in one client_attach, median", "",
                          median_faults, false, 0});
    std::printf("  the whole sequence, hand-offs and limits included: %.1f ms\n",
                static_cast<double>(wall) / 1e6);
    out.values.push_back({"register.wall", "3. sequence of 2016, wall time", "ms",
                          static_cast<double>(wall) / 1e6, false, 0});
    return fleet;
}

// The run time and run count of every thread of the process, from /proc/PID/task/*/schedstat.
void thread_runs(pid_t pid, int64_t* run_ns, int64_t* runs) {
    *run_ns = 0;
    *runs = 0;
    std::error_code error;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir, error)) {
        FILE* f = std::fopen((task.path().string() + "/schedstat").c_str(), "r");
        if (f == nullptr) {
            continue;
        }
        long long ns = 0, wait = 0, count = 0;
        if (std::fscanf(f, "%lld %lld %lld", &ns, &wait, &count) == 3) {
            *run_ns += ns;
            *runs += count;
        }
        std::fclose(f);
    }
}

// Item 4: nothing happens for the given time while the monitor watches the whole fleet.
void idle_cost(pid_t monitor) {
    sleep(1);
    int64_t ticks_before = process_cpu_ticks(monitor);
    int64_t run_before = 0, runs_before = 0;
    thread_runs(monitor, &run_before, &runs_before);
    for (int i = 0; i < opts.idle_seconds * 10; ++i) {
        check_interrupt();
        usleep(100000);
    }
    int64_t ticks = process_cpu_ticks(monitor) - ticks_before;
    int64_t run_after = 0, runs_after = 0;
    thread_runs(monitor, &run_after, &runs_after);
    std::string over = " over " + std::to_string(opts.idle_seconds) + " s, 2016 watched";
    value_row cpu = {
        "idle.cpu", "4. idle CPU time" + over, "ticks", static_cast<double>(ticks), true, 0};
    value_row wakes = {"idle.wakeups", "4. idle thread runs" + over,
                       "runs",         static_cast<double>(runs_after - runs_before),
                       false,          0};
    value_row run = {"idle.run", "4. idle run time" + over,
                     "us",       static_cast<double>(run_after - run_before) / 1000.0,
                     false,      0};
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

latency_row component(const char* id, const char* label, const std::vector<int64_t>& ns) {
    latency_row row;
    row.id = id;
    row.label = label;
    row.monitor = summarize(ns);
    return row;
}

// Costs of single operations on the node's paths, for the decomposition, interleaved.
void components(pid_t monitor, const std::string& node_dir) {
    uint64_t monitor_start = process_start_time(monitor);
    std::string path = node_dir + "/bench-scratch";
    int kept = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const char line[] = "J\t2026-01-01T00:00:00.000000Z\t12345\tCLEANUP\tfor\tn12345\trc\tn0\n";
    std::vector<int64_t> open_write_close, write_only, alive, round_trip, pidfd;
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
        round_trip.push_back(echo_from_here(false));
        int64_t t4 = mono_ns();
        int p = pidfd_open(monitor, 0);
        close(p);
        int64_t t5 = mono_ns();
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
    for (int i = 0; i < component_rounds / 10; ++i) {
        usleep(1000);
        int64_t t0 = mono_ns();
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        bool ok = write(fd, line, sizeof line - 1) > 0;
        close(fd);
        spaced_line.push_back(mono_ns() - t0);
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
    for (const latency_row& r :
         {journal, spaced_journal, alive_row, spaced_alive_row, rt, open_row}) {
        print_latency(r);
        out.latencies.push_back(r);
    }
}

// Item 5: the figures of a bench_windows run, read from its samples file, summarized and
// printed as this run's own; the death rows' samples also become plot data. Without the file,
// the two figures are listed as not measured, with why.
sample_file windows_samples;
std::string windows_missing; // why there are none

// Read at the start: the file may lie in the work directory, which the node's end removes.
void read_windows_samples() {
    if (opts.no_windows) {
        windows_missing = "left out (--no-windows)";
    } else if (opts.windows.empty()) {
        windows_missing =
            "no samples of bench_windows given (--windows FILE; scripts/bench runs it)";
    } else if (!read_sample_file(opts.windows, &windows_samples, &windows_missing)) {
        std::fprintf(stderr, "bench: the Windows figures are left out: %s\n",
                     windows_missing.c_str());
        out.notes.push_back("Windows figures: " + windows_missing);
    }
}

void windows_figures() {
    const sample_file& f = windows_samples;
    const std::string& why = windows_missing;
    if (f.rows.empty()) {
        std::printf("  not measured: %s\n", why.empty() ? "no figures in the file" : why.c_str());
        out.pending.push_back({"windows.death", "5. Windows death to cleanup (Wine): " + why});
        out.pending.push_back({"windows.register", "5. Windows registration (Wine): " + why});
        return;
    }
    panel deaths{"Windows under Wine", {}};
    for (const sample_row& s : f.rows) {
        latency_row row;
        row.id = s.id;
        row.label = s.label;
        row.monitor = summarize(s.monitor);
        row.limit = summarize(s.limit);
        row.limit_label = s.limit_label;
        row.goal_median_ratio = s.goal_median_ratio;
        row.goal_p99_ratio = s.goal_p99_ratio;
        print_latency(row);
        out.latencies.push_back(row);
        if (s.id.rfind("windows.death.", 0) == 0 && !s.limit.empty()) {
            std::string size = s.id.substr(std::string("windows.death.").size());
            out.data.push_back({s.id + "-monitor", as_us(s.monitor)});
            out.data.push_back({s.id + "-limit", as_us(s.limit)});
            deaths.curves.push_back({"monitor, " + size, s.id + "-monitor"});
            deaths.curves.push_back({"WaitForSingleObject, " + size, s.id + "-limit"});
        }
    }
    if (!deaths.curves.empty()) {
        out.plots.push_back({"windows-death", "Windows death to cleanup (Wine)", {deaths}});
    }
    for (const auto& [key, value] : f.settings) {
        out.settings.push_back({"windows_" + key, json_text(value)});
    }
    for (const std::string& note : f.notes) {
        out.notes.push_back(note);
    }
}

std::string utc_stamp() {
    time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &t);
    return text;
}

void add_plots() {
    panel p1{"1 watched", {{"monitor", "death.1-monitor"}, {"limit: poll", "death.1-limit"}}};
    panel p63{"63 watched", {{"monitor", "death.63-monitor"}, {"limit: poll", "death.63-limit"}}};
    panel p2016{"2016 watched",
                {{"monitor", "death.2016-monitor"}, {"limit: poll", "death.2016-limit"}}};
    out.plots.push_back(
        {"death", "Death to cleanup: exit to end of deregistration", {p1, p63, p2016}});
    panel each{
        "each of 2016, from the signal",
        {{"monitor: deregistered", "mass-monitor"}, {"limit: epoll saw the end", "mass-limit"}}};
    out.plots.push_back({"mass", "Mass death of 2016 clients (one signal)", {each}});
}

void add_settings(const std::string& stamp) {
    utsname u{};
    uname(&u);
    out.settings = {
        {"label", json_text(opts.label)},
        {"kernel", json_text(u.release)},
        {"cpus", std::to_string(sysconf(_SC_NPROCESSORS_ONLN))},
        {"rounds", std::to_string(opts.rounds)},
        {"warm_up_rounds", std::to_string(warm_up_rounds)},
        {"mass_trials", std::to_string(opts.mass_trials)},
        {"idle_seconds", std::to_string(opts.idle_seconds)},
        {"started", json_text(stamp)},
    };
}

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--rounds N] [--mass N] [--idle SECONDS] [--results DIR] "
                 "[--work DIR] [--label TEXT] [--no-probes] [--windows FILE | --no-windows] "
                 "[--only-registration]\n",
                 program);
    std::exit(2);
}

void parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-probes") {
            opts.probes = false;
            continue;
        }
        if (a == "--no-windows") {
            opts.no_windows = true;
            continue;
        }
        if (a == "--only-registration") {
            opts.only_registration = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(argv[0]);
        }
        std::string v = argv[++i];
        if (a == "--rounds") {
            opts.rounds = std::atoi(v.c_str());
        } else if (a == "--mass") {
            opts.mass_trials = std::atoi(v.c_str());
        } else if (a == "--idle") {
            opts.idle_seconds = std::atoi(v.c_str());
        } else if (a == "--results") {
            opts.results = v;
        } else if (a == "--work") {
            opts.work = v;
        } else if (a == "--label") {
            opts.label = v;
        } else if (a == "--monitor-cpu") {
            opts.monitor_cpu = v == "all" ? -1 : std::atoi(v.c_str());
        } else if (a == "--windows") {
            opts.windows = v;
        } else {
            usage(argv[0]);
        }
    }
    if (opts.rounds < 1 || opts.mass_trials < 1 || opts.idle_seconds < 1 ||
        (opts.no_windows && !opts.windows.empty())) {
        usage(argv[0]);
    }
}

} // namespace

int main(int argc, char** argv) {
    parse(argc, argv);
    catch_interrupts();
    // The monitor's keeper leaves qvxnode's process: as the reaper of our descendants, we reap
    // it (and whatever else ends below us) by its pid.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * full_fleet + 100) {
        fail("the open-file limit (%lu) is below the %d that the mass death needs",
             static_cast<unsigned long>(files.rlim_cur), 2 * full_fleet + 100);
    }

    read_windows_samples();
    program_file = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string stamp = utc_stamp();
    add_settings(stamp);
    bool own_work = opts.work.empty();
    if (own_work) {
        char pattern[] = "/tmp/qvx-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            fail("mkdtemp: %s", std::strerror(errno));
        }
        opts.work = pattern;
    }
    std::string results = std::filesystem::absolute(opts.results).string();
    node_begin(opts.work);
    std::string node_dir = opts.work + "/node";
    fleet_begin();
    tail_begin(node_dir);
    monitor_pid = monitor_start();
    if (opts.monitor_cpu >= -1) {
        monitor_pin(monitor_pid, opts.monitor_cpu);
    }
    pid_t keeper = node_attach(false)->header.keeper_pid;
    own_process(keeper);
    std::printf("monitor pid %d on node %s\n\n", monitor_pid, node_dir.c_str());
    poller.start();
    // Failure steps run after the clients have been ended, the monitor last.
    on_failure([] {
        std::fprintf(stderr, "bench: the node's files are left in %s\n", opts.work.c_str());
    });

    std::printf("== components\n");
    components(monitor_pid, node_dir);

    std::printf("\n== 3. registration, 2016 one after another\n");
    pid_t group = start_group();
    std::vector<int> fleet = registrations(group);
    if (opts.only_registration) {
        if (opts.probes) {
            // Room for the probed registrations: the last 100 of the fleet end first.
            for (int k = 0; k < 100; ++k) {
                int index = fleet.back();
                fleet.pop_back();
                client_slot& s = slot_of(index);
                kill(s.pid, SIGKILL);
                wait_cleanup(s.pid, s.name, round_limit_ms);
                reap_process(s.pid, round_limit_ms);
                release_slot(index);
            }
            std::printf("\n== 3. registration beside %zu watched, with uprobes\n", fleet.size());
            registration_under_probes(fleet, group);
        }
        end_fleet(fleet, group);
        if (opts.probes) {
            std::printf("\n== 3. registration beside 63 watched, with uprobes\n");
            group = start_group();
            grow_fleet(fleet, group, 63);
            registration_under_probes(fleet, group);
            end_fleet(fleet, group);
        }
    } else {
        std::printf("\n== 4. idle cost (%d s)\n", opts.idle_seconds);
        idle_cost(monitor_pid);

        std::printf("\n== 1. death to cleanup, 2016 watched\n");
        death_to_cleanup(fleet, group);

        std::printf("\n== 2. mass death, 2016 watched, %d trials\n", opts.mass_trials);
        mass_deaths(fleet, group);

        for (int size : {1, 63}) {
            std::printf("\n== 1. death to cleanup, %d watched\n", size);
            group = start_group();
            grow_fleet(fleet, group, size);
            death_to_cleanup(fleet, group);
            if (size == 63 && opts.probes) {
                std::printf("\n== 1. death to cleanup, 63 watched, with uprobes on the monitor\n");
                death_under_probes(fleet, group);
                std::printf("\n== 3. registration beside 63 watched, with uprobes\n");
                registration_under_probes(fleet, group);
            }
            end_fleet(fleet, group);
        }
    }

    poller.stop();
    std::printf("\n== stop\n");
    bool stopped = monitor_stop();
    reap_process(keeper, 10000);
    if (int failed = tail_failed_cleanups()) {
        out.notes.push_back(std::to_string(failed) + " CLEANUP lines with a result other than 0");
    }
    std::string others = tail_other_events();
    if (!others.empty()) {
        out.notes.push_back("other journal lines: " + others);
    }
    size_t log_entries = read_log().size();
    if (log_entries > 0) {
        out.notes.push_back(std::to_string(log_entries) + " entries in the error log");
    }
    end_all_processes(); // the echo process
    node_end(opts.work);

    std::printf("\n== 5. Windows, under Wine (bench_windows)\n");
    windows_figures();
    add_plots();
    print_table(out);
    write_results(out, results, stamp);
    return stopped ? 0 : 1;
}
