// qvx_soak, the churn soak: on a node of its own, many client processes at once register with
// the monitor, deregister, end on their own and are killed with SIGKILL at random moments
// (during their registration too, and while holding the NIB segment's semaphore), up to the
// full table; the monitor is killed and started again twice in the middle; some clients are
// forked onto the pid of a client that has ended. At the end it reads the journal and the
// process list back and says which promise held and which broke (soak_verdict.cpp).
//
// Bounded: the churn runs --duration seconds, every qvxnode run and every wait has a bound.
// The soak is the child subreaper of what it starts (the monitor's keeper comes back to it
// when qvxnode start ends) and ends every process by its own pid, also on failure or SIGINT.
//
// Exit status: 0 every promise held, 1 a promise broke, 2 usage error, 3 the soak could not
// set up (no node, no monitor), 130 interrupted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <queue>
#include <random>
#include <unordered_map>

#include "node/node.h"
#include "tests/soak/pid_reuse.h"
#include "tests/soak/soak.h"
#include "tests/soak/soak_run.h"

namespace soak_run {

// Runs the soak as one single-threaded event loop: churn spawns clients, queues their kills and
// drives the monitor's restarts, and pump is the one place where it waits and where reports,
// signals and tool output are taken in. Clients write fixed-size records to one shared pipe;
// drain_reports files them in result.clients, and reaping completes each record, so the verdict
// works on that one structure. A client is known by its index in that vector, while live maps its
// pid to the index only until it is reaped, since pids are reused on purpose. After the churn the
// order is fixed: end the clients, read the process list, measure the idle monitor, stop it, read
// the journal, tear down.
constexpr const char* usage_text =
    R"(usage: qvx_soak [--duration SECONDS | --short] [--seed N] [--clients N] [--keep]
                [--details N] [--qvxnode PATH]

Churn soak of the monitor on a node of its own in a temporary directory: clients register,
deregister, end and are killed at random, the monitor is killed and started again twice, pids
are forced into reuse; then the journal and the process list are checked.

  --duration SECONDS  how long the churn runs (default 60)
  --short             a short run for CI, about a minute in all: --duration 50
  --seed N            the random seed (default: from the clock; printed)
  --clients N         the most clients watched at once (default 2016, the monitor's table)
  --keep              keep the node directory (journal, error log) for a look
  --details N         lines of detail shown for each broken promise (default 20)
  --qvxnode PATH      the qvxnode tool (default: this build's)

Exit status: 0 every promise held, 1 a promise broke, 2 usage error, 3 no node or monitor,
130 interrupted.
)";

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "qvx_soak: %s\n\n%s", why, usage_text);
    std::exit(2);
}

void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value, so the loop does not take it for an option of its own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage((a + " needs a value").c_str());
            }
            return argv[++i];
        };
        auto number = [&](long long low, long long high) {
            std::string v = value();
            char* end = nullptr;
            long long n = std::strtoll(v.c_str(), &end, 10);
            // Refuses an empty value, trailing characters as in "12x", and numbers out of range.
            // The empty case needs its own test because strtoll also stops at the terminator
            // there.
            if (v.empty() || *end != '\0' || n < low || n > high) {
                usage((a + ": not a number from " + std::to_string(low) + " to " +
                       std::to_string(high) + ": " + v)
                          .c_str());
            }
            return n;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (a == "--duration") {
            opt.duration_s = static_cast<int32_t>(number(5, 7 * 24 * 3600));
        } else if (a == "--short") {
            opt.duration_s = 50;
        } else if (a == "--seed") {
            opt.seed = static_cast<uint64_t>(number(0, INT64_MAX));
            opt.seeded = true;
        } else if (a == "--clients") {
            opt.max_clients = static_cast<int32_t>(number(1, 4000));
        } else if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--details") {
            opt.details = static_cast<int>(number(0, 1000000));
        } else if (a == "--qvxnode") {
            opt.qvxnode = value();
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
}

