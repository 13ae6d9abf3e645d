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

namespace {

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

// Defaults hold for each option not given. seeded is kept apart from seed so that an explicit
// --seed 0 is not taken for "no seed".
struct soak_options {
    int32_t duration_s = 60;
    uint64_t seed = 0;
    bool seeded = false;
    int32_t max_clients = 2016;
    bool keep = false;
    int details = 20;
    std::string qvxnode = QVX_SOAK_QVXNODE;
};

// ---- the soak's state: one of each, on the main thread ----

soak_options opt;
// One generator feeds every random choice, so a seed fixes the sequence of draws. Which decision
// gets which draw still depends on timing, so a seed does not replay a run exactly.
std::mt19937_64 rng;
// clients only grows, and a client's index is its position there. Keep indexes rather than
// references across a spawn: push_back may move the records.
soak_result result;
std::string base_dir, node_dir;
// The soak holds the write end itself, so the pipe never reports end of file; an empty pipe shows
// as a failed non-blocking read.
int report_r = -1, report_w = -1, signal_fd = -1;
bool interrupted = false;

// An entry must go as soon as its client is reaped: from then on the kernel may give the pid to
// another process, even to the next client.
std::unordered_map<pid_t, size_t> live;       // client pid -> index, until reaped
// Each run has its own allocation, so the raw pointers held by start_run and run_tool stay valid
// while the vector grows or other runs are erased.
std::vector<std::unique_ptr<tool_run>> tools; // in flight
using due_kill = std::pair<int64_t, size_t>;  // (monotonic ms, client index)
// std::greater makes this a min-heap: the earliest kill is on top. Entries are not withdrawn when
// a client ends some other way; kill_client ignores the stale ones.
std::priority_queue<due_kill, std::vector<due_kill>, std::greater<>> kills;
// Appended in time order, so occupancy can drop the expired ones from the front.
std::deque<int64_t> recent_deaths; // monotonic ms of owed clients' reaping
struct reusable {
    pid_t pid;
    int64_t reaped_ms;
};
// Both queues have the longest-ended client in front. reap_all picks the queue by whether a
// monitor was serving when it reaped the client.
std::deque<reusable> reuse_pool, reuse_pool_unserved; // ended clients' pids
// Set when such a client is spawned, not when it reports the semaphore, and cleared when it is
// reaped. next_plan therefore never plans a second holder beside a live one.
int64_t holder = -1;                                  // the client holding the NIB semaphore

// The start time tells the keeper from a later process with the same pid, so that teardown does
// not kill a stranger.
struct keeper_record {
    pid_t pid;
    uint64_t ticks;
};
std::vector<keeper_record> keepers;

// A planned kill leads from up to down, launching qvxnode start from down to starting, and the end
// of that run to up, or back to down for another try.
enum monitor_state { monitor_up, monitor_down, monitor_starting };
monitor_state mstate = monitor_down;
// Borrowed from tools and set only while a restart is in flight. finish destroys the run, so this
// must be nulled right after it.
tool_run* start_run = nullptr;
// Taken before the launch, so it is a lower bound for the moment the new monitor attached;
// monitor_started stores it as attached_us.
int64_t start_launched_us = 0; // when the last qvxnode start began

double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
}

// Uniform in the logarithm, so each doubling of the time is equally likely: from 2 to 1500 ms half
// the draws lie below about 55 ms, the square root of 2 * 1500. low must be above 0.
int32_t log_uniform_ms(double low, double high) {
    return static_cast<int32_t>(std::exp(uniform(std::log(low), std::log(high))));
}

// Clients fork without exec, so close-on-exec does not help them: they must close these by hand.
// report_w is left out because a client writes its reports to it.
std::vector<int> child_close_fds() {
    std::vector<int> fds = {report_r, signal_fd};
    for (const auto& t : tools) {
        for (int fd : {t->out_fd, t->err_fd}) {
            if (fd >= 0) {
                fds.push_back(fd);
            }
        }
    }
    return fds;
}

// The attribute makes the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it in this place on a definition.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::printf("soak: ");
    std::vprintf(format, args);
    std::printf("\n");
    // Flushed each time, so progress shows at once even through a pipe, and a later fork copies no
    // pending line into a child.
    std::fflush(stdout);
    va_end(args);
}

// ---- reports, reaping, tools ----

