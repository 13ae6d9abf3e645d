// Benchmark support: clocks, futex words, progress, our processes, the failure path.
#include "bench/support.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Pids noted by own_process and not yet reaped: reap_process takes them out, and end_all_processes
// kills what is left.
std::vector<pid_t> processes;
std::vector<std::function<void()>> failure_steps;
volatile sig_atomic_t interrupted = 0;
// Keeps a failure step that itself calls fail() from starting the steps again: that second call
// prints its message and exits.
bool failing = false;

int64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

long futex_call(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    if constexpr (sizeof(timespec::tv_sec) == 8) {
        return syscall(SYS_futex_time64, word, op, value, timeout, nullptr, 0);
    } else {
        return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
    }
}

void note_interrupt(int) {
    interrupted = 1;
}

} // namespace

int64_t mono_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

int64_t realtime_offset_ns() {
    return clock_offset_ns([] { return clock_ns(CLOCK_MONOTONIC); },
                           [] { return clock_ns(CLOCK_REALTIME); });
}

// 2500 ms becomes 2 s and 500000000 ns, as tv_nsec must stay below one second. The reason for
// returning is dropped, and a signal can end the wait early, so a caller has to read the word
// again.
void word_wait(uint32_t* word, uint32_t expected, int timeout_ms) {
    timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    futex_call(word, FUTEX_WAIT, expected, &timeout);
}

void word_set(uint32_t* word, uint32_t value) {
    // Stored before the wake: a waiter about to sleep is then turned back by the kernel's
    // comparison with expected. The other order could leave it asleep until its timeout.
    std::atomic_ref<uint32_t>(*word).store(value);
    futex_call(word, FUTEX_WAKE, 0x7FFFFFFF, nullptr);
}

uint32_t word_get(const uint32_t* word) {
    return std::atomic_ref<const uint32_t>(*word).load();
}

void progress(const char* what, int done, int total) {
    static const bool terminal = isatty(2) != 0;
    progress_line(terminal, what, done, total);
}

void own_process(pid_t pid) {
    // A failed fork's -1 stays out: kill() would take it as every process it may signal, and 0 as
    // our own process group.
    if (pid > 0) {
        processes.push_back(pid);
    }
}

bool reap_process(pid_t pid, int timeout_ms) {
    int64_t deadline = mono_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // ECHILD means nothing is left to reap, so a second call for the same pid also succeeds.
        // The pid is forgotten because the kernel may reuse it, and a later SIGKILL would hit a
        // stranger.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            processes.erase(std::remove(processes.begin(), processes.end(), pid), processes.end());
            return true;
        }
        if (mono_ns() >= deadline) {
            return false;
        }
        usleep(200);
    }
}

void end_process(pid_t pid) {
    kill(pid, SIGKILL);
    if (!reap_process(pid, 10000)) {
        std::fprintf(stderr, "bench: process %d does not end\n", static_cast<int>(pid));
    }
}

void end_all_processes() {
    // A copy, since reap_process erases from processes while the second loop runs.
    std::vector<pid_t> all = processes;
    for (pid_t pid : all) {
        kill(pid, SIGKILL);
    }
    for (pid_t pid : all) {
        if (!reap_process(pid, 10000)) {
            std::fprintf(stderr, "bench: process %d does not end\n", static_cast<int>(pid));
        }
    }
}

void on_failure(std::function<void()> step) {
    failure_steps.push_back(std::move(step));
}

void fail(const char* format, ...) {
    std::fprintf(stderr, "\nbench: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    if (!failing) {
        failing = true;
        // Clients first, so that the monitor is not stopped while it still cleans up after them.
        end_all_processes();
        for (auto it = failure_steps.rbegin(); it != failure_steps.rend(); ++it) {
            (*it)();
        }
        end_all_processes();
    }
    // No destructors: a thread of the benchmark may still wait in its poll.
    std::fflush(nullptr);
    // _exit does not write out stdio's buffers, hence the flush before it.
    _exit(1);
}

void catch_interrupts() {
    struct sigaction action = {};
    // sa_flags stays 0, without SA_RESTART, so a blocking poll returns with EINTR and its caller
    // can get to check_interrupt().
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void check_interrupt() {
    if (interrupted != 0) {
        fail("interrupted");
    }
}
