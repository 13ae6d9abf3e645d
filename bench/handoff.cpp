// Benchmark, Linux: the thread hand-offs of a cleanup beside the kernel's floor, in one process
// as in the monitor, on words of a MAP_SHARED file mapping as in the node segment.
//  1. The hand-off pair of an exchange: the requester resets the done word, posts the request
//     word and waits on done (node/events.h, in the 200 ms slices of the exchange); a second
//     thread, the control thread's stand-in, waits on the request, resets it and posts done.
//     Floors: the same round trip over bare shared futex words, and over two eventfds.
//  2. The same pair with the control thread's work of a deregistration between its wake and
//     its answer, through the platform layer: take the table mutex, signal the watcher's wake
//     event, give the mutex back, close the process handle (WaitForSingleObject, SetEvent,
//     ReleaseMutex, CloseHandle). Floor: the bare futex round trip with the same work done by
//     bare calls (a pthread mutex, an eventfd write, the pidfd's close); and that work alone,
//     in one thread, without the wake-ups that make most of the noise.
//  3. The watcher's wake from its multi-object wait: WaitForMultipleObjects on 64 handles (an
//     event, then 63 pidfds of live processes) woken by SetEvent of the event from another
//     thread, beside a bare poll on one eventfd woken by a write from another thread.
//  4. What a post costs its caller when nobody waits: node_event_post beside a bare store.
// Rounds interleave the methods, in an order that turns each round, so that all see the same
// machine; each figure is printed as median and p99 with the ratio of medians. A gap between
// the round trips of items 1 and 2 lets both threads fall asleep for long, as a cleanup's do
// (their processors may idle, and a wake-up then costs more).
//
//   bench_handoff [rounds, default 2000] [gap between round trips in us, default 0]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench/support.h"
#include "node/events.h"
#include "platform/platform.h"

namespace {

constexpr int warm_up_rounds = 50;
constexpr int live_count = MAXIMUM_WAIT_OBJECTS - 1;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Bare shared futex words (support.h): the floor's own wait and wake, nothing around them.
void bare_post(uint32_t* word) {
    word_set(word, 1);
}

void bare_wait(uint32_t* word) {
    while (word_get(word) == 0) {
        word_wait(word, 0, 1000);
    }
}

void eventfd_post(int fd) {
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) != sizeof one) {
        die("eventfd write");
    }
}

void eventfd_take(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0) {
        if (errno != EINTR) {
            die("eventfd read");
        }
    }
}

// The words of one responder: request and done, each on a cache line of its own in the shared
// mapping, and a stop flag.
struct words {
    uint32_t request;
    uint32_t pad1[15];
    uint32_t done;
    uint32_t pad2[15];
};

enum method { m_node, m_bare, m_eventfd, m_node_work, m_bare_work, method_count };

const char* const method_names[method_count] = {
    "node events (request, done)", "floor: bare shared futex words", "floor: two eventfds",
    "node events + platform work", "floor: bare futex + bare work",
};

// What one round hands the responder to close and signal; set before the request is posted.
struct work {
    HANDLE table_mutex = nullptr;
    HANDLE wake_event = nullptr;
    HANDLE process = nullptr; // closed by the responder
    pthread_mutex_t* bare_mutex = nullptr;
    int bare_event = -1;
    int pidfd = -1; // closed by the responder
};

struct responder {
    method kind;
    words* w;
    int request_fd = -1; // eventfd method
    int done_fd = -1;
    work job;
    std::atomic<bool> stop{false};
    pthread_t thread;
};

void platform_work(work& job) {
    if (WaitForSingleObject(job.table_mutex, INFINITE) != WAIT_OBJECT_0 ||
        !SetEvent(job.wake_event) || !ReleaseMutex(job.table_mutex) || !CloseHandle(job.process)) {
        std::fprintf(stderr, "platform work failed: error %lu\n", GetLastError());
        std::exit(1);
    }
}

void bare_work(work& job) {
    pthread_mutex_lock(job.bare_mutex);
    eventfd_post(job.bare_event);
    pthread_mutex_unlock(job.bare_mutex);
    close(job.pidfd);
}

void* respond(void* address) {
    auto* r = static_cast<responder*>(address);
    for (;;) {
        switch (r->kind) {
        case m_node:
        case m_node_work:
            node_event_wait(&r->w->request, -1);
            if (r->stop.load()) {
                return nullptr;
            }
            if (r->kind == m_node_work) {
                platform_work(r->job);
            }
            node_event_reset(&r->w->request);
            node_event_post(&r->w->done);
            break;
        case m_bare:
        case m_bare_work:
            bare_wait(&r->w->request);
            if (r->stop.load()) {
                return nullptr;
            }
            if (r->kind == m_bare_work) {
                bare_work(r->job);
            }
            std::atomic_ref<uint32_t>(r->w->request).store(0);
            bare_post(&r->w->done);
            break;
        case m_eventfd:
            eventfd_take(r->request_fd);
            if (r->stop.load()) {
                return nullptr;
            }
            eventfd_post(r->done_fd);
            break;
        default:
            return nullptr;
        }
    }
}

