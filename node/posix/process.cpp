// Linux: process identity from /proc/PID/stat (its state, field 3, and its start time in clock
// ticks since boot, field 22) and from a pidfd, and ending a process through a pidfd.
//
// A start time in clock ticks (10 ms) does not tell apart two processes that had the same pid
// within one tick, as forced pid reuse makes them. The start stamp that the node keeps is the
// start time shifted left, and below it a tie-breaker: the low bits of the inode number of a
// pidfd on the process, which pidfs (Linux 6.9 on) gives each process once, in the order they
// are made. Without pidfs (every pidfd has the one inode of anon_inode) or without a pidfd the
// tie-breaker is marked unknown, and stamps are then told apart by their start times alone.
//
// A look at a process opens a pidfd on its pid first and reads /proc/PID/stat once: when the
// pidfd's process has not ended after the read, it held the pid all along, so the fields read
// are its own. No process at the pid (pidfd_open fails with ESRCH) or an ended one (its pidfd is
// readable) has ended without any read of /proc.
//
// A process's key is the inode number of a pidfd on it: pidfs gives each process its own, once
// while the system runs. A pidfd opened on a pid whose key is the one recorded with a process
// is a handle on that process, which process_alive_kept then keeps without a read of /proc.
#include "node/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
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

// Whether pidfds live in pidfs, whose inode numbers name processes: 0 not known yet, 1 yes,
// 2 no. The kernel gives every pidfd of the boot the same kind of file.
std::atomic<int> pidfs_kind{0};

// Whether the pidfd lives in pidfs, learnt from the first pidfd asked about.
bool in_pidfs(int fd) {
    int kind = pidfs_kind.load(std::memory_order_relaxed);
    if (kind == 0) {
        struct statfs fs;
        if (fstatfs(fd, &fs) != 0) {
            return false;
        }
        kind = static_cast<long>(fs.f_type) == pidfs_magic ? 1 : 2;
        pidfs_kind.store(kind, std::memory_order_relaxed);
    }
    return kind == 1;
}

