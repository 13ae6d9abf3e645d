// Benchmark, Linux: the monitor on a real node with real client processes, each figure beside
// its limit measured in the same run.
//  1. Death to cleanup at 1, 63 and 2,016 watched clients: from the client's last instruction
//     to the end of its deregistration (the journal's CLEANUP line), beside a bare poll on the
//     same client's pidfd in another thread of the benchmark, on the same death; the steps
//     that can be seen from outside (death_bench.cpp).
//  2. Mass death: 2,016 watched clients ended by one signal to their process group; the time
//     until the last is deregistered and the per-client latencies, beside one thread that
//     waits on all their pidfds with epoll (mass_bench.cpp).
//  3. Registration: client_attach (command 1) as the client sees it, 2,016 one after another,
//     each beside (alternately before or after it) a cross-process futex round trip with one
//     pidfd_open, from the same client (registration_bench.cpp).
//  4. Idle cost: the monitor's CPU ticks over 10 s with 2,016 watched clients, its wake-ups,
//     and its resident memory (idle_bench.cpp).
//  5. Windows, under Wine: death to cleanup beside WaitForSingleObject, registration beside an
//     event round trip with OpenProcess, and Wine's components, from the samples file of a run
//     of bench_windows (--windows FILE; scripts/bench runs it first). Without it, or with
//     --no-windows, the table lists them as not measured (windows_figures.cpp).
//
//   bench_monitor [--rounds N] [--mass N] [--idle SECONDS] [--results DIR] [--work DIR]
//                 [--label TEXT] [--no-probes] [--windows FILE | --no-windows]
//                 [--only-registration] [--monitor-cpu N|all]
//
// --only-registration runs the components and item 3 alone (and its uprobe pass), for a quick
// look at a change to the registration's path.
// Unless --no-probes, a last pass at 63 watched places entry uprobes on the monitor's file
// (root) and fills the steps of a death inside the monitor.
// --monitor-cpu moves every thread of the started monitor to CPU N, or lets them run on all of
// the benchmark's CPUs, wherever qvxnode start kept it: to compare the two in one sitting.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/fleet.h"
#include "bench/journal_tail.h"
#include "bench/monitor_run.h"
#include "bench/node_setup.h"
#include "bench/report.h"
#include "bench/support.h"
#include "node/listing.h"

options opts;
report out;
std::string program_file;
std::mt19937 chooser(12);
pid_t monitor_pid = 0;

namespace {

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
                 "[--only-registration] [--monitor-cpu N|all]\n",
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
    joining_client_main(argc, argv);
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
    death_poller_start();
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
            if (size == 63) {
                std::printf("\n== 3. registration joining the node, beside %zu watched\n",
                            fleet.size());
                joining_registrations(fleet, group);
            }
            end_fleet(fleet, group);
        }
    }

    death_poller_stop();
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
