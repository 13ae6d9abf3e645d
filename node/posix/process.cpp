// Linux: process identity from /proc/PID/stat (its state, field 3, and its start time in clock
// ticks since boot, field 22), and ending a process through a pidfd.
#include "node/process.h"

#include <fcntl.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct stat_fields {
    char state;
    uint64_t start;
};

// Fields 3 and 22 of /proc/PID/stat. The command name (field 2) stands in parentheses and may
// itself hold ')' and spaces: the fields are counted from the last ')'. False when no process
// has the pid.
bool read_stat(int32_t pid, stat_fields* out) {
    if (pid <= 0) {
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    ssize_t n;
    do {
        n = read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') {
        return false;
    }
    out->state = p[2];
    p += 2;
    // From field 3 on, fields are separated by single spaces: step to field 22.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) {
            return false;
        }
        ++p;
    }
    char* end = nullptr;
    unsigned long long start = std::strtoull(p, &end, 10);
    if (end == p) {
        return false;
    }
    out->start = start;
    return true;
}

// The calling process's start time, read again after a fork: the cache names its pid.
thread_local int32_t cached_pid = 0;
thread_local uint64_t cached_start = 0;

} // namespace

int32_t node_own_pid() {
    return static_cast<int32_t>(getpid());
}

uint64_t node_own_start() {
    int32_t pid = node_own_pid();
    if (cached_pid != pid) {
        cached_start = process_start_time(pid);
        cached_pid = pid;
    }
    return cached_start;
}

uint64_t process_start_time(int32_t pid) {
    stat_fields f{};
    return read_stat(pid, &f) ? f.start : 0;
}

process_condition process_state(int32_t pid, uint64_t start) {
    stat_fields f{};
    if (start == 0 || !read_stat(pid, &f) || f.start != start) {
        return process_gone;
    }
    switch (f.state) {
    case 'Z': // a zombie has ended: only its exit status waits for its parent
    case 'X':
        return process_gone;
    case 'T':
    case 't':
        return process_stopped;
    default:
        return process_running;
    }
}

bool process_kill(int32_t pid, uint64_t start) {
    if (pid <= 0) {
        return false;
    }
    // The pidfd holds on to the process the pid names now; once its start time is checked, the
    // signal reaches that process even if the pid is reused meanwhile.
    int fd = pidfd_open(static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        return false;
    }
    bool killed = process_state(pid, start) != process_gone &&
                  pidfd_send_signal(fd, SIGKILL, nullptr, 0) == 0;
    close(fd);
    return killed;
}