// The requester's side of one round trip, as node/exchange.cpp waits for done: slices of
// 200 ms until it is posted.
int64_t round_trip(responder& r) {
    int64_t start = 0;
    switch (r.kind) {
    case m_node:
    case m_node_work:
        node_event_reset(&r.w->done);
        start = mono_ns();
        node_event_post(&r.w->request);
        while (node_event_wait(&r.w->done, 200) != 0) {
        }
        break;
    case m_bare:
    case m_bare_work:
        std::atomic_ref<uint32_t>(r.w->done).store(0);
        start = mono_ns();
        bare_post(&r.w->request);
        bare_wait(&r.w->done);
        break;
    case m_eventfd:
        start = mono_ns();
        eventfd_post(r.request_fd);
        eventfd_take(r.done_fd);
        break;
    default:
        break;
    }
    return mono_ns() - start;
}

// A child that lives until it is killed.
pid_t start_live_child() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            pause();
        }
    }
    if (pid < 0) {
        die("fork");
    }
    return pid;
}

struct figure {
    std::vector<int64_t> ns;
    double median() {
        std::sort(ns.begin(), ns.end());
        return static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    }
    double p99() {
        std::sort(ns.begin(), ns.end());
        return static_cast<double>(ns[(ns.size() - 1) * 99 / 100]) / 1000.0;
    }
};

void print(const char* name, figure& f) {
    std::printf("  %-44s median %8.2f us   p99 %8.2f us\n", name, f.median(), f.p99());
}

void print_ratio(const char* what, figure& monitor, figure& floor) {
    std::printf("  ratio of medians, %s: %.3f (p99: %.3f)\n", what,
                monitor.median() / floor.median(), monitor.p99() / floor.p99());
}

// The wake from a multi-object wait: the waiter on 64 handles, or on one eventfd, woken by a
// second thread after the waiter has had time to block.
struct waker {
    HANDLE event = nullptr;
    int fd = -1;
    uint32_t go = 0; // 1: wake through the event, 2: through the fd, 3: end
    std::atomic<int64_t> woke_at{0};
    pthread_t thread;
};

void* wake_after_pause(void* address) {
    auto* w = static_cast<waker*>(address);
    for (;;) {
        while (word_get(&w->go) == 0) {
            word_wait(&w->go, 0, 1000);
        }
        uint32_t go = std::atomic_ref<uint32_t>(w->go).exchange(0);
        if (go == 3) {
            return nullptr;
        }
        timespec pause = {0, 200000}; // the waiter blocks meanwhile
        nanosleep(&pause, nullptr);
        w->woke_at.store(mono_ns());
        if (go == 1) {
            SetEvent(w->event);
        } else {
            eventfd_post(w->fd);
        }
    }
}

void start_waker(waker& w, uint32_t how) {
    word_set(&w.go, how);
}

// What every item uses: the words in a shared file mapping, as the node segment's are (the
// futex calls take the shared, not the private, path); live children to open; the objects of
// the control thread's work.
struct bench_objects {
    words* all = nullptr; // method_count responders' words, then an idle one
    pid_t live[live_count];
    pthread_mutex_t bare_mutex = PTHREAD_MUTEX_INITIALIZER;
    int bare_event = -1;
    HANDLE table_mutex = nullptr;
    HANDLE wake_event = nullptr;
};

