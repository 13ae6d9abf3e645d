// Client processes and the echo process of the benchmark.
#include "bench/fleet.h"

#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/support.h"
#include "node/client.h"
#include "node/node.h"
#include "node/sdl.h"

namespace {

// The echo process's words; one caller at a time.
struct echo_area {
    uint32_t request; // futex word: 1 posted by the caller, 0 again once served
    uint32_t done;    // futex word: 1 posted by the echo process
    int32_t pid;      // the pidfd to open
    uint32_t with_pidfd;
};

struct shared_area {
    echo_area echo;
    client_slot slots[fleet_capacity];
};

shared_area* shared = nullptr;
int shared_fd = -1; // the memfd of the shared area, which a joining client maps after its exec
constexpr int joining_shared_fd = 3;
std::vector<int> free_slots;
pid_t parent = 0;
unsigned name_counter = 0;

// How long a waiting child sleeps between two looks at whether the benchmark still runs.
constexpr int parent_check_ms = 1000;

// In a new child: it dies with the benchmark, and holds none of the benchmark's descriptors
// (pidfds, the journal's inotify, epoll sets), so that its end costs what a client's end costs.
void become_child() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
    close_range(3, ~0U, 0);
}

void wait_while(uint32_t* word, uint32_t value) {
    while (word_get(word) == value) {
        word_wait(word, value, parent_check_ms);
        if (getppid() != parent) {
            _exit(1);
        }
    }
}

int64_t echo_round_trip(int32_t pid, bool with_pidfd) {
    echo_area& e = shared->echo;
    e.pid = pid;
    e.with_pidfd = with_pidfd ? 1 : 0;
    std::atomic_ref<uint32_t>(e.done).store(0);
    int64_t start = mono_ns();
    word_set(&e.request, 1);
    while (word_get(&e.done) == 0) {
        word_wait(&e.done, 0, parent_check_ms);
    }
    return mono_ns() - start;
}

[[noreturn]] void echo_main() {
    become_child();
    echo_area& e = shared->echo;
    for (;;) {
        wait_while(&e.request, 0);
        if (e.with_pidfd != 0) {
            int fd = pidfd_open(e.pid, 0);
            if (fd >= 0) {
                close(fd);
            }
        }
        std::atomic_ref<uint32_t>(e.request).store(0);
        word_set(&e.done, 1);
    }
}

// A client. joining: the process has not mapped the node yet (a new program after exec), so
// that its client_attach maps it; its SDL entry is added afterwards, untimed.
[[noreturn]] void client_main(client_slot& slot, bool attach_now, bool joining) {
    auto me = static_cast<int32_t>(getpid());
    slot.pid = me;
    if (!joining) {
        node_segment* seg = node_attach(false);
        if (seg == nullptr) {
            _exit(2);
        }
        node_sdl_add(seg, slot.name);
    }
    bool echo = !attach_now;
    if (!attach_now) {
        wait_while(&slot.order, order_none);
    }
    if (echo && slot.limit_first != 0) {
        slot.echo_ns = echo_round_trip(me, true);
    }
    uint32_t handle = 0;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    int64_t start = mono_ns();
    int32_t rc = client_attach(slot.name, me, &handle);
    slot.attach_ns = mono_ns() - start;
    getrusage(RUSAGE_SELF, &after);
    slot.attach_faults =
        (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
    slot.attach_start_ns = start;
    if (echo && slot.limit_first == 0) {
        slot.echo_ns = echo_round_trip(me, true);
    }
    slot.attach_rc = rc;
    slot.handle = handle;
    if (joining && rc == 0) {
        node_sdl_add(node_attach(false), slot.name);
    }
    word_set(&slot.state, state_registered);
    uint32_t seen;
    while ((seen = word_get(&slot.order)) != order_end) {
        word_wait(&slot.order, seen, parent_check_ms);
        if (getppid() != parent) {
            _exit(1);
        }
    }
    // Time for every waiter on this process (the monitor's watcher, the benchmark's poll) to be
    // back in its wait after whatever the order's delivery woke.
    timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
    std::atomic_ref<int64_t>(slot.exit_ns).store(mono_ns());
    _exit(0);
}

pid_t fork_or_fail() {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fail("fork: %s", std::strerror(errno));
    }
    return pid;
}

} // namespace

