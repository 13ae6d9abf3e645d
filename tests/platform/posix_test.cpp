// Linux only: what our kernel-call layer promises beyond what the contract tests pin down on
// both targets, and the inputs that Windows itself does not survive. Test main thread unless a
// case starts threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/handles.h"

// Opens 32 groups of the monitor's shape (a wake event and 63 process handles) under the
// usual soft limit of 1,024 open files, and exits with 0 when all of them work.
// The table slot a handle value names: values are (tag * slots + slot + 1) * 4.
static long slot_of(HANDLE handle) {
    return (reinterpret_cast<LONG_PTR>(handle) / 4 - 1) % handle_slot_count;
}

static void open_a_full_table_and_exit() {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2100) {
        std::fprintf(stderr, "hard limit %lu is below what the monitor needs\n",
                     static_cast<unsigned long>(limit.rlim_max));
        std::exit(2);
    }
    limit.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &limit);

    static HANDLE groups[32][MAXIMUM_WAIT_OBJECTS];
    for (auto& group : groups) {
        group[0] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        for (int i = 1; i < MAXIMUM_WAIT_OBJECTS; ++i) {
            group[i] = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(getpid()));
            if (group[i] == nullptr) {
                std::fprintf(stderr, "OpenProcess failed with %lu\n", GetLastError());
                std::exit(3);
            }
        }
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != limit.rlim_max) {
        std::exit(4);
    }
    for (int g = 0; g < 32; ++g) {
        if (WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, groups[g], FALSE, 0) != WAIT_TIMEOUT) {
            std::exit(5);
        }
        SetEvent(groups[g][0]);
        if (WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, groups[g], FALSE, 0) != WAIT_OBJECT_0) {
            std::exit(6);
        }
    }
    for (auto& group : groups) {
        for (HANDLE h : group) {
            if (!CloseHandle(h)) {
                std::exit(7);
            }
        }
    }
    std::fprintf(stderr, "all fit\n");
    std::exit(0);
}

TEST(posix_layer_limits, two_thousand_sixteen_process_handles_and_thirty_two_events_fit) {
    // The limit is raised once per process: a fresh one, whatever ran here before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(open_a_full_table_and_exit(), testing::ExitedWithCode(0), "all fit");
}

TEST(posix_layer_handles, values_are_multiples_of_four_and_a_closed_value_does_not_come_back) {
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateMutexA(nullptr, FALSE, nullptr);
    for (HANDLE h : {first, second}) {
        ASSERT_NE(h, nullptr);
        EXPECT_GT(reinterpret_cast<LONG_PTR>(h), 0);
        EXPECT_EQ(reinterpret_cast<LONG_PTR>(h) % 4, 0);
    }
    EXPECT_TRUE(CloseHandle(first));
    // A client may hand back a value it kept: once closed, it names nothing, and the handles made
    // after it, many of them in the slot it had, never take it.
    for (int i = 0; i < 3 * handle_slot_count; ++i) {
        HANDLE next = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(next, nullptr);
        ASSERT_NE(next, first);
        ASSERT_NE(next, second);
        ASSERT_TRUE(CloseHandle(next));
    }
    SetLastError(0);
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
}

TEST(posix_layer_bad_input, requests_that_windows_faults_on_or_we_do_not_offer_fail_cleanly) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    const DWORD counts[] = {1, MAXIMUM_WAIT_OBJECTS};
    for (DWORD count : counts) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(count, nullptr, FALSE, 0), WAIT_FAILED); // Windows faults
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(1, &event, TRUE, 0), WAIT_FAILED); // wait for all
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(CloseHandle(event));
}

static void on_signal(int) {}

TEST(posix_layer_wait, signals_delivered_to_a_waiting_thread_do_not_end_its_wait) {
    struct sigaction action = {};
    action.sa_handler = on_signal; // no SA_RESTART: poll returns EINTR
    sigaction(SIGUSR1, &action, nullptr);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<DWORD> infinite_result{0};
    std::atomic<DWORD> timed_result{0};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        timed_result = WaitForSingleObject(event, 60);
        infinite_result = WaitForSingleObject(event, INFINITE);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        pthread_kill(waiter.native_handle(), SIGUSR1);
    }
    EXPECT_TRUE(SetEvent(event));
    waiter.join();
    EXPECT_EQ(timed_result, WAIT_TIMEOUT);
    EXPECT_EQ(infinite_result, WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));
}

// Multi-object waits go through the thread's epoll set, which keeps its registrations from one
// wait to the next; these cases change the objects under it.
TEST(posix_layer_wait_set, object_of_an_earlier_wait_neither_wakes_a_later_one_nor_gets_lost) {
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE c = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE d = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE first[2] = {a, b};
    HANDLE second[2] = {c, d};
    EXPECT_EQ(WaitForMultipleObjects(2, first, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(a)); // a is still registered from the first wait
    EXPECT_EQ(WaitForMultipleObjects(2, second, FALSE, 50), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, first, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(SetEvent(d));
    EXPECT_EQ(WaitForMultipleObjects(2, second, FALSE, 0), WAIT_OBJECT_0 + 1);
    for (HANDLE h : {a, b, c, d}) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(posix_layer_wait_set, new_object_in_the_slot_and_fd_of_a_closed_one_is_waited_on) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE handles[2] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(a));
    // Slots are handed out round robin: go once round the table, so that the next object takes
    // a's slot, and with it a's fd number, under a value of its own.
    HANDLE successor = nullptr;
    for (int i = 0; i < 2 * handle_slot_count && successor == nullptr; ++i) {
        HANDLE h = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        ASSERT_NE(h, nullptr);
        if (slot_of(h) == slot_of(a)) {
            successor = h;
        } else {
            ASSERT_TRUE(CloseHandle(h));
        }
    }
    ASSERT_NE(successor, nullptr);
    EXPECT_NE(successor, a);
    handles[0] = successor;
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(successor));
    EXPECT_TRUE(CloseHandle(b));
}

TEST(posix_layer_wait_set, forked_child_waiting_leaves_the_parents_waits_intact) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE parents[2] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, parents, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(b)); // b's report now waits in the parent's set
    pid_t child = fork();
    if (child == 0) {
        HANDLE own[2] = {CreateEventA(nullptr, TRUE, TRUE, nullptr),
                         CreateEventA(nullptr, FALSE, FALSE, nullptr)};
        _exit(WaitForMultipleObjects(2, own, FALSE, 0) == WAIT_OBJECT_0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(WaitForMultipleObjects(2, parents, FALSE, 2000), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}
