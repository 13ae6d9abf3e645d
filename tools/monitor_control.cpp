// qvxnode start and stop: launching the monitor with a keeper that stays with it, records how it
// ended and, with a restart policy, starts it again; and stopping it with a stop request, then
// by force after a time-out. The tool's own process waits for the acknowledgements; the keeper
// is a process of its own (tools/launch.h), so the tool can return while the monitor runs on.
// Every process here is named by its pid and its start time (node/process.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "node/node.h"
#include "node/queue.h"
#include "tools/hold_words.h"
#include "tools/launch.h"
#include "tools/qvxnode.h"

namespace {

// The requester and second names of the messages that qvxnode puts on the monitor's queue.
constexpr const char* requester_name = "QVXNODE.QVXNODE";
constexpr int16_t start_code = 1; // the start message: the first message, whatever its code
constexpr int16_t stop_code = qvx_request_stop;
constexpr int32_t answer_limit_ms = 60000;
constexpr int32_t poll_ms = 100;
// After SIGKILL: how long the end of the monitor may take to show.
constexpr int32_t kill_wait_ms = 5000;

// The keeper's back-off: the delay before a restart doubles from the first to the last, and
// starts again from the first once a monitor has run for healthy_run_ms.
constexpr int32_t first_delay_ms = 100;
constexpr int32_t last_delay_ms = 3200;
constexpr int64_t healthy_run_ms = 10000;

struct end_record {
    int32_t pid;
    int32_t kind;
    int32_t value;
};

end_record last_end(const node_monitor_record& r) {
    return {r.ended_pid, r.ended_kind, r.ended_value};
}

void describe_end(const end_record& end, char* out, unsigned size) {
    if (end.kind == end_signalled) {
        std::snprintf(out, size, "killed by signal %d", static_cast<int>(end.value));
    } else {
        std::snprintf(out, size, "exit status %d", static_cast<int>(end.value));
    }
}

// Sleeps milliseconds, or less when `qvxnode stop` asks for the end. True when it asked.
bool stop_asked_within(node_segment* seg, int32_t milliseconds) {
    int64_t deadline = node_now_ms() + milliseconds;
    for (;;) {
        uint32_t seen = node_monitor_seq(seg);
        if (node_read_monitor(seg).stop_asked != 0) {
            return true;
        }
        int32_t left = node_ms_left(deadline);
        if (left == 0) {
            return false;
        }
        node_wait_monitor(seg, seen, left);
    }
}

} // namespace

// The keeper: starts the monitor, waits for its end, records it; with the policy on-failure it
// starts a monitor that ended by a signal or with a non-zero status again, after a back-off, and
// puts a start message on the queue for it.
void keeper_main(node_segment* seg, const char* monitor_path, uint32_t policy) {
    node_process self = node_self();
    node_message* slot = nullptr; // the start message of a restart, the keeper's own
    int32_t attempt = 0;
    int32_t delay = first_delay_ms;
    for (;;) {
        int64_t launched_at = node_now_ms();
        launched_monitor monitor;
        std::string why;
        bool started = launch_monitor(monitor_path, &monitor, &why);
        if (!started) {
            std::fprintf(stderr, "qvxnode: start: cannot run %s: %s\n", monitor_path, why.c_str());
            std::fflush(stderr);
        }
        node_keeper_launched(seg, self, started ? monitor.process : node_process{-1, 0});
        if (!started) {
            if (slot != nullptr) {
                node_drop(seg, slot);
            }
            node_keeper_leaving(seg);
            std::_Exit(1);
        }
        end_record end{monitor.process.pid, end_exited, 0};
        launch_wait_monitor(monitor, &end.kind, &end.value);
        if (slot != nullptr) {
            node_drop(seg, slot); // answered, or never taken
            slot = nullptr;
        }
        // Not after a stop, nor when another monitor serves the node (it refused this one).
        bool failed = end.kind == end_signalled || end.value != 0;
        bool restart = policy == restart_on_failure && failed &&
                       node_read_monitor(seg).stop_asked == 0 &&
                       !(end.kind == end_exited && end.value == node_rc_monitor_running);
        node_keeper_ended(seg, end.pid, end.kind, end.value, restart);
        if (!restart) {
            std::_Exit(0);
        }
        if (node_now_ms() - launched_at >= healthy_run_ms) {
            attempt = 0;
            delay = first_delay_ms;
        }
        ++attempt;
        node_keeper_restarting(seg, end.pid, attempt, delay);
        if (stop_asked_within(seg, delay) ||
            node_send(seg, start_code, requester_name, "RESTART", &slot) != node_ok) {
            node_keeper_leaving(seg);
            std::_Exit(0);
        }
        delay = delay * 2 > last_delay_ms ? last_delay_ms : delay * 2;
    }
}