void drain_reports() {
    // Empties the pipe completely, which reap_client relies on. A batch takes 256 whole records,
    // and each record is written atomically, so a read does not end inside one.
    client_report batch[256];
    for (;;) {
        ssize_t n = read(report_r, batch, sizeof batch);
        if (n <= 0) {
            return;
        }
        for (size_t k = 0; k < static_cast<size_t>(n) / sizeof(client_report); ++k) {
            const client_report& r = batch[k];
            // A client may report before spawn has appended its record, but this thread reads the
            // pipe only after spawn returns, so the record is there by then. An index out of range
            // is dropped rather than used.
            if (r.index < 0 || static_cast<size_t>(r.index) >= result.clients.size()) {
                continue;
            }
            client_record& c = result.clients[static_cast<size_t>(r.index)];
            c.last_report_us = std::max(c.last_report_us, r.time_us);
            switch (r.kind) {
            case report_begin:
                c.begin_us = r.time_us;
                break;
            case report_attached:
                c.attach_returned = true;
                c.attach_rc = r.rc;
                c.handle = r.handle;
                c.attached_us = r.time_us;
                break;
            case report_holding:
                // The planned holder already has a kill queued 5 s after its planning, in case
                // this report never comes. The one queued here normally falls due first, and
                // kill_client ignores the other.
                c.holding = true;
                c.holding_rc = r.rc;
                // Killed a moment later, still holding it.
                kills.push({mono_ms() + static_cast<int64_t>(uniform(5, 60)),
                            static_cast<size_t>(r.index)});
                break;
            case report_detach:
                c.detach_us = r.time_us;
                break;
            case report_detached:
                c.detach_returned = true;
                c.detach_rc = r.rc;
                break;
            case report_exiting:
                c.exiting_us = r.time_us;
                break;
            case report_unwatched:
                c.unwatched = true;
                break;
            default:
                break;
            }
        }
    }
}

tool_run* tool_of(pid_t pid) {
    // Runs already reaped are skipped: their pid is free and may by now belong to a client or
    // another run.
    for (const auto& t : tools) {
        if (t->pid == pid && !t->reaped) {
            return t.get();
        }
    }
    return nullptr;
}

// Records the end of the client with the pid, once every report it wrote before it died is read
// from the pipe; nullptr when the pid is no live client's.
client_record* reap_client(pid_t pid, int status) {
    auto it = live.find(pid);
    if (it == live.end()) {
        return nullptr;
    }
    // The caller's waitpid has shown the process dead, so its last record is in the pipe by now.
    // Draining earlier could miss a report written just before death, and classify would then
    // judge the client wrongly.
    drain_reports();
    client_record& c = result.clients[it->second];
    c.reaped = true;
    c.reap_us = wall_us();
    c.status = status;
    // Erased before anything can fork again, as the pid is free from the waitpid on. The returned
    // pointer holds only until the next spawn.
    live.erase(it);
    return &c;
}

void reap_all() {
    // Loops until nothing more has ended, because pending SIGCHLDs merge: one signal can stand for
    // many deaths. waitpid gives 0 when children remain but none has ended, and -1 when there are
    // none.
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        if (client_record* reaped = reap_client(pid, status)) {
            client_record& c = *reaped;
            if (holder == static_cast<int64_t>(c.index)) {
                holder = -1;
            }
            // A client classed as registered or uncertain may still occupy a place in the
            // monitor's table after its death, so occupancy goes on counting it for a while. Its
            // pid becomes a candidate for reuse whatever its class.
            client_class k = classify(c);
            if (k == class_registered || k == class_uncertain) {
                recent_deaths.push_back(mono_ms());
            }
            (mstate == monitor_up ? reuse_pool : reuse_pool_unserved).push_back({pid, mono_ms()});
            continue;
        }
        if (tool_run* t = tool_of(pid)) {
            tool_reaped(t, status);
            continue;
        }
        ++result.others_reaped; // a keeper, come back to its subreaper
    }
}

