// The keeper that `qvxnode start` leaves with the monitor: it starts the monitor, watches it
// until its end, records the end, and starts it again as its policy says, within a limit. It
// answers a stop by signal (SIGTERM, SIGINT, SIGHUP; Windows: a console's or the service's stop)
// with the monitor's orderly stop, tells the service manager that runs it how the monitor goes
// (tools/service_manager.h), and journals its own end with its reason (KEEPER).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "node/client.h"
#include "node/directory.h"
#include "node/node.h"
#include "node/queue.h"
#include "node/records.h"
#include "node/segment.h"
#include "tools/host.h"
#include "tools/keeper.h"
#include "tools/launch.h"
#include "tools/service_manager.h"

namespace {

// The first word of a keeper's command line, after the program: no command of qvxnode.
constexpr const char* keeper_word = ":keeper";
constexpr const char* requester_name = "QVXNODE.QVXNODE";
constexpr int16_t start_code = 1;
constexpr int32_t poll_ms = 100;
// The longest that the watchdog's check waits for the monitor's answer: the keeper's loop (its
// signals, the monitor's end) waits meanwhile.
constexpr int32_t answer_limit_ms = 2000;

// The back-off: the delay before a restart doubles from the first to the last, and starts again
// from the first once a monitor has run for healthy_run_ms.
constexpr int32_t first_delay_ms = 100;
constexpr int32_t last_delay_ms = 3200;
constexpr int64_t healthy_run_ms = 10000;

// At most restart_burst restarts within restart_window_ms; the next failure ends the keeper.
constexpr int restart_burst = 5;
constexpr int64_t restart_window_ms = 30000;

// After a stop by signal: how long the monitor may take to end in order before it is ended by
// force, and how long its end may take to show after that.
constexpr int64_t stop_limit_ms = 10000;
constexpr int64_t kill_wait_ms = 5000;

// How the keeper goes with the monitor it runs now.
struct watch {
    node_segment* seg;
    launched_monitor monitor;
    node_message* start_slot = nullptr; // the start message, the keeper's own (or null)
    node_message* stop_slot = nullptr;  // the stop request after a signal (or null)
    bool first = false;                 // the first monitor of a start in the foreground
    bool ready = false;                 // the monitor was seen serving
    int stop_signal = 0;                // the signal that asked for the stop, once it came
    int64_t kill_at = 0;                // when the stop by signal ends the monitor by force
    bool killed = false;
    int64_t next_ping = 0; // the watchdog's next check
};

// The node's segment file is still there, of its size: else the node was removed (destroy) or
// broken, and no monitor can serve it.
bool node_usable(std::string* why) {
    char path[node_path_size];
    node_file(path, sizeof path, node_segment_file);
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::is_regular_file(status)) {
        *why = std::string(path) + " is gone";
        return false;
    }
    auto size = std::filesystem::file_size(path, error);
    if (error || size < node_segment_size) {
        *why = std::string(path) + " is shorter than a node's segment";
        return false;
    }
    return true;
}

[[noreturn]] void leave(watch& w, uint32_t why, int status) {
    if (w.start_slot != nullptr) {
        node_drop(w.seg, w.start_slot);
    }
    if (w.first) {
        node_release_start(w.seg);
    }
    node_keeper_leaving(w.seg, why);
    char line[120];
    std::snprintf(line, sizeof line, "keeper ended: %s", node_keeper_end_name(why));
    manager_stopping(line);
    std::fflush(nullptr);
    manager_stopped(status);
    std::_Exit(status);
}

// The stop by signal: no new registrations, the keeper restarts none, the stop request on the
// monitor's queue; the monitor is ended by force if it has not ended by w.kill_at.
void begin_stop(watch& w, int signal) {
    w.stop_signal = signal;
    w.kill_at = node_now_ms() + stop_limit_ms;
    node_ask_stop(w.seg);
    node_lock(w.seg);
    const node_process& m = w.monitor.process;
    if (w.seg->header.monitor_pid == m.pid && w.seg->header.monitor_start == m.start) {
        node_set_monitor(w.seg, monitor_stopping, m);
    }
    node_unlock(w.seg);
    char line[120];
    std::snprintf(line, sizeof line, "stopping the monitor (pid %d) on signal %d",
                  static_cast<int>(m.pid), signal);
    manager_stopping(line);
    node_journal("SIGNAL", {{"monitor", m.pid}, {"keeper", node_own_pid()}, {"signal", signal}});
    if (node_send(w.seg, qvx_request_stop, requester_name, "STOP", &w.stop_slot) != node_ok) {
        w.kill_at = node_now_ms(); // no room for the request: only force is left
    }
}

