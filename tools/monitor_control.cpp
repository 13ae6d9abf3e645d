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
#include "tools/host.h"
#include "tools/keeper.h"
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
// The least time that stop waits for the acknowledgement of its request.
constexpr int32_t answer_floor_ms = 5000;
// The least time that a monitor that acknowledged the stop request has to end.
constexpr int32_t orderly_floor_ms = 2000;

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

// The time-out in words: "10 s", "1.5 s".
std::string seconds_text(int32_t milliseconds) {
    char text[32];
    if (milliseconds % 1000 == 0) {
        std::snprintf(text, sizeof text, "%d s", static_cast<int>(milliseconds / 1000));
    } else {
        std::snprintf(text, sizeof text, "%.3g s", milliseconds / 1000.0);
    }
    return text;
}

// A start that found a monitor of the node running already: done, as systemctl's start is, with
// a word of what differs from what this start asked for.
[[noreturn]] void already_running(const node_monitor_record& now, uint32_t policy, int32_t pid,
                                  const char* how, const char* monitor_path) {
    std::printf("%d\n", static_cast<int>(pid));
    std::fprintf(stderr, "qvxnode: start: %s", how);
    if (now.keeper_pid != 0 && now.restart_policy != policy) {
        std::fprintf(stderr, "; it runs with --restart %s, not --restart %s as asked",
                     node_restart_policy_name(now.restart_policy),
                     node_restart_policy_name(policy));
    }
    // The keeper's command line ends in the monitor program it runs and the monitor's CPU.
    std::string keeper_line = now.keeper_pid != 0 ? host_process_command(now.keeper_pid) : "";
    std::string asked = std::string(" ") + monitor_path + " ";
    bool same_program = keeper_line.find(asked) != std::string::npos;
    // (Windows shows only another process's program, not its command line.)
    if (keeper_line.find(" :keeper ") != std::string::npos && !same_program) {
        std::fprintf(stderr, "; its keeper runs another monitor program (%s), not %s",
                     keeper_line.c_str(), monitor_path);
    }
    std::fprintf(stderr, "\n");
    std::fflush(nullptr);
    std::exit(exit_done);
}

} // namespace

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
void claim_start(node_segment* seg, uint32_t policy, bool foreground, const char* monitor_path) {
    const char* command = "start";
    int64_t deadline = node_now_ms() + answer_limit_ms;
    for (;;) {
        uint32_t seen = node_monitor_seq(seg);
        node_monitor_record now{};
        switch (node_claim_start(seg, policy, &now)) {
        case start_claimed:
            return;
        case start_monitor_runs: {
            char how[120];
            std::snprintf(how, sizeof how, "a monitor serves this node already (pid %d)",
                          static_cast<int>(now.pid));
            if (foreground) {
                fail(command, "%s: a keeper in the foreground cannot take it over", how);
            }
            already_running(now, policy, now.pid, how, monitor_path);
        }
        case start_keeper_runs: {
            char how[160];
            std::snprintf(how, sizeof how,
                          "a monitor runs on this node already: its keeper (pid %d) starts it "
                          "again (qvxnode stop ends it)",
                          static_cast<int>(now.keeper_pid));
            if (foreground) {
                fail(command, "%s: a keeper in the foreground cannot take it over", how);
            }
            already_running(now, policy, now.launched_pid, how, monitor_path);
        }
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

bool parse_timeout_ms(const char* text, int32_t* milliseconds) {
    constexpr int64_t most_ms = 24LL * 3600 * 1000;
    int64_t whole = 0;
    int64_t fraction = 0; // in milliseconds
    const char* c = text;
    if (*c < '0' || *c > '9') {
        return false;
    }
    for (; *c >= '0' && *c <= '9'; ++c) {
        whole = whole * 10 + (*c - '0');
        if (whole > most_ms) {
            return false;
        }
    }
    if (*c == '.') {
        ++c;
        if (*c < '0' || *c > '9') {
            return false;
        }
        for (int64_t scale = 100; *c >= '0' && *c <= '9'; ++c, scale /= 10) {
            fraction += (*c - '0') * scale; // digits past the millisecond count for nothing
        }
    }
    int64_t total = 0;
    if (std::strcmp(c, "ms") == 0 && fraction == 0) {
        total = whole;
    } else if (*c == '\0' || std::strcmp(c, "s") == 0) {
        total = whole * 1000 + fraction;
    } else {
        return false;
    }
    if (total > most_ms) {
        return false;
    }
    *milliseconds = static_cast<int32_t>(total);
    return true;
}

const char* default_monitor_path() {
    static std::string found;
    if (host_beside_self("qvxhlm01", &found)) {
        return found.c_str();
    }
    found = launch_monitor_on_path();
    return found.empty() ? nullptr : found.c_str();
}

int start_monitor(const char* monitor_path, uint32_t restart_policy, bool foreground) {
    const char* command = "start";
    node_segment* seg = attach_or_fail(command);
    node_keeper_check(seg);
    std::string cannot;
    if (!launch_may_run(monitor_path, &cannot)) {
        fail(command, "cannot run the monitor %s: %s", monitor_path, cannot.c_str());
    }
    claim_start(seg, restart_policy, foreground, monitor_path);
    node_message* slot = nullptr;
    if (node_send(seg, start_code, requester_name, "START", &slot) != node_ok) {
        give_up_start(seg, nullptr, "the monitor's queue has no room for the start message");
    }
    if (foreground) {
        std::fflush(nullptr);
        keeper_main(seg, monitor_path, restart_policy, slot);
    }
    node_process keeper_process{0, 0};
    if (!launch_keeper(monitor_path, restart_policy, &keeper_process, &cannot)) {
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

int stop_monitor(int32_t timeout_ms) {
    const char* command = "stop";
    node_segment* seg = attach_or_fail(command);
    node_keeper_check(seg);
    node_process monitor{0, 0};
    uint32_t state = node_monitor(seg, &monitor.pid, &monitor.start);
    if (state == monitor_none) {
        node_monitor_record now = node_read_monitor(seg);
        node_process keeper{now.keeper_pid, now.keeper_start};
        if (keeper.pid == 0 || now.restart_policy == restart_never || !process_alive(keeper)) {
            // As systemctl's stop of a unit that is not active: nothing to do is done.
            std::printf("no monitor runs on this node\n");
            return exit_done;
        }
        // A keeper waits to start the monitor again: it gives up on the stop request.
        node_ask_stop(seg);
        int64_t deadline = node_now_ms() + timeout_ms + kill_wait_ms;
        while (process_alive(keeper) && node_read_monitor(seg).keeper_pid == keeper.pid) {
            if (node_now_ms() >= deadline) {
                fail(command, "the keeper (pid %d) has not ended within %s",
                     static_cast<int>(keeper.pid), seconds_text(timeout_ms).c_str());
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
    // The time-out counts from the acknowledgement: the wait for it has a bound of its own, so
    // that a monitor that ends in order is never ended by force, whatever the time-out.
    int64_t answer_deadline =
        node_now_ms() + (timeout_ms > answer_floor_ms ? timeout_ms : answer_floor_ms);
    bool answered = false;
    while (!(answered = node_wait_answer(seg, slot, poll_ms)) && process_alive(monitor) &&
           node_now_ms() < answer_deadline && !node_hold_known_too_long(seg)) {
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
    // A monitor that acknowledged is ending in order: it gets at least orderly_floor_ms for its
    // own stop and purge, so that even --timeout 0 ends by force only one that does not end.
    int64_t deadline =
        answered ? node_now_ms() + (timeout_ms > orderly_floor_ms ? timeout_ms : orderly_floor_ms)
                 : node_now_ms();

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
            bool in_order = end.kind == end_exited && end.value == 0;
            // A kill that came as the monitor was ending in order did not end it.
            if (killed && !in_order) {
                fail(command, "the monitor (pid %d) did not stop within %s%s: ended it with %s",
                     static_cast<int>(monitor.pid), seconds_text(timeout_ms).c_str(),
                     held ? " (it was stopped: state T)" : "", launch_kill_name);
            }
            return in_order ? exit_done : exit_failure;
        }
        node_process keeper{now.keeper_pid, now.keeper_start};
        bool launched = now.launched_pid == monitor.pid && now.launched_start == monitor.start;
        bool kept = launched && process_alive(keeper);
        if (!process_alive(monitor) && !kept) {
            // The record above was read before these looks: the keeper may have recorded the
            // monitor's end and ended since. Whatever it recorded before its end is there now.
            if (last_end(node_read_monitor(seg)).pid == monitor.pid) {
                continue;
            }
            const char* unknown = "qvxnode start did not start it";
            char keeper_gone[120];
            if (launched) {
                int32_t gone = now.keeper_pid != 0 ? now.keeper_pid : now.keeper_end_pid;
                std::snprintf(keeper_gone, sizeof keeper_gone,
                              "its keeper (pid %d) ended before it (journal: KEEPER)",
                              static_cast<int>(gone));
                unknown = keeper_gone;
            }
            fail(command, "the monitor (pid %d) ended%s%s; its exit status is unknown, since %s",
                 static_cast<int>(monitor.pid), killed ? " by " : "",
                 killed ? launch_kill_name : "", unknown);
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
