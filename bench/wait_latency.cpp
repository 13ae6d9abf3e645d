// Benchmark, Linux: the latency from a child process's last instruction to the return of our
// WaitForMultipleObjects on 64 handles (63 live processes and the ending one, last), beside
// the latency of a bare poll on the ending process's pidfd: the floor that the kernel sets.
// Rounds alternate between the two so that both see the same machine. Single-threaded.
//
//   bench_wait_latency [rounds per method, default 300]
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr int live_count = MAXIMUM_WAIT_OBJECTS - 1;
constexpr int warm_up_rounds = 10;

std::int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Closes every inherited fd but keep, so that no child's exit pays for the parent's fds.
void close_inherited_fds(int keep) {
    if (keep > 3) {
        close_range(3, static_cast<unsigned>(keep - 1), 0);
    }
    close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

// A child that lives until its pipe's write end closes or it is killed.
pid_t start_live_child() {
    int gate[2];
    if (pipe(gate) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close_inherited_fds(gate[0]);
        char byte;
        while (read(gate[0], &byte, 1) != 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(gate[0]); // the write end stays open until the parent exits
    return pid;
}

// A child that, once released through the gate, sleeps a millisecond (time for the parent to
// block in its wait), writes the time into the shared page and exits: its last instruction.
pid_t start_ending_child(int* gate_write, volatile std::int64_t* exit_time) {
    int gate[2];
    if (pipe(gate) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close_inherited_fds(gate[0]);
        char byte;
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
        *exit_time = now_ns();
        _exit(0);
    }
    close(gate[0]);
    *gate_write = gate[1];
    return pid;
}

void release(int gate_write) {
    char byte = 1;
    if (write(gate_write, &byte, 1) != 1) {
        std::perror("write");
        std::exit(1);
    }
    close(gate_write);
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// One round through WaitForMultipleObjects: the latency in nanoseconds.
std::int64_t round_with_wait(HANDLE* handles, volatile std::int64_t* exit_time) {
    int gate = -1;
    pid_t pid = start_ending_child(&gate, exit_time);
    handles[live_count] = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (pid < 0 || handles[live_count] == nullptr) {
        std::fprintf(stderr, "cannot start or open the ending child\n");
        std::exit(1);
    }
    release(gate);
    DWORD result = WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles, FALSE, INFINITE);
    std::int64_t latency = now_ns() - *exit_time;
    if (result != WAIT_OBJECT_0 + live_count) {
        std::fprintf(stderr, "wait gave %lu (error %lu)\n", result, GetLastError());
        std::exit(1);
    }
    CloseHandle(handles[live_count]);
    reap(pid);
    return latency;
}

// One round through a bare poll on the child's pidfd: the latency in nanoseconds.
std::int64_t round_with_poll(volatile std::int64_t* exit_time) {
    int gate = -1;
    pid_t pid = start_ending_child(&gate, exit_time);
    int fd = pid < 0 ? -1 : pidfd_open(pid, 0);
    if (fd < 0) {
        std::fprintf(stderr, "cannot start or open the ending child\n");
        std::exit(1);
    }
    release(gate);
    pollfd ending = {fd, POLLIN, 0};
    while (poll(&ending, 1, -1) < 0 && errno == EINTR) {
    }
    std::int64_t latency = now_ns() - *exit_time;
    close(fd);
    reap(pid);
    return latency;
}

double percentile_us(std::vector<std::int64_t>& ns, double fraction) {
    std::sort(ns.begin(), ns.end());
    std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(ns.size() - 1));
    return static_cast<double>(ns[index]) / 1000.0;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: %s [rounds per method]\n", argv[0]);
        return 2;
    }
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    volatile std::int64_t* exit_time = static_cast<volatile std::int64_t*>(page);

    pid_t live[live_count];
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < live_count; ++i) {
        live[i] = start_live_child();
        handles[i] =
            live[i] < 0 ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(live[i]));
        if (handles[i] == nullptr) {
            std::fprintf(stderr, "cannot start or open live child %d\n", i);
            return 1;
        }
    }

    std::vector<std::int64_t> waited, polled;
    for (int round = 0; round < warm_up_rounds + rounds; ++round) {
        // Alternate which method goes first, so that neither always follows the other.
        bool wait_first = round % 2 == 0;
        std::int64_t a =
            wait_first ? round_with_wait(handles, exit_time) : round_with_poll(exit_time);
        std::int64_t b =
            wait_first ? round_with_poll(exit_time) : round_with_wait(handles, exit_time);
        if (round >= warm_up_rounds) {
            waited.push_back(wait_first ? a : b);
            polled.push_back(wait_first ? b : a);
        }
    }

    for (int i = 0; i < live_count; ++i) {
        CloseHandle(handles[i]);
        kill(live[i], SIGKILL);
        reap(live[i]);
    }

    double wait_median = percentile_us(waited, 0.5);
    double poll_median = percentile_us(polled, 0.5);
    std::printf("process end to wake-up, %d rounds each (after %d warm-up rounds)\n", rounds,
                warm_up_rounds);
    std::printf("  WaitForMultipleObjects, 64 handles: median %8.1f us   p99 %8.1f us\n",
                wait_median, percentile_us(waited, 0.99));
    std::printf("  poll on one pidfd (the floor):      median %8.1f us   p99 %8.1f us\n",
                poll_median, percentile_us(polled, 0.99));
    std::printf("  ratio of medians: %.3f (goal <= 1.1)\n", wait_median / poll_median);
    return 0;
}
