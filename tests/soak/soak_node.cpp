// The soak's view of processes and of the node: clocks, /proc, qvxnode's JSON lines, and runs
// of qvxnode that the soak's loop pumps without blocking.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tests/soak/soak.h"
#include "tests/support/qvxnode_run.h"

// Reads what the soak needs to know about processes from /proc, turns the node's JSON times and
// fields into plain values, and runs qvxnode as a child without blocking. A run goes through three
// steps that share one tool_run: start_tool opens the pipes and sets the deadline, pump_tool is
// called again and again to move output and enforce that deadline, and tool_reaped records the
// exit once the caller has waited for the child. Times of day are microseconds since the epoch in
// UTC, while deadlines use mono_ms.
std::string clock_text(int64_t wall) {
    if (wall <= 0) {
        return "-";
    }
    auto seconds = static_cast<time_t>(wall / 1000000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    // The date is dropped: 3661000005 gives 3661 seconds and 5 microseconds, so 01:01:01.000005.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(wall % 1000000));
    return text;
}

namespace {

// A descriptor on one of the node's record files (the journal, the error log, or either after a
// rotation renamed it), by its target: the node runtime keeps one of each open in a process once
// it has written there, so they belong to no floor and to no leak.
bool record_file(std::string target) {
    // Linux appends this to the link target of an open file that has been unlinked; without
    // stripping it, a removed journal.1 would be counted as an ordinary descriptor.
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    std::string base = target.substr(target.rfind('/') + 1);
    return base == "journal" || base == "errorlog" || base == "journal.1" || base == "errorlog.1";
}

} // namespace

int proc_fd_count(pid_t pid) {
    return proc_count_fds(pid, [](const std::string& target) { return !record_file(target); });
}

// Compares the whole link target, so anon_inode:[pidfd] can match, but a bare "pipe" does not
// match pipe:[123].
int proc_fd_count_of(pid_t pid, const char* kind) {
    return proc_count_fds(pid, [kind](const std::string& target) { return target == kind; });
}

std::string proc_fd_kinds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return "?";
    }
    std::map<std::string, int> kinds;
    std::string pidfd_pids;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string link = std::string(path) + "/" + e->d_name;
        char target[512];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink writes no terminator, so the length comes from n; a descriptor closed since
        // readdir listed it counts as "?".
        std::string kind = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        if (kind == "anon_inode:[pidfd]") {
            // Which process it is a handle on: fdinfo's "Pid:" line.
            char info[320];
            std::snprintf(info, sizeof info, "/proc/%d/fdinfo/%s", static_cast<int>(pid),
                          e->d_name);
            if (FILE* f = std::fopen(info, "r")) {
                char line[128];
                while (std::fgets(line, sizeof line, f) != nullptr) {
                    int on = 0;
                    if (std::sscanf(line, "Pid: %d", &on) == 1) {
                        pidfd_pids += (pidfd_pids.empty() ? "" : " ") + std::to_string(on);
                    }
                }
                std::fclose(f);
            }
        }
        // pipe:[123] and socket:[456] by kind only.
        size_t bracket = kind.find(":[");
        // For anon_inode the bracketed part is the kind itself, as in anon_inode:[eventpoll], so
        // it stays.
        if (bracket != std::string::npos && kind.rfind("anon_inode", 0) != 0) {
            kind = kind.substr(0, bracket);
        }
        ++kinds[kind];
    }
    closedir(dir);
    std::string text;
    for (const auto& [kind, n] : kinds) {
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " x " + kind;
    }
    // -1: the process has ended (its pidfd is signalled).
    return pidfd_pids.empty() ? text : text + "; pidfds on pids " + pidfd_pids;
}

// A pid alone may have been reused, so the start time must match too. A zombie (Z) still has its
// /proc entry but counts as gone.
bool same_process(pid_t pid, uint64_t start_ticks) {
    std::vector<std::string> fields;
    if (pid <= 0 || !proc_stat_fields(pid, &fields)) {
        return false;
    }
    return fields[0] != "Z" && fields[0] != "X" && proc_stat_number(fields, 22) == start_ticks;
}

int64_t json_number(const json_object& o, const std::string& key, int64_t fallback) {
    auto it = o.find(key);
    // A key that is present with another kind of value gives the fallback too, just like a missing
    // key.
    return it != o.end() && it->second.kind == json_value::number ? it->second.n : fallback;
}

