// bench_monitor's item 3: client_attach (command 1) as a fresh client process sees it, each
// beside (alternately before or after it) a cross-process futex round trip with one pidfd_open
// from the same client; and its steps with uprobes on the client's and the monitor's files.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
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
#include "node/rc.h"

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
    add_latency(out, {.id = "register.each",
                      .label = "3. registration (client_attach)",
                      .monitor = summarize(attach),
                      .limit = summarize(echo),
                      .limit_label = "limit: futex round trip + pidfd_open",
                      .goal_median_ratio = 1.5});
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
    add_latency(out, {.id = "register.sequence",
                      .label = "3. 2016 registrations one after another",
                      .monitor = summarize({sum_attach}),
                      .limit = summarize({sum_echo}),
                      .limit_label = "limit: 2016 round trips + pidfd_opens",
                      .goal_median_ratio = 1.5});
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
    latency_row row{
        .id = beside == 63 ? "register.uprobes" : "register.uprobes." + std::to_string(beside),
        .label = "3. registration beside " + std::to_string(beside) + " watched, uprobes",
        .monitor = summarize(attach),
        .limit = summarize(echo),
        .limit_label = "limit: futex round trip + pidfd_open"};
    add_latency(out, row);
    for (const reg_step& st : registration_steps()) {
        std::vector<int64_t> ns;
        for (const registration_timeline& r : regs) {
            if (r.t[st.from] >= 0 && r.t[st.to] >= 0) {
                ns.push_back(r.t[st.to] - r.t[st.from]);
            }
        }
        out.steps.push_back(take_step(row.label, st.name, std::move(ns)));
    }
}

// Clients that are new programs join the node in their client_attach, one after another beside
// the fleet, each beside the echo round trip from the same new process; they join the fleet.
void joining_registrations(std::vector<int>& fleet, pid_t group) {
    const int count = std::min({opts.rounds, 200, full_fleet - static_cast<int>(fleet.size())});
    std::vector<int> waiting;
    for (int i = 0; i < count; ++i) {
        waiting.push_back(start_joining_client(group, program_file.c_str()));
    }
    sleep(2); // every new program runs and waits for its order
    const int beside = static_cast<int>(fleet.size());
    std::vector<int64_t> attach, echo, faults;
    for (int index : waiting) {
        order(index, order_register);
        check_registered(index);
        const client_slot& s = slot_of(index);
        attach.push_back(s.attach_ns);
        echo.push_back(s.echo_ns);
        faults.push_back(s.attach_faults);
        fleet.push_back(index);
    }
    add_latency(out, {.id = "register.joining",
                      .label = "3. registration joining the node, beside " + std::to_string(beside),
                      .monitor = summarize(attach),
                      .limit = summarize(echo),
                      .limit_label = "limit: futex round trip + pidfd_open",
                      .goal_median_ratio = 2});
    std::sort(faults.begin(), faults.end());
    double median_faults = static_cast<double>(faults[faults.size() / 2]);
    std::printf("  page faults in a joining client_attach: median %.0f\n", median_faults);
    out.values.push_back({"register.joining.faults",
                          "3. page faults in a joining client_attach, median", "", median_faults,
                          false, 0});
}