void begin(bench_objects& o) {
    char path[] = "/tmp/bench-handoff-XXXXXX";
    int file = mkstemp(path);
    if (file < 0 || ftruncate(file, 4096 * 2) != 0) {
        die("mapping file");
    }
    unlink(path);
    void* map = mmap(nullptr, 4096 * 2, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (map == MAP_FAILED) {
        die("mmap");
    }
    o.all = static_cast<words*>(map);
    for (pid_t& pid : o.live) {
        pid = start_live_child();
    }
    o.bare_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    o.table_mutex = CreateMutexA(nullptr, FALSE, nullptr);
    o.wake_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (o.bare_event < 0 || o.table_mutex == nullptr || o.wake_event == nullptr) {
        die("objects");
    }
}

void end(bench_objects& o) {
    for (pid_t pid : o.live) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

work work_of(bench_objects& o) {
    work job;
    job.table_mutex = o.table_mutex;
    job.wake_event = o.wake_event;
    job.bare_mutex = &o.bare_mutex;
    job.bare_event = o.bare_event;
    return job;
}

// The watcher's wake event and the bare one, taken back untimed after a round's work.
void drain_work(bench_objects& o) {
    WaitForSingleObject(o.wake_event, 0);
    uint64_t drained;
    while (read(o.bare_event, &drained, sizeof drained) > 0) {
    }
}

void start_responders(bench_objects& o, responder (&responders)[method_count]) {
    for (int m = 0; m < method_count; ++m) {
        responder& r = responders[m];
        r.kind = static_cast<method>(m);
        r.w = &o.all[m];
        r.request_fd = eventfd(0, EFD_CLOEXEC);
        r.done_fd = eventfd(0, EFD_CLOEXEC);
        r.job = work_of(o);
        if (r.request_fd < 0 || r.done_fd < 0 ||
            pthread_create(&r.thread, nullptr, respond, &r) != 0) {
            die("responder");
        }
    }
}

void stop_responders(responder (&responders)[method_count]) {
    for (responder& r : responders) {
        r.stop.store(true);
        switch (r.kind) {
        case m_node:
        case m_node_work:
            node_event_post(&r.w->request);
            break;
        case m_bare:
        case m_bare_work:
            bare_post(&r.w->request);
            break;
        default:
            eventfd_post(r.request_fd);
            break;
        }
        pthread_join(r.thread, nullptr);
        close(r.request_fd);
        close(r.done_fd);
    }
}

// Gives the responder of a method with work the process to close in this round.
void hand_process(bench_objects& o, responder& r) {
    if (r.kind == m_node_work) {
        r.job.process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(o.live[0]));
        if (r.job.process == nullptr) {
            die("OpenProcess");
        }
    } else if (r.kind == m_bare_work) {
        r.job.pidfd = pidfd_open(o.live[0], 0);
        if (r.job.pidfd < 0) {
            die("pidfd_open");
        }
    }
}

// Items 1 and 2: every method's round trips, interleaved.
void exchange_pairs(bench_objects& o, int rounds, int gap_us) {
    responder responders[method_count];
    start_responders(o, responders);
    figure trips[method_count];
    for (int round = 0; round < warm_up_rounds + rounds; ++round) {
        for (int i = 0; i < method_count; ++i) {
            responder& r = responders[(round + i) % method_count];
            hand_process(o, r);
            if (gap_us > 0) {
                timespec gap = {gap_us / 1000000, (gap_us % 1000000) * 1000L};
                nanosleep(&gap, nullptr);
            }
            int64_t ns = round_trip(r);
            if (round >= warm_up_rounds) {
                trips[r.kind].ns.push_back(ns);
            }
            drain_work(o);
        }
    }
    stop_responders(responders);
    std::printf("1. exchange hand-off pair, request and answer (%d round trips each)\n", rounds);
    print(method_names[m_node], trips[m_node]);
    print(method_names[m_bare], trips[m_bare]);
    print(method_names[m_eventfd], trips[m_eventfd]);
    print_ratio("node events / bare futex", trips[m_node], trips[m_bare]);
    print_ratio("node events / eventfds", trips[m_node], trips[m_eventfd]);
    std::printf("2. the same with the control thread's work of a deregistration\n");
    print(method_names[m_node_work], trips[m_node_work]);
    print(method_names[m_bare_work], trips[m_bare_work]);
    print_ratio("node + platform / bare", trips[m_node_work], trips[m_bare_work]);
}

// Item 2's work alone, in this thread: no wake-up in the figure.
void work_alone(bench_objects& o, int rounds) {
    figure worked, bare_worked;
    work job = work_of(o);
    for (int round = 0; round < warm_up_rounds + rounds; ++round) {
        job.process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(o.live[0]));
        job.pidfd = pidfd_open(o.live[0], 0);
        if (job.process == nullptr || job.pidfd < 0) {
            die("OpenProcess");
        }
        bool platform_first = round % 2 == 0;
        int64_t t0 = mono_ns();
        platform_first ? platform_work(job) : bare_work(job);
        int64_t t1 = mono_ns();
        platform_first ? bare_work(job) : platform_work(job);
        int64_t t2 = mono_ns();
        if (round >= warm_up_rounds) {
            worked.ns.push_back(platform_first ? t1 - t0 : t2 - t1);
            bare_worked.ns.push_back(platform_first ? t2 - t1 : t1 - t0);
        }
        drain_work(o);
    }
    std::printf("   the work alone, in one thread (%d each)\n", rounds);
    print("platform: mutex, SetEvent, release, close", worked);
    print("floor: pthread mutex, write, unlock, close", bare_worked);
    print_ratio("platform / bare", worked, bare_worked);
}