bool set_up() {
    // Orphans of what the soak starts (the monitor's keeper) come back to it to be reaped.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        say("cannot become a child subreaper: %s", std::strerror(errno));
        return false;
    }
    // Raised for the soak itself and inherited by everything it starts. A failure is not fatal
    // here.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Blocked before the first child starts, since a signal reaches the signalfd only while
    // blocked; otherwise SIGINT would end the soak without a teardown. Clients inherit the mask
    // and clear it in client_main.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    int fds[2];
    if (signal_fd < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        say("cannot make the report pipe: %s", std::strerror(errno));
        return false;
    }
    report_r = fds[0];
    report_w = fds[1];
    // Only the read end is non-blocking. A client that finds the pipe full waits for room, so its
    // report is not lost.
    fcntl(report_r, F_SETFL, O_NONBLOCK);
    // 1 MiB has room for over 40,000 records of 24 bytes, so clients seldom wait on the soak. If
    // the kernel refuses the size, the default remains and they may wait more often.
    fcntl(report_w, F_SETPIPE_SZ, 1 << 20);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qvx-soak-XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable copy with a
    // terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        say("cannot make a directory: %s", std::strerror(errno));
        return false;
    }
    base_dir = buffer.data();
    node_dir = base_dir + "/node";
    setenv("QVX_NODE_DIR", node_dir.c_str(), 1);
    // The verdict reads the whole journal: no rotation may take its first lines away.
    setenv("QVX_LOG_MAX_BYTES", "64G", 0);
    // Tested before the first run, for a clear message instead of a failed init.
    if (access(opt.qvxnode.c_str(), X_OK) != 0) {
        say("cannot run %s: %s", opt.qvxnode.c_str(), std::strerror(errno));
        return false;
    }
    // Creates the node, so it must precede both the attach and the start below.
    tool_run init = run_tool({"init"}, 30000);
    if (init.status != 0) {
        say("qvxnode init failed: %s", one_line(init.err).c_str());
        return false;
    }
    // Mapped once here, so that every client inherits the mapping.
    if (node_attach(false) == nullptr) {
        say("cannot attach the node: %s", node_failure());
        return false;
    }
    start_launched_us = wall_us();
    tool_run start = run_tool({"start"}, 90000);
    if (!monitor_started(start, "first start")) {
        say("the monitor does not start: %s", one_line(start.err).c_str());
        return false;
    }
    mstate = monitor_up;
    // The baseline for the count at the end, from the first monitor before any client exists.
    // monitor_started returned true, so a record has been appended.
    result.fd_floor = result.monitors.back().fds_at_start;
    result.fd_floor_kinds = proc_fd_kinds(result.monitors.back().pid);
    say("monitor %d serving with %d descriptors open", result.monitors.back().pid, result.fd_floor);
    return true;
}

} // namespace soak_run

using namespace soak_run;

int main(int argc, char** argv) {
    // Should the soak itself fail, what it started still ends (the clients end with it anyway,
    // through their parent-death signal).
    std::set_terminate([] {
        // A terminate handler may not return, so abort follows. Teardown comes first because the
        // monitor and its keeper, unlike the clients, do not die with the soak.
        teardown();
        std::abort();
    });
    parse_options(argc, argv);
    // Drawn from the clock only when none was given, and printed below so that a later run can be
    // given the same one.
    if (!opt.seeded) {
        opt.seed = static_cast<uint64_t>(wall_us());
    }
    rng.seed(opt.seed);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    say("seed %llu, %d s of churn, up to %d clients watched at once",
        static_cast<unsigned long long>(opt.seed), static_cast<int>(opt.duration_s),
        static_cast<int>(opt.max_clients));
    if (!set_up()) {
        // set_up may fail half way with a monitor, a tool or a directory already there; teardown
        // handles each of them only if it exists.
        teardown();
        return 3;
    }
    say("node %s", node_dir.c_str());
    churn();
    // Counted before end_clients empties live.
    int32_t alive = static_cast<int32_t>(live.size());
    end_clients(15000);
    say("churn over after %lld s: %zu clients started; the %d still alive killed",
        static_cast<long long>(result.seconds), result.clients.size(), static_cast<int>(alive));
    // After an interrupt the checks are skipped, but the monitor is still stopped and everything
    // ended, and no verdict is printed on a run cut short.
    if (!interrupted) {
        read_entries();
        measure_idle();
    }
    stop_monitor();
    if (!interrupted) {
        read_journal();
    }
    // Comes after the journal has been read, because without --keep it deletes the node directory.
    teardown();
    if (interrupted) {
        say("interrupted: every process the soak started is ended");
        return 130;
    }
    return print_verdict(result, opt.details) == 0 ? 0 : 1;
}