void fleet_begin() {
    parent = getpid();
    shared_fd = memfd_create("qvx-bench-fleet", MFD_CLOEXEC);
    void* at = MAP_FAILED;
    if (shared_fd >= 0 && ftruncate(shared_fd, sizeof(shared_area)) == 0) {
        at = mmap(nullptr, sizeof(shared_area), PROT_READ | PROT_WRITE, MAP_SHARED, shared_fd, 0);
    }
    if (at == MAP_FAILED) {
        fail("the clients' shared area: %s", std::strerror(errno));
    }
    shared = static_cast<shared_area*>(at);
    for (int i = fleet_capacity - 1; i >= 0; --i) {
        free_slots.push_back(i);
    }
    pid_t echo = fork_or_fail();
    if (echo == 0) {
        echo_main();
    }
    own_process(echo);
}

pid_t start_group() {
    pid_t pid = fork_or_fail();
    if (pid == 0) {
        become_child();
        setpgid(0, 0);
        for (;;) {
            pause(); // ended by the group's signal, or with the benchmark
        }
    }
    setpgid(pid, pid);
    own_process(pid);
    return pid;
}

// A free slot, cleared and named.
int take_slot() {
    if (free_slots.empty()) {
        fail("more than %d clients at once", fleet_capacity);
    }
    int index = free_slots.back();
    free_slots.pop_back();
    client_slot& slot = shared->slots[index];
    std::memset(&slot, 0, sizeof slot);
    std::snprintf(slot.name, sizeof slot.name, "B%06u.QVXNODE", name_counter++ % 1000000);
    slot.limit_first = name_counter % 2;
    return index;
}

int start_client(pid_t group, bool attach_now) {
    int index = take_slot();
    client_slot& slot = shared->slots[index];
    pid_t pid = fork_or_fail();
    if (pid == 0) {
        become_child();
        setpgid(0, group);
        client_main(slot, attach_now, false);
    }
    setpgid(pid, group);
    slot.pid = pid;
    own_process(pid);
    return index;
}

int start_joining_client(pid_t group, const char* program) {
    int index = take_slot();
    pid_t pid = fork_or_fail();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // kept across the exec
        setpgid(0, group);
        // dup2 onto itself would keep its close-on-exec flag.
        bool kept = shared_fd == joining_shared_fd
                        ? fcntl(shared_fd, F_SETFD, 0) == 0
                        : dup2(shared_fd, joining_shared_fd) == joining_shared_fd;
        if (!kept) {
            _exit(2);
        }
        close_range(joining_shared_fd + 1, ~0U, 0);
        std::string slot_text = std::to_string(index), parent_text = std::to_string(parent);
        execl(program, program, joining_client_word, slot_text.c_str(), parent_text.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, group);
    shared->slots[index].pid = pid;
    own_process(pid);
    return index;
}

void joining_client_main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], joining_client_word) != 0) {
        return;
    }
    int index = std::atoi(argv[2]);
    parent = static_cast<pid_t>(std::atoi(argv[3]));
    void* at = mmap(nullptr, sizeof(shared_area), PROT_READ | PROT_WRITE, MAP_SHARED,
                    joining_shared_fd, 0);
    if (at == MAP_FAILED || index < 0 || index >= fleet_capacity || getppid() != parent) {
        _exit(2);
    }
    close(joining_shared_fd);
    shared = static_cast<shared_area*>(at);
    client_main(shared->slots[index], false, true);
}

client_slot& slot_of(int index) {
    return shared->slots[index];
}

void order(int index, uint32_t what) {
    word_set(&shared->slots[index].order, what);
}

bool wait_state(int index, uint32_t state, int timeout_ms) {
    int64_t deadline = mono_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    uint32_t now;
    while ((now = word_get(&shared->slots[index].state)) < state) {
        check_interrupt();
        if (mono_ns() >= deadline) {
            return false;
        }
        word_wait(&shared->slots[index].state, now, 100);
    }
    return true;
}

void release_slot(int index) {
    free_slots.push_back(index);
}

int64_t echo_from_here(bool with_pidfd) {
    return echo_round_trip(static_cast<int32_t>(getpid()), with_pidfd);
}