// Waits at most timeout_ms for a report, a signal or a tool's output, then handles what came.
void pump(int32_t timeout_ms) {
    // Built anew on each call because runs come and go. A stream already at its end has descriptor
    // -1 and is left out.
    std::vector<pollfd> fds = {{report_r, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    for (const auto& t : tools) {
        for (int fd : {t->out_fd, t->err_fd}) {
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
    }
    // The result is not needed: a timeout, an interruption and real input all lead to the same
    // reads below, and those on the pipe and the signal descriptor do not block.
    poll(fds.data(), fds.size(), timeout_ms);
    signalfd_siginfo info;
    // Read until empty, or poll would return at once on every later call. SIGCHLD needs no action
    // here: it only wakes poll, and reap_all runs each time anyway.
    while (read(signal_fd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
            interrupted = true;
        }
    }
    drain_reports();
    reap_all();
    // Each run is pumped even when poll named none of its descriptors, because pump_tool also
    // enforces the run's deadline.
    for (const auto& t : tools) {
        pump_tool(t.get());
    }
}

tool_run* launch(const std::vector<std::string>& args, int32_t limit_ms,
                 std::function<void(const std::string&)> on_line = {}) {
    // The pointer returned is borrowed from tools and lives until finish; nullptr means nothing
    // was started. From here on every pump serves the run, whoever launched it.
    auto run = std::make_unique<tool_run>();
    run->on_line = std::move(on_line);
    if (!start_tool(run.get(), opt.qvxnode, node_dir, args, limit_ms, child_close_fds())) {
        return nullptr;
    }
    tools.push_back(std::move(run));
    return tools.back().get();
}

// A finished run leaves the list; what it said is returned.
tool_run finish(tool_run* run) {
    // Moves the run out and destroys the original, so the caller's pointer is dead afterwards.
    // Call it once done() holds: a run taken out earlier would no longer be pumped or matched when
    // it is reaped.
    tool_run copy;
    for (auto it = tools.begin(); it != tools.end(); ++it) {
        if (it->get() == run) {
            copy = std::move(**it);
            tools.erase(it);
            break;
        }
    }
    if (copy.timed_out) {
        result.hangs.push_back("qvxnode " + copy.what + " did not end within its bound; killed");
    }
    return copy;
}

tool_run run_tool(const std::vector<std::string>& args, int32_t limit_ms,
                  std::function<void(const std::string&)> on_line = {}) {
    // Waits for the tool without stalling the soak: pump still reads reports and reaps clients
    // meanwhile. New clients and due kills do wait, since churn handles those itself.
    tool_run* run = launch(args, limit_ms, std::move(on_line));
    if (run == nullptr) {
        // status keeps its default of -1, so a caller that tests for 0 treats a failed start like
        // a failed run.
        tool_run failed;
        failed.what = args.empty() ? "" : args[0];
        failed.err = std::string("cannot start qvxnode: ") + std::strerror(errno);
        return failed;
    }
    // The exit alone is not enough: done() also needs both output streams at their end, or the
    // last lines could be lost.
    while (!run->done()) {
        pump(20);
    }
    return finish(run);
}

std::string one_line(std::string text) {
    // The trailing blanks go first so that the final newline does not become a space: "a\nb\n"
    // gives "a b".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// ---- the monitor ----

monitor_record* current_monitor() {
    // A record with down_us 0 is still running, and only the newest can be. The pointer dies when
    // monitor_started appends the next record.
    return result.monitors.empty() || result.monitors.back().down_us != 0 ? nullptr
                                                                          : &result.monitors.back();
}

// After `qvxnode start` printed a pid: the monitor that serves, and its keeper.
bool monitor_started(const tool_run& run, const char* when) {
    // Only a failed qvxnode start returns false and leaves no record. Disagreements found further
    // down are noted as restart failures, but the monitor is still recorded and the churn goes on.
    if (run.status != 0) {
        result.restart_failures.push_back(std::string(when) + ": qvxnode start exited " +
                                          std::to_string(run.status) + ": " + one_line(run.err));
        return false;
    }
    // Output that does not begin with a number gives 0, which the check below reports as a pid
    // that does not run.
    auto pid = static_cast<pid_t>(std::atol(run.out.c_str()));
    monitor_record m;
    m.pid = pid;
    m.attached_us = start_launched_us;
    m.up_us = wall_us();
    // Both tests are needed: a zombie still has a start time to read, but same_process does not
    // count it as running.
    if (pid <= 0 || !proc_start_time(pid, &m.start_ticks) || !same_process(pid, m.start_ticks)) {
        result.restart_failures.push_back(std::string(when) + ": qvxnode start printed pid " +
                                          one_line(run.out) + ", which does not run");
    }
    // Asks the node itself who serves, as a check on the printed pid and to learn the keeper's
    // pid.
    tool_run status = run_tool({"status", "--json"}, 30000);
    json_object o;
    if (status.status == 0 && parse_json_line(one_line(status.out), &o)) {
        auto serving = static_cast<pid_t>(json_number(o, "pid", 0));
        if (serving != pid) {
            result.restart_failures.push_back(std::string(when) + ": qvxnode start printed pid " +
                                              std::to_string(pid) + ", but pid " +
                                              std::to_string(serving) + " serves");
            // The record follows the pid that status names, so that later kills and measurements
            // reach the monitor that serves and not the one printed.
            if (serving > 0) {
                m.pid = serving;
                proc_start_time(serving, &m.start_ticks);
            }
        }
        auto keeper = static_cast<pid_t>(json_number(o, "keeper", 0));
        uint64_t ticks = 0;
        // Kept with its start time for teardown. A keeper that is gone already is not recorded.
        if (keeper > 0 && proc_start_time(keeper, &ticks)) {
            keepers.push_back({keeper, ticks});
        }
    }
    m.fds_at_start = proc_fd_count(m.pid);
    result.monitors.push_back(m);
    return true;
}

bool kill_monitor(const char* why) {
    monitor_record* m = current_monitor();
    if (m == nullptr) {
        return false;
    }
    // Taken before the signal, so nothing the monitor did while alive is later than its end by
    // much. It is set for a monitor found dead as well, so that current_monitor stops offering it.
    m->down_us = wall_us();
    // The monitor is started through qvxnode, so it may have been reaped elsewhere and its pid
    // given away. Without this check the SIGKILL could hit an unrelated process.
    if (!same_process(m->pid, m->start_ticks)) {
        result.restart_failures.push_back(std::string(why) + ": monitor " + std::to_string(m->pid) +
                                          " had ended already");
        return false;
    }
    kill(m->pid, SIGKILL);
    return true;
}

// ---- clients ----

int32_t life_limit_ms(int64_t churn_end_ms) {
    // The rest of the churn plus 180 s: with 20 s left it gives 200,000 ms, and after the end
    // 180,000. The longest duration allowed, 7 days, still fits in 32 bits.
    return static_cast<int32_t>(std::max<int64_t>(churn_end_ms - mono_ms(), 0) + 180000);
}

// Live clients that hold (or may hold) a place in the monitor's table, and owed clients that
// ended a moment ago, whose place the monitor may not have given back yet.
int occupancy() {
    int64_t now = mono_ms();
    // 500 ms is the allowance for the monitor to give a dead client's place back; after that the
    // place counts as free.
    while (!recent_deaths.empty() && recent_deaths.front() < now - 500) {
        recent_deaths.pop_front();
    }
    int n = static_cast<int>(recent_deaths.size());
    for (const auto& [pid, index] : live) {
        const client_record& c = result.clients[index];
        client_class k = classify(c);
        // A client that has not reported yet counts as well, since it may register at any moment.
        // Only a refusal or a completed deregistration frees the place early, so the count leans
        // high and keeps churn from overfilling the table.
        n += k == class_refused || k == class_detached ? 0 : 1;
    }
    return n;
}

int watched_now() {
    // Stricter than occupancy: only clients classed as registered count, and not those whose
    // handle is 0xFFFFFFFF.
    int n = 0;
    for (const auto& [pid, index] : live) {
        const client_record& c = result.clients[index];
        n += classify(c) == class_registered && c.handle != 0xFFFFFFFFu ? 1 : 0;
    }
    return n;
}

// A pid of an ended client for the next client to take, or 0. Pids of clients that ended while
// no monitor served come first: their entries are the ones most likely to be left behind.
pid_t reuse_candidate() {
    int64_t now = mono_ms();
    // When both queues have a pid ready, the unserved one gives it in half the calls and the other
    // queue in the rest. If only the unserved queue is ready, half the calls return 0.
    for (std::deque<reusable>* pool : {&reuse_pool_unserved, &reuse_pool}) {
        while (pool->size() > 4096) {
            pool->pop_front();
        }
        // The front is the oldest, so if it has not been free for 300 ms, none behind it has. A
        // pid handed out is removed at once and so tried only once, whether or not the fork gets
        // it.
        if (!pool->empty() && pool->front().reaped_ms <= now - 300 &&
            (pool == &reuse_pool || uniform(0, 1) < 0.5)) {
            pid_t pid = pool->front().pid;
            pool->pop_front();
            return pid;
        }
    }
    return 0;
}

void spawn(const client_plan& plan, int64_t kill_due_ms, pid_t wanted, int64_t churn_end_ms) {
    client_record c;
    // Must equal the position the record gets at the end. A failed fork appends nothing, so the
    // next client takes the same index and no gap arises.
    c.index = static_cast<int32_t>(result.clients.size());
    c.plan = plan;
    // Made before the fork so that the child receives a finished list.
    std::vector<int> close_fds = child_close_fds();
    int32_t limit = life_limit_ms(churn_end_ms);
    c.fork_us = wall_us();
    pid_t pid = -1;
    if (wanted > 0) {
        ++result.reuse_tried;
        // The loop stands still during this call, so it gets only 20 ms. Where the pid counter
        // must be brought round by forking, that is often too short, and the failure is counted by
        // errno.
        pid = fork_with_pid(wanted, 20);
        if (pid == 0) {
            client_main(c.index, plan, report_w, close_fds, limit);
        }
        if (pid > 0) {
            ++result.reuse_made;
            c.forced_pid = true;
        } else {
            ++result.reuse_failures[errno];
        }
    }
    // Reached with no pid wanted or when forcing it failed: an ordinary fork takes over, so a
    // failed attempt costs no client.
    if (pid < 0) {
        // Taken again because the forced attempt may have used up its 20 ms, and fork_us has to
        // stand just before the fork that succeeded.
        c.fork_us = wall_us();
        pid = fork();
        if (pid == 0) {
            client_main(c.index, plan, report_w, close_fds, limit);
        }
    }
    if (pid < 0) {
        return; // no process now: the next round tries again
    }
    c.pid = pid;
    proc_start_time(pid, &c.start_ticks); // ours and unreaped: the pid is this process's
    c.kill_due_ms = kill_due_ms;
    // 0 means no planned kill. Queueing it would put the client at the top of the heap and have it
    // killed at once.
    if (kill_due_ms > 0) {
        kills.push({kill_due_ms, static_cast<size_t>(c.index)});
    }
    if (plan.kind == plan_hold_semaphore) {
        holder = c.index;
    }
    // Entered before anything can reap: without this entry reap_all would count the client's end
    // among the processes that are not clients.
    live[pid] = static_cast<size_t>(c.index);
    result.clients.push_back(c);
}

void kill_client(size_t index) {
    client_record& c = result.clients[index];
    // Makes a second call harmless: a holder can have two kills queued, and the last phases kill
    // everyone in live. Once c.reaped is set, the pid may be another process's.
    if (c.reaped || c.kill_us != 0) {
        return;
    }
    // Set before the signal, so the recorded time is never later than the kill. A value other than
    // 0 also marks the end as the soak's doing.
    c.kill_us = wall_us();
    kill(c.pid, SIGKILL); // our child, not yet reaped: the pid is still this client's
}

// The next client's plan and when it is to be killed (0: never, it ends on its own).
void next_plan(int64_t now, bool fill, int64_t fill_kill_from, int64_t fill_kill_to,
               int64_t churn_end_ms, client_plan* plan, int64_t* kill_due) {
    // Used as the sleep of clients that a kill is to end: it outlasts the churn, so they do not
    // end on their own before it.
    int32_t forever = life_limit_ms(churn_end_ms);
    int32_t life = log_uniform_ms(2, 1500);
    double r = uniform(0, 1);
    *plan = client_plan{};
    *kill_due = 0;
    if (fill) {
        // During the fill clients only register and stay, so the table can reach its limit. Their
        // deaths are spread over the given window, and at least 10 ms ahead for one spawned late
        // in it.
        plan->kind = plan_kill;
        plan->first_ms = forever;
        *kill_due =
            std::max(now + 10, static_cast<int64_t>(uniform(static_cast<double>(fill_kill_from),
                                                            static_cast<double>(fill_kill_to))));
    } else if (r < 0.12) {
        // The kill comes less than 4 ms after the planning, so it can strike before, during or
        // just after the registration.
        plan->kind = plan_kill_early;
        plan->first_ms = forever;
        *kill_due = now + static_cast<int64_t>(uniform(0, 4));
    } else if (r < 0.14 && holder < 0) {
        // While a holder lives, this 2% band falls through to the next branch, so plan_exit then
        // gets 28% instead of 26%.
        plan->kind = plan_hold_semaphore;
        *kill_due = now + 5000; // when it never gets to hold it
    } else if (r < 0.40) {
        plan->kind = plan_exit;
        plan->first_ms = life;
    } else if (r < 0.68) {
        plan->kind = plan_kill;
        plan->first_ms = forever;
        *kill_due = now + life;
    } else if (r < 0.80) {
        plan->kind = plan_detach_exit;
        // Half the life registered and half deregistered, so the process also lives on for a while
        // with nothing owed to it.
        plan->first_ms = life / 2;
        plan->second_ms = life / 2;
    } else if (r < 0.90) {
        plan->kind = plan_detach_kill;
        // The kill falls between 0.8 and 1.6 times the wait before deregistering: with a life of
        // 100 ms the client deregisters after about 100 ms and is killed 80 to 160 ms after
        // planning, before, during or after that step.
        plan->first_ms = life;
        plan->second_ms = forever;
        *kill_due = now + static_cast<int64_t>(life * uniform(0.8, 1.6));
    } else if (r < 0.95) {
        plan->kind = plan_kill;
        plan->first_ms = forever;
        *kill_due = now + life / 4;
    } else {
        // Lives of 1 to 10 s, but with the kill no later than the end of the churn.
        plan->kind = plan_kill; // a long life: watched across a monitor restart
        plan->first_ms = forever;
        *kill_due = std::min(now + static_cast<int64_t>(uniform(1000, 10000)), churn_end_ms);
    }
}

// ---- phases ----

void churn() {
    int64_t start = mono_ms();
    int64_t length = static_cast<int64_t>(opt.duration_s) * 1000;
    int64_t end = start + length;
    // Kills at one and two thirds of the churn leave each new monitor about a third to work in.
    // With 60 s that is at 20 s and 40 s.
    int64_t kill_at[2] = {start + length / 3, start + 2 * length / 3};
    int next_kill = 0;
    int64_t restart_at = 0, start_launched = 0;
    int start_tries = 0;
    // The table fills up shortly before the first kill of the monitor, so that the monitor is
    // killed with it full and the next one adopts it; the fill's clients die around then.
    int64_t fill_length = std::clamp<int64_t>(length / 5, 5000, 20000);
    // With 60 s of churn the fill length is 12 s, so the fill runs from 11 s to 23 s around the
    // kill at 20 s, and its clients die between 17 s and 35 s. In a very short churn the fill's
    // start lies before the churn's, so it fills from the beginning.
    int64_t fill_from = kill_at[0] - fill_length * 3 / 4, fill_to = kill_at[0] + fill_length / 4;
    int64_t fill_kill_from = kill_at[0] - fill_length / 4;
    int64_t fill_kill_to = std::min(kill_at[0] + fill_length * 5 / 4, end);
    // An upper bound: each restart waits a random 50 to 100% of it. With 60 s it is 2 s, so the
    // monitor is down for 1 to 2 s before the start is launched.
    int64_t downtime = std::clamp<int64_t>(length / 30, 1000, 10000);
    int target = 100;
    int64_t next_walk = start, next_progress = start + 10000;
    bool fill_reported = false;

    while (!interrupted && mono_ms() < end) {
        int64_t now = mono_ms();
        // Needs a serving monitor, so if the first restart drags on past the second kill's time,
        // that kill waits until the monitor is up.
        if (next_kill < 2 && now >= kill_at[next_kill] && mstate == monitor_up) {
            int watched = watched_now();
            if (kill_monitor("planned kill")) {
                say("t=%.1fs killed monitor %d (SIGKILL) with %d clients watched; down for %.1f s",
                    static_cast<double>(now - start) / 1000, result.monitors.back().pid, watched,
                    static_cast<double>(downtime) / 1000);
            }
            // Set even when kill_monitor found the monitor dead already, so that it is started
            // again in either case.
            mstate = monitor_down;
            restart_at =
                now + static_cast<int64_t>(static_cast<double>(downtime) * uniform(0.5, 1.0));
            ++next_kill;
        }
        if (mstate == monitor_down && next_kill > 0 && now >= restart_at) {
            start_launched_us = wall_us();
            start_run = launch({"start"}, 90000);
            start_launched = now;
            // When the launch itself fails, the state stays down and the next try comes a second
            // later. Such failures do not count in start_tries.
            mstate = start_run != nullptr ? monitor_starting : monitor_down;
            restart_at = now + 1000;
        }
        if (mstate == monitor_starting && start_run->done()) {
            tool_run run = finish(start_run);
            start_run = nullptr;
            // Counts failed starts in a row, since a success sets it back to 0. The third one ends
            // the churn early, but the later phases still run.
            ++start_tries;
            int64_t took = mono_ms() - start_launched;
            if (monitor_started(run, "restart")) {
                mstate = monitor_up;
                start_tries = 0;
                say("t=%.1fs monitor %d serving again (%d clients alive, start took %lld ms)",
                    static_cast<double>(mono_ms() - start) / 1000, result.monitors.back().pid,
                    static_cast<int>(live.size()), static_cast<long long>(took));
            } else if (start_tries >= 3) {
                say("the monitor does not start again: the churn ends here");
                break;
            } else {
                mstate = monitor_down;
            }
        }

        if (now >= next_walk) {
            // A random walk: every half second the wanted number of clients moves by less than 60
            // either way, between 30 and 400, so the load rises and falls outside the fill.
            target = std::clamp(target + static_cast<int>(uniform(-60, 60)), 30, 400);
            next_walk = now + 500;
        }
        bool fill = now >= fill_from && now < fill_to;
        int want = fill ? opt.max_clients : std::min(target, opt.max_clients);
        // May be negative when the target has dropped; then the loop below spawns nothing and the
        // number falls as clients end.
        int room = want - occupancy();
        // The limit per round keeps a large gap from holding up kills and reports: the fill is
        // spread over many rounds of at most 64.
        for (int n = 0; n < std::min(room, fill ? 64 : 32); ++n) {
            client_plan plan;
            int64_t due = 0;
            next_plan(now, fill, fill_kill_from, fill_kill_to, end, &plan, &due);
            pid_t wanted = uniform(0, 1) < 0.15 ? reuse_candidate() : 0;
            spawn(plan, due, wanted, end);
        }
        // watched_now walks every live client, so the peak is sampled only during the fill, when
        // it is expected.
        result.peak_watched = std::max(result.peak_watched, fill ? watched_now() : 0);
        if (fill && !fill_reported && result.peak_watched >= opt.max_clients) {
            say("t=%.1fs the table is full: %d clients watched",
                static_cast<double>(now - start) / 1000, result.peak_watched);
            fill_reported = true;
        }

        // Reads the clock anew, because the spawns above take time and may have made more kills
        // due.
        while (!kills.empty() && kills.top().first <= mono_ms()) {
            size_t index = kills.top().second;
            kills.pop();
            kill_client(index);
        }
        if (now >= next_progress) {
            say("t=%.0fs %zu clients started, %zu alive, %d watched, monitor %s",
                static_cast<double>(now - start) / 1000, result.clients.size(), live.size(),
                watched_now(),
                mstate == monitor_up         ? "serving"
                : mstate == monitor_starting ? "starting"
                                             : "down");
            // Advanced by a fixed step rather than from now, so a late line does not shift the
            // ones after it.
            next_progress += 10000;
        }
        // At most 2 ms, so that new clients and state changes are handled promptly, and less when
        // a kill is due sooner. An overdue kill gives 0 rather than a negative value, which poll
        // would take for waiting without limit.
        int64_t wait = kills.empty() ? 2 : std::clamp<int64_t>(kills.top().first - now, 0, 2);
        pump(static_cast<int32_t>(wait));
    }
    result.seconds = (mono_ms() - start) / 1000;
    // The churn can end, also by an interrupt, with a restart in flight. It is waited for, within
    // its own bound, so that the later phases know which monitor runs.
    if (start_run != nullptr) {
        while (!start_run->done()) {
            pump(20);
        }
        tool_run run = finish(start_run);
        start_run = nullptr;
        if (monitor_started(run, "restart at the end of the churn")) {
            mstate = monitor_up;
        }
    }
}

// Kills every client still alive and reaps them all (bounded).
void end_clients(int32_t limit_ms) {
    // kill_client only sends the signal and leaves live as it is, so iterating over it is allowed;
    // pump removes the entries as it reaps.
    for (const auto& [pid, index] : live) {
        kill_client(index);
    }
    int64_t deadline = mono_ms() + limit_ms;
    while (!live.empty() && mono_ms() < deadline) {
        pump(20);
    }
}

// The process list once it has settled: empty, or unchanged for 3 s (20 s at most).
void read_entries() {
    int64_t deadline = mono_ms() + 20000;
    std::string last;
    int64_t same_since = mono_ms();
    for (;;) {
        // Each round takes a fresh snapshot. One failed run ends the reading, with entries_read
        // false and the reason kept.
        tool_run run = run_tool({"ps", "--json"}, 30000);
        result.entries_read = run.status == 0;
        if (!result.entries_read) {
            result.entries_failure =
                "exited " + std::to_string(run.status) + ": " + one_line(run.err);
            return;
        }
        if (run.out != last) {
            last = run.out;
            same_since = mono_ms();
        }
        // An empty list cannot shrink further, so it needs no 3 s of quiet. Entries that remain
        // are accepted once the text has stayed the same that long, or at the deadline.
        if (run.out.empty() || mono_ms() - same_since >= 3000 || mono_ms() >= deadline ||
            interrupted) {
            break;
        }
        // Waits through pump instead of sleeping, so children are still reaped and an interrupt is
        // noticed.
        int64_t pause = mono_ms() + 300;
        while (mono_ms() < pause) {
            pump(20);
        }
    }
    result.entries.clear();
    size_t start = 0;
    // Parses the last snapshot only. Each line ends at its newline; text after the last newline
    // would not be read.
    for (size_t end; (end = last.find('\n', start)) != std::string::npos; start = end + 1) {
        json_object o;
        if (parse_json_line(last.substr(start, end - start), &o)) {
            auto it = o.find("alive");
            result.entries.push_back({static_cast<pid_t>(json_number(o, "pid")),
                                      json_text(o, "name"), json_number(o, "handle"),
                                      it != o.end() && it->second.b});
        }
    }
}

void measure_idle() {
    monitor_record* m = current_monitor();
    if (m == nullptr) {
        return;
    }
    // Runs after the clients are gone and the list has settled, so what is still open is what the
    // monitor keeps without clients.
    result.fd_end = proc_fd_count(m->pid);
    result.fd_end_pidfds = proc_fd_count_of(m->pid, "anon_inode:[pidfd]");
    // Each ACB in use keeps its wake event and its watcher's wait set until the stop, and the
    // table mutex is one more event: by design, not a leak.
    result.fd_end_acb_kept = proc_fd_count_of(m->pid, "anon_inode:[eventfd]") +
                             proc_fd_count_of(m->pid, "anon_inode:[eventpoll]");
    result.fd_end_kinds = proc_fd_kinds(m->pid);
    uint64_t before = 0, after = 0;
    if (!proc_cpu_ticks(m->pid, &before)) {
        return;
    }
    // pump goes on during the measurement, but no client is left to spawn or kill, so the ticks
    // used are the monitor's own idle work.
    int64_t until = mono_ms() + result.idle_seconds * 1000;
    while (mono_ms() < until && !interrupted) {
        pump(50);
    }
    // Checked again at the end: if the monitor died meanwhile, the difference would mean nothing,
    // and cpu_measured stays false.
    if (same_process(m->pid, m->start_ticks) && proc_cpu_ticks(m->pid, &after)) {
        result.cpu_measured = true;
        result.idle_ticks = after - before;
    }
}

void stop_monitor() {
    monitor_record* m = current_monitor();
    if (m == nullptr) {
        result.stop_output = "no monitor ran at the end";
        return;
    }
    // Must come before read_journal, so that the records of the stop are in the journal too. Its
    // exit status and output are kept for the verdict.
    tool_run run = run_tool({"stop"}, 90000);
    result.stopped = true;
    result.stop_status = run.status;
    result.stop_output = one_line(run.out + run.err);
    // From here current_monitor returns nullptr, but m still points to the record, as no monitor
    // is added any more.
    m->down_us = wall_us();
    // A monitor that did not stop is ended here, so that the journal stops growing.
    int64_t deadline = mono_ms() + 5000;
    while (same_process(m->pid, m->start_ticks) && mono_ms() < deadline) {
        pump(20);
    }
    if (same_process(m->pid, m->start_ticks)) {
        kill(m->pid, SIGKILL);
        result.stop_output += " (the monitor still ran: killed)";
    }
}

void read_journal() {
    // Lets the digest match resource names to clients. The pointer stays good because nothing is
    // spawned after the churn.
    result.journal.clients = &result.clients;
    // Lines are digested as they arrive, so a journal of any length is never held in memory as a
    // whole.
    tool_run run = run_tool({"journal", "--json"}, 300000, [](const std::string& line) {
        digest_journal_line(&result.journal, line);
    });
    result.journal_read = run.status == 0;
    if (!result.journal_read) {
        result.journal_failure = "exited " + std::to_string(run.status) + ": " + one_line(run.err);
    }
    tool_run log = run_tool({"log", "--json"}, 120000, [](const std::string& line) {
        digest_log_line(&result.journal, line);
    });
    struct stat s {};
    if (stat((node_dir + "/" + node_journal_file).c_str(), &s) == 0) {
        result.journal_bytes = static_cast<int64_t>(s.st_size);
    }
}

// Ends, by its own pid, every process the soak started that still runs, and reaps them.
void teardown() {
    // First everything known is killed, then all of it is reaped together. It relies on no phase
    // having finished, since it also runs after a failed set-up and from the terminate handler.
    for (const auto& [pid, index] : live) {
        kill_client(index);
    }
    for (const auto& t : tools) {
        if (!t->reaped) {
            kill(t->pid, SIGKILL);
        }
    }
    if (monitor_record* m = current_monitor()) {
        if (same_process(m->pid, m->start_ticks)) {
            kill(m->pid, SIGKILL);
        }
        m->down_us = wall_us();
    }
    for (const keeper_record& k : keepers) {
        if (same_process(k.pid, k.ticks)) {
            kill(k.pid, SIGKILL);
        }
    }
    // Whatever else came back to this subreaper: our children, so their pids are theirs.
    char path[64];
    // Lists the children of the main thread, orphans handed to the soak included. Where the kernel
    // does not offer the file, this step is skipped and the kills above have to do.
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
    if (FILE* f = std::fopen(path, "r")) {
        int pid = 0;
        while (std::fscanf(f, "%d", &pid) == 1) {
            kill(pid, SIGKILL);
        }
        std::fclose(f);
    }
    int64_t deadline = mono_ms() + 10000;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            // Clients are still reaped through reap_client, so their last reports and their end
            // are recorded before the verdict is printed.
            if (reap_client(pid, status) == nullptr) {
                if (tool_run* t = tool_of(pid)) {
                    tool_reaped(t, status);
                }
            }
            continue;
        }
        // ECHILD means that no child is left, running or zombie: the normal way out of the loop.
        if (pid < 0 && errno == ECHILD) {
            break;
        }
        if (mono_ms() >= deadline) {
            say("some processes did not end within 10 s");
            break;
        }
        usleep(5000);
    }
    // A last read of what the killed runs had written, before the list and their records go.
    for (const auto& t : tools) {
        pump_tool(t.get());
    }
    tools.clear();
    if (!opt.keep) {
        // The overload with an error code does not throw on a failed removal, which matters
        // because teardown can run inside the terminate handler.
        std::error_code ignored;
        std::filesystem::remove_all(base_dir, ignored);
    } else {
        say("the node is kept in %s", node_dir.c_str());
    }
}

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

} // namespace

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