// One wake of the waiter: through the multi-object wait on the handles, or the poll of the fd.
int64_t wake_once(waker& w, HANDLE (&handles)[MAXIMUM_WAIT_OBJECTS], bool through_wait) {
    start_waker(w, through_wait ? 1 : 2);
    if (through_wait) {
        DWORD result = WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles, FALSE, 5000);
        if (result != WAIT_OBJECT_0) {
            std::fprintf(stderr, "wait gave %lu\n", result);
            std::exit(1);
        }
    } else {
        pollfd one = {w.fd, POLLIN, 0};
        if (poll(&one, 1, 5000) != 1) {
            die("poll");
        }
        eventfd_take(w.fd);
    }
    return mono_ns() - w.woke_at.load();
}

// A wait right after the array changed as a cleanup changes it: one process taken out near the
// front, every later one a position lower (here it comes back at the end, so that the count
// stays), with the wake event signalled, as the watcher's refresh finds it.
int64_t shifted_wait(HANDLE (&handles)[MAXIMUM_WAIT_OBJECTS], HANDLE event) {
    HANDLE out = handles[1];
    for (int i = 1; i < MAXIMUM_WAIT_OBJECTS - 1; ++i) {
        handles[i] = handles[i + 1];
    }
    handles[MAXIMUM_WAIT_OBJECTS - 1] = out;
    SetEvent(event);
    int64_t t0 = mono_ns();
    DWORD result = WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles, FALSE, 0);
    int64_t t1 = mono_ns();
    if (result != WAIT_OBJECT_0) {
        std::fprintf(stderr, "wait gave %lu\n", result);
        std::exit(1);
    }
    return t1 - t0;
}

// Item 3: the wake of a multi-object wait, and a wait after the array moved.
void multi_object_wakes(bench_objects& o, int rounds) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    waker w;
    w.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w.fd = eventfd(0, EFD_CLOEXEC);
    handles[0] = w.event;
    for (int i = 0; i < live_count; ++i) {
        handles[i + 1] = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(o.live[i]));
        if (handles[i + 1] == nullptr) {
            die("OpenProcess");
        }
    }
    if (w.event == nullptr || w.fd < 0 ||
        pthread_create(&w.thread, nullptr, wake_after_pause, &w) != 0) {
        die("waker");
    }
    figure multi, polled, shifted;
    int wake_rounds = rounds / 4 < 100 ? 100 : rounds / 4;
    for (int round = 0; round < warm_up_rounds + wake_rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            bool through_wait = (round + i) % 2 == 0;
            int64_t ns = wake_once(w, handles, through_wait);
            if (round >= warm_up_rounds) {
                (through_wait ? multi : polled).ns.push_back(ns);
            }
        }
    }
    for (int round = 0; round < warm_up_rounds + rounds; ++round) {
        int64_t ns = shifted_wait(handles, w.event);
        if (round >= warm_up_rounds) {
            shifted.ns.push_back(ns);
        }
    }
    start_waker(w, 3);
    pthread_join(w.thread, nullptr);
    std::printf("3. wake of a waiting thread by another (%d rounds each)\n", wake_rounds);
    print("WaitForMultipleObjects, 64 handles, SetEvent", multi);
    print("floor: poll on one eventfd, write", polled);
    print_ratio("multi-object wait / poll", multi, polled);
    std::printf("   a wait on 64 handles after one moved out, wake event signalled (%d)\n", rounds);
    print("WaitForMultipleObjects", shifted);
}

// Item 4: a post that nobody waits for, beside a store.
void idle_posts(bench_objects& o, int rounds) {
    figure posted, stored;
    uint32_t* idle_word = &o.all[method_count].request;
    for (int round = 0; round < warm_up_rounds + rounds; ++round) {
        int64_t t0 = mono_ns();
        node_event_post(idle_word);
        int64_t t1 = mono_ns();
        std::atomic_ref<uint32_t>(*idle_word).store(1);
        int64_t t2 = mono_ns();
        node_event_reset(idle_word);
        if (round >= warm_up_rounds) {
            posted.ns.push_back(t1 - t0);
            stored.ns.push_back(t2 - t1);
        }
    }
    std::printf("4. a post that nobody waits for (%d each)\n", rounds);
    print("node_event_post", posted);
    print("floor: a store", stored);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    int gap_us = argc > 2 ? std::atoi(argv[2]) : 0;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: %s [rounds] [gap in us]\n", argv[0]);
        return 2;
    }
    bench_objects objects;
    begin(objects);
    exchange_pairs(objects, rounds, gap_us);
    work_alone(objects, rounds);
    multi_object_wakes(objects, rounds);
    idle_posts(objects, rounds);
    end(objects); // every thread of ours has ended in its item
    return 0;
}