// The monitor serves: it is attached, acknowledged its start, and answers on the command block
// (a deregistration of no handle, which it answers without a change). A monitor that is held
// still or hangs does not answer within the limit.
bool monitor_answers(const watch& w, int32_t limit_ms) {
    node_monitor_record now = node_read_monitor(w.seg);
    if (now.state != monitor_serving || now.pid != w.monitor.process.pid ||
        now.start != w.monitor.process.start) {
        return false;
    }
    client_set_patience(limit_ms < answer_limit_ms ? limit_ms : answer_limit_ms);
    int32_t argument = static_cast<int32_t>(qvx_no_monitor_handle);
    return client_command(qvx_command_deregister, &argument) == node_ok;
}

void look_at_readiness(watch& w) {
    if (w.ready || w.stop_signal != 0) {
        return;
    }
    node_monitor_record now = node_read_monitor(w.seg);
    bool serving = now.state == monitor_serving && now.pid == w.monitor.process.pid &&
                   now.start == w.monitor.process.start;
    if (!serving) {
        return;
    }
    w.ready = true;
    if (w.first) {
        node_release_start(w.seg);
        w.first = false;
    }
    char line[120];
    std::snprintf(line, sizeof line, "serving: monitor pid %d, %u restarts",
                  static_cast<int>(now.pid), static_cast<unsigned>(now.restarts));
    manager_ready(line);
}

void look_at_watchdog(watch& w) {
    int32_t interval = manager_watchdog_interval_ms();
    if (interval == 0 || !w.ready || w.stop_signal != 0 || node_now_ms() < w.next_ping) {
        return;
    }
    // A check, not a timer: no answer, no ping, and the watchdog ends the keeper in time.
    if (monitor_answers(w, interval)) {
        manager_watchdog();
    }
    w.next_ping = node_now_ms() + interval;
}

// Watches the monitor until its end: signals, readiness, the watchdog, the time-out of a stop.
void watch_monitor(watch& w, int32_t* kind, int32_t* value) {
    for (;;) {
        uint32_t seen = node_monitor_seq(w.seg);
        if (launch_wait_monitor(w.monitor, 0, kind, value)) {
            return;
        }
        int signal = launch_stop_signal();
        if (signal != 0 && w.stop_signal == 0) {
            begin_stop(w, signal);
        }
        if (w.stop_signal != 0 && !w.killed && node_now_ms() >= w.kill_at) {
            process_kill(w.monitor.process.pid, w.monitor.process.start);
            w.killed = true;
            w.kill_at = node_now_ms() + kill_wait_ms;
        } else if (w.killed && node_now_ms() >= w.kill_at) {
            // Its end still does not show: its state is no longer known.
            std::fprintf(stderr, "qvxnode: keeper: the monitor (pid %d) has not ended after %s\n",
                         static_cast<int>(w.monitor.process.pid), launch_kill_name);
            leave(w, keeper_end_stopped, 1);
        }
        look_at_readiness(w);
        look_at_watchdog(w);
        node_wait_monitor(w.seg, seen, poll_ms);
    }
}

// An end on purpose as service managers count it: the signals that ask a process to end.
bool ended_on_purpose(int32_t kind, int32_t value) {
    return kind == end_signalled && launch_is_stop_signal(value);
}

// Restart limit: the times of the last restarts.
struct restart_history {
    std::array<int64_t, restart_burst> at{};
    int count = 0;

    bool full(int64_t now) const {
        return count >= restart_burst && now - at[count % restart_burst] < restart_window_ms;
    }
    void add(int64_t now) {
        at[count % restart_burst] = now;
        ++count;
    }
};

} // namespace

std::vector<std::string> keeper_words(const char* monitor_path, uint32_t policy) {
    return {"qvxnode",        keeper_word,
            node_directory(), node_restart_policy_name(policy),
            monitor_path,     std::to_string(launch_monitor_cpu())};
}

void launch_keeper_entry(int argc, char** argv) {
    if (argc != 6 || std::strcmp(argv[1], keeper_word) != 0) {
        return;
    }
    launch_set_monitor_cpu(static_cast<int>(std::strtol(argv[5], nullptr, 10)));
    uint32_t policy = restart_never;
    while (policy <= restart_always &&
           std::strcmp(node_restart_policy_name(policy), argv[3]) != 0) {
        ++policy;
    }
    host_set_environment("QVX_NODE_DIR", argv[2]);
    node_segment* seg = node_attach(false);
    if (seg == nullptr || policy > restart_always) {
        std::fprintf(stderr, "qvxnode: keeper: cannot attach the node %s: %s\n", argv[2],
                     seg == nullptr ? node_failure() : "no restart policy of this build");
        std::exit(1);
    }
    keeper_main(seg, argv[4], policy, nullptr);
}

