// qvxnode start and stop: launching the monitor with a keeper that stays with it and records
// how it ended, and stopping it with a stop request. The tool's own process waits for the
// acknowledgements; the keeper is a process of its own (double fork), so the tool can return
// while the monitor runs on.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node/node.h"
#include "node/queue.h"
#include "tools/qvxnode.h"

namespace {

// The requester and second names of the messages that qvxnode puts on the monitor's queue.
constexpr const char* requester_name = "QVXNODE.QVXNODE";
constexpr int16_t start_code = 1; // the start message: the first message, whatever its code
constexpr int16_t stop_code = qvx_request_stop;
constexpr int32_t answer_limit_ms = 60000;
constexpr int32_t poll_ms = 100;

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

// Standard input from /dev/null, standard output and error to the node's monitor.out, nothing
// else open: the keeper and the monitor hold no pipe of whoever ran qvxnode.
void detach_stdio() {
    char path[PATH_MAX];
    node_file(path, sizeof path, node_monitor_output_file);
    int in = open("/dev/null", O_RDONLY);
    int out = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) {
        dup2(in, 0);
    }
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    close_range(3, ~0u, 0);
}

// The keeper: starts the monitor, waits for its end, records it. Never returns.
[[noreturn]] void keeper(node_segment* seg, const char* monitor_path) {
    setsid();
    detach_stdio();
    pid_t monitor = fork();
    if (monitor == 0) {
        char* argv[] = {const_cast<char*>("qvxhlm01"), nullptr};
        execv(monitor_path, argv);
        std::fprintf(stderr, "qvxnode: start: cannot run %s: %s\n", monitor_path,
                     std::strerror(errno));
        _exit(127);
    }
    node_keeper_launched(seg, static_cast<int32_t>(getpid()),
                         monitor > 0 ? static_cast<int32_t>(monitor) : -1);
    if (monitor < 0) {
        _exit(1);
    }
    int status = 0;
    while (waitpid(monitor, &status, 0) < 0 && errno == EINTR) {
    }
    end_record end{static_cast<int32_t>(monitor), end_exited, 0};
    if (WIFSIGNALED(status)) {
        end.kind = end_signalled;
        end.value = WTERMSIG(status);
    } else {
        end.value = WEXITSTATUS(status);
    }
    node_keeper_ended(seg, end.pid, end.kind, end.value);
    _exit(0);
}

} // namespace

const char* default_monitor_path() {
    static char found[PATH_MAX];
#ifdef QVX_BUILD_MONITOR
    if (access(QVX_BUILD_MONITOR, X_OK) == 0) {
        return QVX_BUILD_MONITOR;
    }
#endif
    const char* path = std::getenv("PATH");
    while (path != nullptr && *path != '\0') {
        const char* end = std::strchr(path, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path);
        int n = std::snprintf(found, sizeof found, "%.*s/qvxhlm01", static_cast<int>(length), path);
        if (length > 0 && n > 0 && static_cast<size_t>(n) < sizeof found &&
            access(found, X_OK) == 0) {
            return found;
        }
        path = end != nullptr ? end + 1 : nullptr;
    }
    return nullptr;
}

