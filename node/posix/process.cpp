// Linux: process identity from /proc/PID/stat (its state, field 3, and its start time in clock
// ticks since boot, field 22) and from a pidfd, and ending a process through a pidfd.
//
// A start time in clock ticks (10 ms) does not tell apart two processes that had the same pid
// within one tick, as forced pid reuse makes them. The start stamp that the node keeps is the
// start time shifted left, and below it a tie-breaker: the low bits of the inode number of a
// pidfd on the process, which pidfs (Linux 6.9 on) gives each process once, in the order they
// are made. Without pidfs (every pidfd has the one inode of anon_inode) or without a pidfd the
// tie-breaker is marked unknown, and stamps are then told apart by their start times alone.
#include "node/process.h"

#include <fcntl.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

// The stamp: the start time in clock ticks, a bit that says the tie-breaker is known, the
// tie-breaker.
constexpr int tie_bits = 20;
constexpr uint64_t tie_mask = (uint64_t{1} << tie_bits) - 1;
constexpr uint64_t tie_known = uint64_t{1} << tie_bits;
constexpr int ticks_shift = tie_bits + 1;
constexpr long pidfs_magic = 0x50494446; // "PIDF"

// The tie-breaker of the process that has the pid now, with tie_known; 0 when unknown.
uint64_t tie_breaker(int32_t pid) {
    int fd = pidfd_open(static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    struct statfs fs;
    uint64_t tie = 0;
    if (fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0 &&
        static_cast<long>(fs.f_type) == pidfs_magic) {
        tie = tie_known | (static_cast<uint64_t>(st.st_ino) & tie_mask);
    }
    close(fd);
    return tie;
}

// Whether two stamps name the same process: the same start time, and the same tie-breaker where
// both know it.
bool same_stamp(uint64_t a, uint64_t b) {
    if ((a >> ticks_shift) != (b >> ticks_shift)) {
        return false;
    }
    return (a & tie_known) == 0 || (b & tie_known) == 0 || a == b;
}

// The stamp of the process that has the pid now, 0 when none: its start time read before and
// after the tie-breaker, so that both name one process.
uint64_t stamp_of(int32_t pid, stat_fields* f) {
    if (!read_stat(pid, f)) {
        return 0;
    }
    uint64_t tie = tie_breaker(pid);
    stat_fields again{};
    if (!read_stat(pid, &again) || again.start != f->start) {
        return 0; // it ended and the pid went to another process meanwhile
    }
    *f = again;
    return (f->start << ticks_shift) | tie;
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
    return stamp_of(pid, &f);
}

process_condition process_state(int32_t pid, uint64_t start) {
    stat_fields f{};
    uint64_t now = start != 0 ? stamp_of(pid, &f) : 0;
    if (now == 0 || !same_stamp(now, start)) {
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