namespace {

// A start that failed: the keeper starts no monitor again, the message and the claim go.
[[noreturn]] void give_up_start(node_segment* seg, node_message* slot, const char* why) {
    node_ask_stop(seg);
    if (slot != nullptr) {
        node_drop(seg, slot);
    }
    node_release_start(seg);
    fail("start", "%s", why);
}

// Claims the start of the node's monitor: one `qvxnode start` at a time; the others wait for it
// and then find the monitor it started.
void claim_start(node_segment* seg, uint32_t policy) {
    const char* command = "start";
    int64_t deadline = node_now_ms() + answer_limit_ms;
    for (;;) {
        uint32_t seen = node_monitor_seq(seg);
        node_monitor_record now{};
        switch (node_claim_start(seg, policy, &now)) {
        case start_claimed:
            return;
        case start_monitor_runs:
            fail(command, "a monitor runs on this node already (pid %d)",
                 static_cast<int>(now.pid));
        case start_keeper_runs:
            fail(command,
                 "a monitor runs on this node already: its keeper (pid %d) starts it again "
                 "(qvxnode stop ends it)",
                 static_cast<int>(now.keeper_pid));
        case start_other_starting:
            if (node_now_ms() >= deadline) {
                fail(command, "another qvxnode start (pid %d) has been starting a monitor for %d s",
                     static_cast<int>(now.starter_pid), answer_limit_ms / 1000);
            }
            node_wait_monitor(seg, seen, poll_ms);
            break;
        }
    }
}

} // namespace

const char* default_monitor_path() {
    static std::string found;
#ifdef QVX_BUILD_MONITOR
    std::string why;
    if (launch_may_run(QVX_BUILD_MONITOR, &why)) {
        return QVX_BUILD_MONITOR;
    }
#endif
    found = launch_monitor_on_path();
    return found.empty() ? nullptr : found.c_str();
}

int start_monitor(const char* monitor_path, uint32_t restart_policy) {
    const char* command = "start";
    node_segment* seg = attach_or_fail(command);
    std::string cannot;
    if (!launch_may_run(monitor_path, &cannot)) {
        fail(command, "cannot run the monitor %s: %s", monitor_path, cannot.c_str());
    }
    claim_start(seg, restart_policy);
    node_message* slot = nullptr;
    if (node_send(seg, start_code, requester_name, "START", &slot) != node_ok) {
        give_up_start(seg, nullptr, "the monitor's queue has no room for the start message");
    }
    node_process keeper_process{0, 0};
    if (!launch_keeper(seg, monitor_path, restart_policy, &keeper_process, &cannot)) {
        give_up_start(seg, slot, cannot.c_str());
    }
    char why[300];

    int64_t deadline = node_now_ms() + answer_limit_ms;
    while (!node_wait_answer(seg, slot, poll_ms)) {
        node_monitor_record now = node_read_monitor(seg);
        int32_t launched = now.launched_pid;
        bool ended =
            launched < 0 || (launched > 0 && (now.ended_pid == launched ||
                                              !process_alive({launched, now.launched_start})));
        if (ended) {
            char how[64] = "not started";
            end_record end = last_end(now);
            if (launched > 0 && end.pid == launched) {
                describe_end(end, how, sizeof how);
            } else if (launched > 0) {
                std::snprintf(how, sizeof how, "ended");
            }
            std::snprintf(why, sizeof why,
                          "the monitor ended before it acknowledged the start: %s (see %s/%s)", how,
                          node_directory(), node_monitor_output_file);
            give_up_start(seg, slot, why);
        }
        if (launched == 0 && !process_alive(keeper_process)) {
            std::snprintf(why, sizeof why,
                          "the monitor's keeper (pid %d) ended before it started one",
                          static_cast<int>(keeper_process.pid));
            give_up_start(seg, slot, why);
        }
        if (node_now_ms() >= deadline) {
            std::snprintf(why, sizeof why,
                          "the monitor (pid %d) did not acknowledge the start within %d s",
                          static_cast<int>(launched), answer_limit_ms / 1000);
            give_up_start(seg, slot, why);
        }
    }
    bool acknowledged = slot->acknowledged != 0;
    int32_t rc = slot->return_code;
    // The monitor that took the start message and acknowledged it is the one that serves.
    int32_t serving = slot->taker;
    if (!acknowledged) {
        give_up_start(seg, slot, "the monitor released the start message unacknowledged");
    }
    if (rc != 0) {
        std::snprintf(why, sizeof why, "the monitor acknowledged the start with return code %d",
                      static_cast<int>(rc));
        give_up_start(seg, slot, why);
    }
    node_drop(seg, slot);
    node_release_start(seg);
    std::printf("%d\n", static_cast<int>(serving));
    return exit_done;
}