void keeper_main(node_segment* seg, const char* monitor_path, uint32_t policy,
                 node_message* first_slot) {
    launch_keeper_signals();
    node_process self = node_self();
    node_message* slot = first_slot; // the start message: qvxnode's, or the keeper's own
    bool first = first_slot != nullptr;
    int32_t attempt = 0;
    int32_t delay = first_delay_ms;
    restart_history history;
    for (;;) {
        int64_t launched_at = node_now_ms();
        watch w{seg, {}};
        w.start_slot = slot;
        w.first = first;
        std::string why;
        bool started = launch_monitor(monitor_path, &w.monitor, &why);
        node_keeper_launched(seg, self, started ? w.monitor.process : node_process{-1, 0});
        if (!started) {
            std::fprintf(stderr, "qvxnode: keeper: cannot run %s: %s\n", monitor_path, why.c_str());
            leave(w, keeper_end_cannot_run, 1);
        }
        char line[160];
        std::snprintf(line, sizeof line, "starting the monitor (pid %d)",
                      static_cast<int>(w.monitor.process.pid));
        manager_status(line);
        int32_t kind = end_exited;
        int32_t value = 0;
        watch_monitor(w, &kind, &value);
        if (w.first) {
            node_release_start(seg); // the first start is over, served or not
            w.first = false;
            first = false;
        }
        if (w.start_slot != nullptr) {
            node_drop(seg, w.start_slot); // answered, or never taken
            w.start_slot = nullptr;
            slot = nullptr;
        }
        if (w.stop_slot != nullptr) {
            node_drop(seg, w.stop_slot);
            w.stop_slot = nullptr;
        }
        // Still attached at its end: it ended without its orderly stop, whatever its status.
        bool unpurged = node_keeper_ended(seg, w.monitor.process.pid, kind, value);
        bool asked = w.stop_signal != 0 || node_read_monitor(seg).stop_asked != 0;
        bool clean = kind == end_exited && value == 0 && !unpurged;
        bool on_purpose = ended_on_purpose(kind, value);
        // Another monitor serves the node: it refused this one, and starting it again would not
        // help.
        bool refused = kind == end_exited && value == node_rc_monitor_running;
        bool failed = !clean && !on_purpose && !refused;
        if (w.stop_signal != 0) {
            leave(w, keeper_end_stopped, clean || (!w.killed && !failed) ? 0 : 1);
        }
        bool restart = !asked && !refused &&
                       (policy == restart_always || (policy == restart_on_failure && failed));
        if (!restart) {
            leave(w, asked ? keeper_end_stopped : keeper_end_done, failed && !asked ? 1 : 0);
        }
        if (!node_usable(&why)) {
            std::fprintf(stderr, "qvxnode: keeper: the node can no longer be used: %s\n",
                         why.c_str());
            leave(w, keeper_end_node_gone, 1);
        }
        int64_t now = node_now_ms();
        if (history.full(now)) {
            std::fprintf(stderr,
                         "qvxnode: keeper: %d restarts within %d s: starting no monitor again\n",
                         restart_burst, static_cast<int>(restart_window_ms / 1000));
            leave(w, keeper_end_limit, 1);
        }
        history.add(now);
        if (now - launched_at >= healthy_run_ms) {
            attempt = 0;
            delay = first_delay_ms;
        }
        ++attempt;
        node_keeper_restarting(seg, w.monitor.process.pid, attempt, delay);
        std::snprintf(line, sizeof line, "restarting the monitor in %d ms (attempt %d)",
                      static_cast<int>(delay), static_cast<int>(attempt));
        manager_status(line);
        int64_t until = node_now_ms() + delay;
        while (node_now_ms() < until && launch_stop_signal() == 0 &&
               node_read_monitor(seg).stop_asked == 0) {
            node_wait_monitor(seg, node_monitor_seq(seg), node_ms_left(until));
        }
        if (launch_stop_signal() != 0 || node_read_monitor(seg).stop_asked != 0) {
            leave(w, keeper_end_stopped, 0);
        }
        if (node_send(seg, start_code, requester_name, "RESTART", &slot) != node_ok) {
            std::fprintf(
                stderr, "qvxnode: keeper: the monitor's queue has no room for the start message\n");
            leave(w, keeper_end_done, 1);
        }
        first = false;
        delay = delay * 2 > last_delay_ms ? last_delay_ms : delay * 2;
    }
}