// The key of the pidfd's process: the inode number that pidfs gave it, unique while the system
// runs; 0 without pidfs.
uint64_t key_of(int fd, struct stat* st) {
    if (!in_pidfs(fd) || fstat(fd, st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st->st_ino);
}

// The tie-breaker of the pidfd's process, with tie_known; 0 when unknown.
uint64_t tie_of(int fd) {
    struct stat st;
    uint64_t key = key_of(fd, &st);
    return key == 0 ? 0 : tie_known | (key & tie_mask);
}

// The tie-breaker of the process that has the pid now, with tie_known; 0 when unknown.
uint64_t tie_breaker(int32_t pid) {
    int fd = pidfd_open(static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        return 0;
    }
    uint64_t tie = tie_of(fd);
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
// after the tie-breaker, so that both name one process. For a process that has no pidfd of its
// own at hand: a zombie, or one whose pidfd could not be opened.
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

// Whether the pidfd's process has ended (a zombie too): its pidfd is readable from then on.
bool has_ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// What a pidfd opened on a pid tells of the process that has the pid now.
enum holder {
    holder_none,    // no process has the pid
    holder_ended,   // the process that has it has ended: a zombie
    holder_running, // a process that has not ended: *f, *stamp and *fd are its own
    holder_unknown, // no pidfd could be opened (no descriptor left, or the pid is a thread's)
};

// Opens a pidfd on the pid, then reads the stat of the pid: when the pidfd's process has not
// ended after the read, the fields are its own, and its pidfd is the caller's to close. A
// pidfd's process that has ended is told so without a read.
holder look_at(int32_t pid, stat_fields* f, uint64_t* stamp, int* fd) {
    if (pid <= 0) {
        return holder_none;
    }
    int pidfd = pidfd_open(static_cast<pid_t>(pid), 0);
    if (pidfd < 0) {
        return errno == ESRCH ? holder_none : holder_unknown;
    }
    // An ended one (the usual subject of a cleanup, a zombie until reaped) costs no read.
    holder h = holder_running;
    if (has_ended(pidfd)) {
        h = holder_ended;
    } else if (!read_stat(pid, f)) {
        h = holder_none; // it was reaped right after the open
    } else if (has_ended(pidfd)) {
        h = holder_ended;
    }
    if (h != holder_running) {
        close(pidfd);
        return h;
    }
    *stamp = (f->start << ticks_shift) | tie_of(pidfd);
    *fd = pidfd;
    return holder_running;
}

process_condition condition_of(char state) {
    switch (state) {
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

// process_state through /proc alone, for a pid that no pidfd could be opened for.
process_condition state_by_stat(int32_t pid, uint64_t start) {
    stat_fields f{};
    uint64_t now = stamp_of(pid, &f);
    if (now == 0 || !same_stamp(now, start)) {
        return process_gone;
    }
    return condition_of(f.state);
}

// The calling process's pid, asked for many times in every exchange: kept from the first ask,
// and forgotten in the child of a fork (0: not known).
std::atomic<int32_t> own_pid{0};
std::atomic<bool> fork_handler_set{false};

void forget_own_pid() {
    own_pid.store(0, std::memory_order_relaxed);
}

// The calling process's start time and key, read again after a fork: the cache names its pid.
thread_local int32_t cached_pid = 0;
thread_local uint64_t cached_start = 0;
thread_local int32_t cached_key_pid = 0;
thread_local uint64_t cached_key = 0;

// The process that process_alive_kept looked at last, with a pidfd on it that was checked
// against its start time once, when it was opened (fd -1: none), and the pidfd's file as fstat
// tells it. in_use lets one thread at a time use it; another one, or a child forked while it was
// in use, looks the slow way instead.
struct kept_process {
    int32_t pid;
    uint64_t start;
    int fd;
    dev_t dev;
    ino_t ino;
};
kept_process kept{0, 0, -1, 0, 0};
std::atomic<bool> kept_in_use{false};

// Whether the kept descriptor is still the pidfd that was kept: a process may close descriptors
// it does not know of (qvxnode's keeper closes all but the standard three), and the number may
// name another file since, which must not be taken for the process's end. It is left open when
// it is not: it is not ours any more. Only pidfs gives each process's pidfd an inode of its own,
// so without it no pidfd is kept.
bool kept_fd_is_ours() {
    struct stat st;
    return fstat(kept.fd, &st) == 0 && st.st_dev == kept.dev && st.st_ino == kept.ino;
}

// Keeps the pidfd, whose fstat is st, for the process in place of the one kept before.
void keep_as(const node_process& p, int fd, const struct stat& st) {
    // A kept number that was closed behind our back may be the new pidfd's own.
    if (kept.fd >= 0 && kept.fd != fd && kept_fd_is_ours()) {
        close(kept.fd);
    }
    kept = {p.pid, p.start, fd, st.st_dev, st.st_ino};
}

// Keeps the pidfd for the process in place of the one kept before; closes it when fstat fails.
void keep(const node_process& p, int fd) {
    struct stat st;
    if (pidfs_kind.load(std::memory_order_relaxed) != 1 || fstat(fd, &st) != 0) {
        if (kept.fd >= 0 && kept.fd != fd && kept_fd_is_ours()) {
            close(kept.fd);
        }
        kept.fd = -1;
        close(fd);
        return;
    }
    keep_as(p, fd, st);
}

// A pidfd on p's pid whose process has p's key, or -1: the key names one process for as long as
// the system runs, so that pidfd is p's without a read of its start time. The key must agree
// with the tie-breaker of p's start stamp where that is known: a key recorded with another
// process's stamp is not taken.
int open_by_key(const node_process& p, uint64_t key, struct stat* st) {
    if ((p.start & tie_known) != 0 && (p.start & tie_mask) != (key & tie_mask)) {
        return -1;
    }
    int fd = pidfd_open(static_cast<pid_t>(p.pid), 0);
    if (fd < 0) {
        return -1;
    }
    if (key_of(fd, st) != key) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int32_t node_own_pid() {
    int32_t pid = own_pid.load(std::memory_order_relaxed);
    if (pid != 0) {
        return pid;
    }
    if (!fork_handler_set.exchange(true)) {
        pthread_atfork(nullptr, nullptr, forget_own_pid);
    }
    pid = static_cast<int32_t>(getpid());
    own_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

uint64_t node_own_start() {
    int32_t pid = node_own_pid();
    if (cached_pid != pid) {
        cached_start = process_start_time(pid);
        cached_pid = pid;
    }
    return cached_start;
}

uint64_t node_own_key() {
    int32_t pid = node_own_pid();
    if (cached_key_pid != pid) {
        cached_key = 0;
        int fd = pidfd_open(static_cast<pid_t>(pid), 0);
        if (fd >= 0) {
            struct stat st;
            cached_key = key_of(fd, &st);
            close(fd);
        }
        cached_key_pid = pid;
    }
    return cached_key;
}

uint64_t process_start_time(int32_t pid) {
    stat_fields f{};
    uint64_t stamp = 0;
    int fd = -1;
    switch (look_at(pid, &f, &stamp, &fd)) {
    case holder_running:
        close(fd);
        return stamp;
    case holder_none:
        return 0;
    case holder_ended:
    case holder_unknown:
        break;
    }
    return stamp_of(pid, &f);
}

process_condition process_state(int32_t pid, uint64_t start) {
    if (start == 0) {
        return process_gone;
    }
    stat_fields f{};
    uint64_t now = 0;
    int fd = -1;
    switch (look_at(pid, &f, &now, &fd)) {
    case holder_none:
    case holder_ended:
        // A living process holds its pid: whichever process the start names, it has ended.
        return process_gone;
    case holder_unknown:
        return state_by_stat(pid, start);
    case holder_running:
        close(fd);
        break;
    }
    return same_stamp(now, start) ? condition_of(f.state) : process_gone;
}

bool process_alive_kept(const node_process& p, uint64_t key) {
    if (p.pid <= 0 || p.start == 0) {
        return false;
    }
    if (p.pid == node_own_pid() && p.start == node_own_start()) {
        return true; // the monitor's own threads ask about their process: no handle on itself
    }
    if (kept_in_use.exchange(true, std::memory_order_acquire)) {
        return process_alive(p);
    }
    bool alive;
    struct stat st;
    int by_key = -1;
    if (kept.fd >= 0 && kept.pid == p.pid && kept.start == p.start && kept_fd_is_ours()) {
        // The pidfd names the one process whose start time was checked when it was opened,
        // whatever has the pid since.
        alive = !has_ended(kept.fd);
    } else if (key != 0 && (by_key = open_by_key(p, key, &st)) >= 0) {
        alive = !has_ended(by_key);
        if (alive) {
            keep_as(p, by_key, st);
        } else {
            close(by_key);
        }
    } else {
        stat_fields f{};
        uint64_t now = 0;
        int fd = -1;
        switch (look_at(p.pid, &f, &now, &fd)) {
        case holder_running:
            alive = same_stamp(now, p.start) && condition_of(f.state) != process_gone;
            if (alive) {
                keep(p, fd);
            } else {
                close(fd);
            }
            break;
        case holder_unknown:
            alive = state_by_stat(p.pid, p.start) != process_gone;
            break;
        default:
            alive = false;
            break;
        }
    }
    kept_in_use.store(false, std::memory_order_release);
    return alive;
}

bool process_kill(int32_t pid, uint64_t start) {
    if (start == 0) {
        return false;
    }
    // The pidfd holds on to the process the pid names now; once its start time is checked, the
    // signal reaches that process even if the pid is reused meanwhile.
    stat_fields f{};
    uint64_t now = 0;
    int fd = -1;
    if (look_at(pid, &f, &now, &fd) != holder_running) {
        return false;
    }
    bool killed = same_stamp(now, start) && condition_of(f.state) != process_gone &&
                  pidfd_send_signal(fd, SIGKILL, nullptr, 0) == 0;
    close(fd);
    return killed;
}
