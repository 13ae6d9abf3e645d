// qvx_soak: the clients' reports, reaping what ended, and the qvxnode runs in flight.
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

// ---- reports, reaping, tools ----

void drain_reports() {
    // Takes up to 256 reports a read until the pipe has none left. report_r must be non-blocking,
    // or the read after the last report would wait.
    client_report batch[256];
    for (;;) {
        ssize_t n = read(report_r, batch, sizeof batch);
        if (n <= 0) {
            return;
        }
        for (size_t k = 0; k < static_cast<size_t>(n) / sizeof(client_report); ++k) {
            const client_report& r = batch[k];
            if (r.index < 0 || static_cast<size_t>(r.index) >= result.clients.size()) {
                continue;
            }
            client_record& c = result.clients[static_cast<size_t>(r.index)];
            // alive_until falls back on this time when a client has neither an exit report nor a
            // kill, so it must not move backwards.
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
                // Queued whatever rc says, though the verdict looks for a recovery only when
                // holding_rc is 0. The kill falls due 5 to 59 ms after the report is read here,
                // not after the client wrote it.
                c.holding = true;
                c.holding_rc = r.rc;
                // Killed a moment later, still holding it.
                kills.push({mono_ms() + static_cast<int64_t>(uniform(5, 60)),
                            static_cast<size_t>(r.index)});
                break;
            case report_detach:
                // Set before the call's result is known: a client that dies with detach_us set but
                // no report_detached is classified as uncertain, not as registered.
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
    for (const auto& t : tools) {
        // A reaped run stays in the list until finish() takes it, and its pid may by then belong
        // to a newer process, so it must not match.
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
    // The dead client can write no more, so this read gets its last reports. Without it, a client
    // that had deregistered could be classified as uncertain because only its begin report had
    // been read.
    drain_reports();
    client_record& c = result.clients[it->second];
    c.reaped = true;
    c.reap_us = wall_us();
    c.status = status;
    // The kernel may give the pid to a new process now that it is reaped, so the old mapping has
    // to go before another client is entered under it.
    live.erase(it);
    return &c;
}

void reap_all() {
    for (;;) {
        int status = 0;
        // One pass collects every child that has ended, because several deaths can merge into a
        // single SIGCHLD. The result is 0 while the remaining children still run and -1 when there
        // are none.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        if (client_record* reaped = reap_client(pid, status)) {
            client_record& c = *reaped;
            if (holder == static_cast<int64_t>(c.index)) {
                holder = -1;
            }
            // These two classes are the ones owed a cleanup. The pid is kept for reuse whatever
            // the class, and a monitor that is still starting counts as not serving, so the pid
            // goes to reuse_pool_unserved.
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
    // Built anew on each call, since runs come and go and a stream without an open descriptor is
    // negative.
    std::vector<pollfd> fds = {{report_r, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    for (const auto& t : tools) {
        for (int fd : {t->out_fd, t->err_fd}) {
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
    }
    // The result is not needed: after a timeout or an interruption the steps below still run, and
    // they find by themselves what there is to do.
    poll(fds.data(), fds.size(), timeout_ms);
    signalfd_siginfo info;
    // Other signals only end the wait; reap_all learns of ended children from waitpid. signal_fd
    // must be non-blocking for this loop to end.
    while (read(signal_fd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
            interrupted = true;
        }
    }
    drain_reports();
    reap_all();
    // Iterates over the list itself, so nothing called from here may launch or finish a run: that
    // would invalidate the iterator.
    for (const auto& t : tools) {
        pump_tool(t.get());
    }
}

tool_run* launch(const std::vector<std::string>& args, int32_t limit_ms,
                 std::function<void(const std::string&)> on_line) {
    // Held by unique_ptr so that the returned pointer stays valid while tools grows or shrinks
    // around it, until finish() removes the run. A run that fails to start never enters the list.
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
    // The run is moved out and its list entry destroyed, so the caller's pointer is dead
    // afterwards. A pointer not in the list gives back an empty run.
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
                  std::function<void(const std::string&)> on_line) {
    tool_run* run = launch(args, limit_ms, std::move(on_line));
    if (run == nullptr) {
        tool_run failed;
        failed.what = args.empty() ? "" : args[0];
        failed.err = std::string("cannot start qvxnode: ") + std::strerror(errno);
        return failed;
    }
    // Waiting goes through pump, so clients' reports, deaths and the other runs in flight are
    // still handled meanwhile, in turns of at most 20 ms of waiting.
    while (!run->done()) {
        pump(20);
    }
    return finish(run);
}

std::string one_line(std::string text) {
    // Trailing newlines and spaces go first, so that they don't turn into blanks at the end: "a\nb
    // \n" becomes "a\nb", then "a b".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

} // namespace soak_run