int stop_monitor(int32_t timeout_seconds) {
    const char* command = "stop";
    node_segment* seg = attach_or_fail(command);
    int64_t deadline = node_now_ms() + static_cast<int64_t>(timeout_seconds) * 1000;
    node_process monitor{0, 0};
    uint32_t state = node_monitor(seg, &monitor.pid, &monitor.start);
    if (state == monitor_none) {
        node_monitor_record now = node_read_monitor(seg);
        node_process keeper{now.keeper_pid, now.keeper_start};
        if (keeper.pid == 0 || now.restart_policy != restart_on_failure || !process_alive(keeper)) {
            fail(command, "no monitor runs on this node");
        }
        // A keeper waits to start the monitor again: it gives up on the stop request.
        node_ask_stop(seg);
        while (process_alive(keeper) && node_read_monitor(seg).keeper_pid == keeper.pid) {
            if (node_now_ms() >= deadline) {
                fail(command, "the keeper (pid %d) has not ended within %d s",
                     static_cast<int>(keeper.pid), static_cast<int>(timeout_seconds));
            }
            node_wait_monitor(seg, node_monitor_seq(seg), poll_ms);
        }
        std::printf("no monitor ran; its keeper (pid %d) starts none again\n",
                    static_cast<int>(keeper.pid));
        return exit_done;
    }
    // The monitor's stop takes the NIB segment's semaphore without limit: while a hold that
    // never ends keeps it, no stop can be orderly, and a kill would leave the same hold to the
    // next monitor.
    node_hold_view hold = node_hold_read(seg);
    if (hold.too_long) {
        fail(command, "the monitor cannot stop in order: %s", nib_hold_text(hold).c_str());
    }
    // No registration from here on: a client that comes now waits and is adopted next time.
    // The keeper starts no monitor again after this stop, however the monitor ends.
    node_ask_stop(seg);
    node_lock(seg);
    uint32_t before = seg->header.monitor_state;
    if (seg->header.monitor_pid == monitor.pid) {
        node_set_monitor(seg, monitor_stopping, monitor);
    }
    node_unlock(seg);
    auto give_up = [&](const char* why) {
        node_lock(seg);
        if (seg->header.monitor_pid == monitor.pid &&
            seg->header.monitor_state == monitor_stopping && process_alive(monitor)) {
            node_set_monitor(seg, before, monitor);
        }
        node_unlock(seg);
        fail(command, "%s", why);
    };

    node_message* slot = nullptr;
    if (node_send(seg, stop_code, requester_name, "STOP", &slot) != node_ok) {
        give_up("the monitor's queue has no room for the stop request");
    }
    bool answered = false;
    while (!(answered = node_wait_answer(seg, slot, poll_ms)) && process_alive(monitor) &&
           node_now_ms() < deadline && !node_hold_known_too_long(seg)) {
    }
    if (!answered && node_hold_known_too_long(seg)) {
        fail(command,
             "the monitor (pid %d) has the stop request and waits: %s; it stops once "
             "that is released",
             static_cast<int>(monitor.pid), nib_hold_text(node_hold_read(seg)).c_str());
    }
    bool acknowledged = answered && slot->acknowledged != 0;
    node_drop(seg, slot);
    if (answered && !acknowledged) {
        give_up("the monitor released the stop request unacknowledged");
    }

    // Its end: the keeper records it; without a keeper only its disappearance can be seen.
    bool killed = false;
    bool held = false;
    for (;;) {
        uint32_t seen = node_monitor_seq(seg);
        node_monitor_record now = node_read_monitor(seg);
        end_record end = last_end(now);
        if (end.pid == monitor.pid) {
            char how[64];
            describe_end(end, how, sizeof how);
            std::printf("%s\n", how);
            if (killed) {
                fail(command, "the monitor (pid %d) did not stop within %d s%s: ended it with %s",
                     static_cast<int>(monitor.pid), static_cast<int>(timeout_seconds),
                     held ? " (it was stopped: state T)" : "", launch_kill_name);
            }
            return end.kind == end_exited && end.value == 0 ? exit_done : exit_failure;
        }
        bool kept = now.launched_pid == monitor.pid && now.launched_start == monitor.start &&
                    process_alive({now.keeper_pid, now.keeper_start});
        if (!process_alive(monitor) && !kept) {
            fail(command,
                 "the monitor (pid %d) ended%s%s; its exit status is unknown, since "
                 "qvxnode start did not start it",
                 static_cast<int>(monitor.pid), killed ? " by " : "",
                 killed ? launch_kill_name : "");
        }
        if (node_now_ms() >= deadline) {
            if (killed) {
                fail(command, "the monitor (pid %d) has not ended after %s",
                     static_cast<int>(monitor.pid), launch_kill_name);
            }
            // As service managers do: a monitor that does not stop in time is ended by force.
            held = process_state(monitor.pid, monitor.start) == process_stopped;
            process_kill(monitor.pid, monitor.start);
            killed = true;
            deadline = node_now_ms() + kill_wait_ms;
        }
        node_wait_monitor(seg, seen, poll_ms);
    }
}