std::string json_text(const json_object& o, const std::string& key) {
    auto it = o.find(key);
    return it != o.end() && it->second.kind == json_value::text ? it->second.s : std::string();
}

int64_t iso_time_us(const std::string& text) {
    int year, month, day, hour, minute, second;
    char fraction[16] = "";
    // Six fields are enough because the fraction is optional; fewer give -1, which clock_text
    // prints as a dash.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%15[0-9]Z", &year, &month, &day, &hour,
                    &minute, &second, fraction) < 6) {
        return -1;
    }
    tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    int64_t micro = 0;
    for (int k = 0; k < 6; ++k) {
        // Scales the fraction to six digits: "5" becomes 5, then 50 at the terminator, then 500000
        // after the inner loop. Digits past the sixth are cut off.
        micro = micro * 10 + (fraction[k] >= '0' && fraction[k] <= '9' ? fraction[k] - '0' : 0);
        if (fraction[k] == '\0') {
            for (++k; k < 6; ++k) {
                micro *= 10;
            }
            break;
        }
    }
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<int64_t>(timegm(&utc)) * 1000000 + micro;
}

// ---- qvxnode runs ----

bool start_tool(tool_run* run, const std::string& qvxnode, const std::string& node,
                const std::vector<std::string>& args, int32_t limit_ms,
                const std::vector<int>& close_fds) {
    // Output, partial line and the reaped and timed_out flags are not reset here, so a run must
    // arrive with them in their initial state.
    run->what.clear();
    for (const std::string& a : args) {
        run->what += (run->what.empty() ? "" : " ") + a;
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    pid_t pid = start_qvxnode(qvxnode, node, args, -1, out[1], err[1], [&close_fds] {
        // A blocked-signal mask survives exec, so it is emptied for the tool.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int fd : close_fds) {
            close(fd);
        }
        int in = open("/dev/null", O_RDONLY);
        return in >= 0 && dup2(in, 0) == 0;
    });
    // While the parent held these write ends open, drain would never read the end of the pipes.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return false;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    run->pid = pid;
    run->out_fd = out[0];
    run->err_fd = err[0];
    run->deadline_ms = mono_ms() + limit_ms;
    return true;
}

namespace {

// Hands on what the pipe has; closes it at its end.
void drain(int* fd, const std::function<void(const char*, size_t)>& take) {
    char buffer[65536];
    // EINTR matches neither branch that leaves or closes, so the read is retried. Any other error
    // except EAGAIN counts as the end, and -1 makes later calls do nothing.
    while (*fd >= 0) {
        ssize_t n = read(*fd, buffer, sizeof buffer);
        if (n > 0) {
            take(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(*fd);
            *fd = -1;
        } else if (errno == EAGAIN) {
            return;
        }
    }
}

} // namespace

void pump_tool(tool_run* run) {
    drain(&run->out_fd, [run](const char* data, size_t n) {
        if (!run->on_line) {
            run->out.append(data, n);
            return;
        }
        // A read may stop in mid-line: "ab\ncd" hands on "ab" and keeps "cd", and a following
        // "e\n" completes "cde".
        run->partial.append(data, n);
        size_t start = 0;
        for (size_t end; (end = run->partial.find('\n', start)) != std::string::npos;
             start = end + 1) {
            run->on_line(run->partial.substr(start, end - start));
        }
        run->partial.erase(0, start);
    });
    // At the end of the pipe, a last line without a newline is still handed on.
    if (run->out_fd < 0 && run->on_line && !run->partial.empty()) {
        run->on_line(run->partial);
        run->partial.clear();
    }
    drain(&run->err_fd, [run](const char* data, size_t n) {
        // Text past the cap is dropped but still read, so the tool cannot block on a full pipe.
        // The size is checked before appending, so err can exceed 65536 by almost one buffer.
        if (run->err.size() < 65536) {
            run->err.append(data, n);
        }
    });
    if (!run->reaped && !run->timed_out && mono_ms() >= run->deadline_ms) {
        run->timed_out = true;
        kill(run->pid, SIGKILL); // ours and not yet reaped: the pid is still this run's
    }
    if (run->reaped && (run->out_fd >= 0 || run->err_fd >= 0) && mono_ms() >= run->deadline_ms) {
        // It ended, but something it started keeps its pipes open: stop reading.
        for (int* fd : {&run->out_fd, &run->err_fd}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
}

void tool_reaped(tool_run* run, int status) {
    run->reaped = true;
    // An exit code is kept as it is; death by a signal, including the kill at the deadline, gives
    // -1.
    run->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