int start_monitor(const char* monitor_path) {
    const char* command = "start";
    node_segment* seg = attach_or_fail(command);
    int32_t running = 0;
    if (node_monitor(seg, &running) != monitor_none) {
        fail(command, "a monitor runs on this node already (pid %d)", static_cast<int>(running));
    }
    if (access(monitor_path, X_OK) != 0) {
        fail(command, "cannot run the monitor %s: %s", monitor_path, std::strerror(errno));
    }
    node_message* slot = nullptr;
    if (node_send(seg, start_code, requester_name, "START", &slot) != node_ok) {
        fail(command, "the monitor's queue has no room for the start message");
    }
    node_keeper_starting(seg);
    std::fflush(nullptr);
    pid_t keeper_pid = fork();
    if (keeper_pid < 0) {
        node_drop(seg, slot);
        fail(command, "cannot start the monitor's keeper: %s", std::strerror(errno));
    }
    if (keeper_pid == 0) {
        keeper(seg, monitor_path);
    }

    int64_t deadline = node_now_ms() + answer_limit_ms;
    while (!node_wait_answer(seg, slot, poll_ms)) {
        node_monitor_record now = node_read_monitor(seg);
        int32_t launched = now.launched_pid;
        end_record end = last_end(now);
        if (launched != 0 && (launched < 0 || end.pid == launched)) {
            node_drop(seg, slot);
            char how[64] = "not started";
            if (launched > 0) {
                describe_end(end, how, sizeof how);
            }
            fail(command, "the monitor ended before it acknowledged the start: %s (see %s/%s)", how,
                 node_directory(), node_monitor_output_file);
        }
        if (node_now_ms() >= deadline) {
            node_drop(seg, slot);
            fail(command, "the monitor (pid %d) did not acknowledge the start within %d s",
                 static_cast<int>(launched), answer_limit_ms / 1000);
        }
    }
    bool acknowledged = slot->acknowledged != 0;
    int32_t rc = slot->return_code;
    node_drop(seg, slot);
    if (!acknowledged) {
        fail(command, "the monitor released the start message unacknowledged");
    }
    if (rc != 0) {
        fail(command, "the monitor acknowledged the start with return code %d",
             static_cast<int>(rc));
    }
    std::printf("%d\n", static_cast<int>(node_read_monitor(seg).launched_pid));
    return exit_done;
}

int stop_monitor() {
    const char* command = "stop";
    node_segment* seg = attach_or_fail(command);
    int32_t monitor = 0;
    uint32_t state = node_monitor(seg, &monitor);
    if (state == monitor_none) {
        fail(command, "no monitor runs on this node");
    }
    // No registration from here on: a client that comes now waits and is adopted next time.
    node_lock(seg);
    uint32_t before = seg->header.monitor_state;
    if (seg->header.monitor_pid == monitor) {
        node_set_monitor(seg, monitor_stopping, monitor);
    }
    node_unlock(seg);
    auto give_up = [&](const char* why) {
        node_lock(seg);
        if (seg->header.monitor_pid == monitor && seg->header.monitor_state == monitor_stopping &&
            process_alive(monitor)) {
            node_set_monitor(seg, before, monitor);
        }
        node_unlock(seg);
        fail(command, "%s", why);
    };

    node_message* slot = nullptr;
    if (node_send(seg, stop_code, requester_name, "STOP", &slot) != node_ok) {
        give_up("the monitor's queue has no room for the stop request");
    }
    int64_t deadline = node_now_ms() + answer_limit_ms;
    bool answered = false;
    while (!(answered = node_wait_answer(seg, slot, poll_ms)) && process_alive(monitor)) {
        if (node_now_ms() >= deadline) {
            node_drop(seg, slot);
            give_up("the monitor did not acknowledge the stop request in time");
        }
    }
    bool acknowledged = answered && slot->acknowledged != 0;
    node_drop(seg, slot);
    if (answered && !acknowledged) {
        give_up("the monitor released the stop request unacknowledged");
    }

    // Its end: the keeper records it; without a keeper only its disappearance can be seen.
    deadline = node_now_ms() + answer_limit_ms;
    for (;;) {
        uint32_t seen = node_monitor_seq(seg);
        node_monitor_record now = node_read_monitor(seg);
        end_record end = last_end(now);
        if (end.pid == monitor) {
            char how[64];
            describe_end(end, how, sizeof how);
            std::printf("%s\n", how);
            return end.kind == end_exited && end.value == 0 ? exit_done : exit_failure;
        }
        bool kept = now.launched_pid == monitor && process_alive(now.keeper_pid);
        if (!process_alive(monitor) && !kept) {
            fail(command,
                 "the monitor (pid %d) ended; its exit status is unknown, since "
                 "qvxnode start did not start it",
                 static_cast<int>(monitor));
        }
        if (node_now_ms() >= deadline) {
            fail(command, "the monitor (pid %d) has not ended within %d s",
                 static_cast<int>(monitor), answer_limit_ms / 1000);
        }
        node_wait_monitor(seg, seen, poll_ms);
    }
}
