// Contract tests of the kernel calls that the monitor makes, one source for both targets.
// Under Wine they show what Windows does; on Linux our layer (platform/posix/) must give the
// same answers. Each case runs in a process of its own (ctest), on the test's main thread
// unless it starts threads of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/poll.h"

#if defined(_WIN32)
// The process's open handles: what a call that leaks would leave behind. Wine does not keep
// this count (it gives 0), so there the check shows nothing; on Linux it counts fds.
static DWORD open_handle_count() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}
#else
#include <dirent.h>

// The process's open file descriptors: what a call that leaks would leave behind.
static DWORD open_handle_count() {
    DWORD count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}
#endif

// A value that no call has given as a handle.
static const HANDLE never_issued = reinterpret_cast<HANDLE>(0x7FFFFFC);

static const DWORD process_rights = SYNCHRONIZE | PROCESS_QUERY_INFORMATION;

// A call's result together with the last error it left.
struct outcome {
    DWORD result;
    DWORD error;
};

static outcome wait_one(HANDLE object, DWORD milliseconds) {
    SetLastError(0);
    DWORD result = WaitForSingleObject(object, milliseconds);
    return {result, GetLastError()};
}

static outcome wait_any(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    SetLastError(0);
    DWORD result = WaitForMultipleObjects(count, handles, FALSE, milliseconds);
    return {result, GetLastError()};
}

#define EXPECT_OUTCOME(actual, expected_result, expected_error)                                    \
    do {                                                                                           \
        outcome got = (actual);                                                                    \
        EXPECT_EQ(got.result, static_cast<DWORD>(expected_result));                                \
        EXPECT_EQ(got.error, static_cast<DWORD>(expected_error));                                  \
    } while (0)

TEST(kernel_event, pending_signal_is_taken_by_exactly_the_waits_it_should) {
    struct event_case {
        BOOL manual_reset;
        BOOL initial_state;
        int signals;
        DWORD first_wait;
        DWORD second_wait;
    };
    const event_case cases[] = {
        {FALSE, FALSE, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, FALSE, 1, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {FALSE, FALSE, 2, WAIT_OBJECT_0, WAIT_TIMEOUT}, // two signals wake one wait
        {FALSE, TRUE, 0, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {FALSE, TRUE, 1, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {TRUE, FALSE, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {TRUE, FALSE, 1, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {TRUE, TRUE, 0, WAIT_OBJECT_0, WAIT_OBJECT_0},
    };
    for (const event_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual_reset << ", initial "
                                        << c.initial_state << ", signals " << c.signals);
        HANDLE event = CreateEventA(nullptr, c.manual_reset, c.initial_state, nullptr);
        ASSERT_NE(event, nullptr);
        for (int i = 0; i < c.signals; ++i) {
            EXPECT_TRUE(SetEvent(event));
        }
        EXPECT_EQ(WaitForSingleObject(event, 0), c.first_wait);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.second_wait);
        EXPECT_TRUE(CloseHandle(event));
    }
}

TEST(kernel_event, one_signal_wakes_one_of_two_waiters) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
            ++woken;
        }
    };
    std::thread first(waiter);
    std::thread second(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let both block
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(poll_until([&] { return woken == 1; }, 10000, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a second wake would show
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(SetEvent(event));
    first.join();
    second.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(kernel_event, creation_clears_the_last_error) {
    SetLastError(1234);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(1234);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST(kernel_wait, multi_wait_reports_the_lowest_and_takes_only_the_event_it_reports) {
    test_child live1, ending, live2;
    ASSERT_TRUE(start_child(live1));
    ASSERT_TRUE(start_child(ending));
    ASSERT_TRUE(start_child(live2));
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE handles[4] = {event, OpenProcess(process_rights, FALSE, live1.pid),
                         OpenProcess(process_rights, FALSE, ending.pid),
                         OpenProcess(process_rights, FALSE, live2.pid)};
    for (HANDLE h : handles) {
        ASSERT_NE(h, nullptr);
    }
    EXPECT_OUTCOME(wait_any(4, handles, 0), WAIT_TIMEOUT, 0);

    ASSERT_TRUE(end_child(ending));
    ASSERT_EQ(reap_child(ending), child_ended);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_OUTCOME(wait_any(4, handles, 0), WAIT_OBJECT_0, 0);
    EXPECT_OUTCOME(wait_any(4, handles, 0), WAIT_OBJECT_0 + 2, 0);
    EXPECT_OUTCOME(wait_any(4, handles, INFINITE), WAIT_OBJECT_0 + 2, 0);

    // The event after the process: the process is reported and the event stays signalled.
    HANDLE process_first[2] = {handles[2], event};
    EXPECT_TRUE(SetEvent(event));
    EXPECT_OUTCOME(wait_any(2, process_first, INFINITE), WAIT_OBJECT_0, 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    for (HANDLE h : handles) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(kernel_wait, handle_twice_in_one_wait_is_reported_at_its_first_position) {
    HANDLE quiet = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE handles[3] = {quiet, event, event};
    EXPECT_OUTCOME(wait_any(3, handles, 0), WAIT_OBJECT_0 + 1, 0);
    EXPECT_OUTCOME(wait_any(3, handles, 0), WAIT_TIMEOUT, 0); // taken once, not twice
    EXPECT_TRUE(CloseHandle(quiet));
    EXPECT_TRUE(CloseHandle(event));
}

TEST(kernel_wait, time_out_is_waited_before_wait_timeout) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_OUTCOME(wait_one(event, 60), WAIT_TIMEOUT, 0);
    // Windows' clock ticks at about 16 ms, so only a clearly shorter wait is wrong.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_TRUE(CloseHandle(event));
}

TEST(kernel_wait, signal_from_another_thread_ends_an_infinite_multi_wait) {
    HANDLE events[3] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(events[2]);
    });
    EXPECT_OUTCOME(wait_any(3, events, INFINITE), WAIT_OBJECT_0 + 2, 0);
    signaller.join();
    for (HANDLE h : events) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(kernel_process, handle_before_and_after_the_end_and_after_close) {
    test_child child;
    ASSERT_TRUE(start_child(child));
    HANDLE process = OpenProcess(process_rights, FALSE, child.pid);
    ASSERT_NE(process, nullptr);
    EXPECT_OUTCOME(wait_one(process, 0), WAIT_TIMEOUT, 0);

    ASSERT_TRUE(end_child(child));
    EXPECT_OUTCOME(wait_one(process, INFINITE), WAIT_OBJECT_0, 0);
    ASSERT_EQ(reap_child(child), child_ended);
    EXPECT_OUTCOME(wait_one(process, 0), WAIT_OBJECT_0, 0); // signalled for good

    EXPECT_TRUE(CloseHandle(process));
    EXPECT_OUTCOME(wait_one(process, 0), WAIT_FAILED, ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(process));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(kernel_process, ended_but_unreaped_process_opens_signalled) {
    test_child child;
    ASSERT_TRUE(start_exiting_child(child, 3));
    HANDLE first = OpenProcess(process_rights, FALSE, child.pid);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
    HANDLE after_end = OpenProcess(process_rights, FALSE, child.pid);
    ASSERT_NE(after_end, nullptr);
    EXPECT_EQ(WaitForSingleObject(after_end, 0), WAIT_OBJECT_0);
    EXPECT_EQ(reap_child(child), 3);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(after_end));
}

TEST(kernel_process, close_while_other_threads_wait_leaves_their_waits_intact) {
    test_child child;
    ASSERT_TRUE(start_child(child));
    HANDLE process = OpenProcess(process_rights, FALSE, child.pid);
    HANDLE quiet = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(process, nullptr);
    ASSERT_NE(quiet, nullptr);
    const DWORD pending = WAIT_FAILED - 1;
    std::atomic<DWORD> single{pending};
    std::atomic<DWORD> multi{pending};
    std::thread single_waiter([&] { single = WaitForSingleObject(process, INFINITE); });
    std::thread multi_waiter([&] {
        HANDLE handles[2] = {quiet, process};
        multi = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let both block
    EXPECT_TRUE(CloseHandle(process));
    // A handle made now may take the closed one's value; the waits must not take it for the
    // process, so it stays unsignalled until a wait that did is to be released.
    HANDLE successor = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(single, pending);
    EXPECT_EQ(multi, pending);
    ASSERT_TRUE(end_child(child));
    bool both_ended = poll_until([&] { return single != pending && multi != pending; }, 10000, 1);
    EXPECT_TRUE(both_ended);
    if (!both_ended) {
        SetEvent(successor);
        SetEvent(quiet);
    }
    single_waiter.join();
    multi_waiter.join();
    EXPECT_EQ(single, WAIT_OBJECT_0);
    EXPECT_EQ(multi, WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(CloseHandle(successor));
    EXPECT_TRUE(CloseHandle(quiet));
}

TEST(kernel_process, open_process_of_a_pid_without_process_gives_null) {
    const DWORD pids[] = {0, 0x7FFFFFFC, 0xFFFFFFFF};
    for (DWORD pid : pids) {
        SCOPED_TRACE(testing::Message() << "pid " << pid);
        SetLastError(0);
        EXPECT_EQ(OpenProcess(process_rights, FALSE, pid), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(kernel_mutex, reentrant_owner_blocks_others_until_the_last_release) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);

    std::atomic<bool> taken{false};
    std::atomic<DWORD> stranger_release_error{0};
    std::thread other([&] {
        SetLastError(0);
        if (!ReleaseMutex(mutex)) { // not the owner
            stranger_release_error = GetLastError();
        }
        if (WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0) {
            taken = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ReleaseMutex(mutex);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);
    EXPECT_TRUE(ReleaseMutex(mutex));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // still owned once
    EXPECT_FALSE(taken);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(poll_until([&] { return taken.load(); }, 10000, 1));
    EXPECT_EQ(stranger_release_error, ERROR_NOT_OWNER);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex)); // no longer ours
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    other.join();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST(kernel_mutex, initial_owner_holds_it_and_counts_further_takes) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    DWORD from_other = 0;
    std::thread([&] { from_other = WaitForSingleObject(mutex, 0); }).join();
    EXPECT_EQ(from_other, WAIT_TIMEOUT);
    HANDLE with_event[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), mutex};
    EXPECT_OUTCOME(wait_any(2, with_event, 0), WAIT_OBJECT_0 + 1, 0); // owner takes it again
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    std::thread([&] {
        from_other = WaitForSingleObject(mutex, 0);
        ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(from_other, WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(with_event[0]));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST(kernel_mutex, keeps_other_threads_out) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    const int threads = 4;
    const int rounds = 1000;
    long counter = 0; // plain on purpose: only the mutex keeps the increments apart
    std::atomic<int> failures{0};
    std::thread workers[threads];
    for (std::thread& worker : workers) {
        worker = std::thread([&] {
            for (int i = 0; i < rounds; ++i) {
                if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) {
                    ++failures;
                    return;
                }
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                if (!ReleaseMutex(mutex)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(counter, threads * rounds);
    EXPECT_TRUE(CloseHandle(mutex));
}

// Holders that keep the mutex long enough for the others to fall asleep on it: every release
// must wake a sleeper, also when two sleep and the first to wake takes the release's notice. A
// lost wake-up shows as a bounded wait that runs out.
TEST(kernel_mutex, every_release_reaches_a_thread_that_sleeps_on_it) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    const int threads = 6;
    const int rounds = 300;
    std::atomic<int> timed_out{0}, failures{0}, inside{0}, overlaps{0};
    std::thread workers[threads];
    for (std::thread& worker : workers) {
        worker = std::thread([&] {
            for (int i = 0; i < rounds; ++i) {
                // A wait whose wake-up was lost ends only at its bound (and then may find the
                // mutex free): either way it needed all of it.
                auto start = std::chrono::steady_clock::now();
                DWORD result = WaitForSingleObject(mutex, 3000);
                if (result == WAIT_TIMEOUT ||
                    std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(3000)) {
                    ++timed_out;
                    return;
                }
                if (result != WAIT_OBJECT_0) {
                    ++failures;
                    return;
                }
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 200 : 0));
                inside.fetch_sub(1);
                if (!ReleaseMutex(mutex)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(timed_out, 0) << "a release did not wake a thread that slept on the mutex";
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // free at the end
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

// In a multi-object wait a mutex is one more object: taken when it is free and the lowest
// signalled, left alone when a lower position is reported, and a sleeping wait on it ends at
// its owner's release.
TEST(kernel_wait, multi_wait_takes_a_mutex_only_when_it_reports_it) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr); // this thread owns it
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mutex, nullptr);
    HANDLE handles[2] = {event, mutex};

    DWORD result = 0;
    DWORD released_by_waiter = FALSE;
    auto waited = std::chrono::steady_clock::duration::zero();
    std::thread waiter([&] {
        auto start = std::chrono::steady_clock::now();
        result = WaitForMultipleObjects(2, handles, FALSE, 3000);
        waited = std::chrono::steady_clock::now() - start;
        released_by_waiter = ReleaseMutex(mutex);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // it sleeps on both
    EXPECT_TRUE(ReleaseMutex(mutex));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_LT(waited, std::chrono::milliseconds(3000)) << "the release did not end the wait";
    EXPECT_TRUE(released_by_waiter) << "the wait that reported the mutex owned it";

    // A signalled event below a free mutex: the event is reported, the mutex stays free.
    EXPECT_TRUE(SetEvent(event));
    std::thread other([&] { result = WaitForMultipleObjects(2, handles, FALSE, 0); });
    other.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    std::thread taker([&] {
        result = WaitForSingleObject(mutex, 0);
        released_by_waiter = ReleaseMutex(mutex);
    });
    taker.join();
    EXPECT_EQ(result, WAIT_OBJECT_0) << "nobody took the mutex";
    EXPECT_TRUE(released_by_waiter);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(mutex));
}

struct small_stack_run {
    HANDLE done;
    DWORD error_at_start;
    char text[64];
};

static void __cdecl small_stack_thread(void* argument) {
    small_stack_run* run = static_cast<small_stack_run*>(argument);
    run->error_at_start = GetLastError();
    char buffer[1024]; // a little of the small stack
    std::snprintf(buffer, sizeof buffer, "ran on %u bytes", 4096U);
    std::memcpy(run->text, buffer, sizeof run->text);
    SetLastError(ERROR_INVALID_PARAMETER); // this thread's own
    SetEvent(run->done);
    _endthread();
}

TEST(kernel_thread, starts_with_a4096_byte_stack_and_its_own_last_error) {
    small_stack_run run = {CreateEventA(nullptr, FALSE, FALSE, nullptr), 1234, {}};
    ASSERT_NE(run.done, nullptr);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_NE(_beginthread(small_stack_thread, 4096, &run), static_cast<std::uintptr_t>(-1));
    EXPECT_EQ(WaitForSingleObject(run.done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(run.error_at_start, ERROR_SUCCESS);
    EXPECT_STREQ(run.text, "ran on 4096 bytes");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED); // the thread's error stayed its own
    EXPECT_TRUE(CloseHandle(run.done));
}

TEST(kernel_thread, start_without_a_routine_fails) {
    SetLastError(ERROR_ACCESS_DENIED);
    errno = 0;
    EXPECT_EQ(_beginthread(nullptr, 4096, nullptr), static_cast<std::uintptr_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED); // the run-time library leaves it
}

TEST(kernel_bad_input, every_call_fails_with_invalid_handle_and_leaks_nothing) {
    const DWORD handles_before = open_handle_count();
    HANDLE signalled = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(signalled, nullptr);
    enum bad_kind { null_handle, never_issued_handle, closed_handle };
    for (bad_kind kind : {null_handle, never_issued_handle, closed_handle}) {
        SCOPED_TRACE(testing::Message() << "bad handle kind " << kind);
        HANDLE bad = kind == never_issued_handle ? never_issued : nullptr;
        if (kind == closed_handle) {
            // Made after the trace, which opens handles of its own on Windows (gtest's
            // thread-local registry) that would take the closed value.
            bad = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            ASSERT_TRUE(CloseHandle(bad));
        }
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_OUTCOME(wait_one(bad, 0), WAIT_FAILED, ERROR_INVALID_HANDLE);
        EXPECT_OUTCOME(wait_one(bad, INFINITE), WAIT_FAILED, ERROR_INVALID_HANDLE);
        // One bad handle fails the whole wait, before it takes the signalled event.
        HANDLE mixed[2] = {signalled, bad};
        EXPECT_OUTCOME(wait_any(2, mixed, INFINITE), WAIT_FAILED, ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForSingleObject(signalled, 0), WAIT_OBJECT_0);
    // A failed wait that kept a reference would keep the event's fd open past this close.
    EXPECT_TRUE(CloseHandle(signalled));
    EXPECT_EQ(open_handle_count(), handles_before);
}

TEST(kernel_bad_input, calls_on_an_object_of_another_kind_fail_with_invalid_handle) {
    test_child child;
    ASSERT_TRUE(start_child(child));
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE process = OpenProcess(process_rights, FALSE, child.pid);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(process, nullptr);
    for (HANDLE not_an_event : {mutex, process}) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(not_an_event));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    for (HANDLE not_a_mutex : {event, process}) {
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(not_a_mutex));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // still a free mutex
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
    for (HANDLE h : {event, mutex, process}) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(kernel_bad_input, multi_wait_count_outside_one_to64_fails_with_invalid_parameter) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) {
        h = event;
    }
    EXPECT_OUTCOME(wait_any(MAXIMUM_WAIT_OBJECTS, many, 0), WAIT_OBJECT_0, 0);
    // Counted after a good wait: a thread may keep what its first multi-object wait made
    // (our Linux layer: the thread's epoll set).
    const DWORD handles_before = open_handle_count();
    EXPECT_OUTCOME(wait_any(MAXIMUM_WAIT_OBJECTS + 1, many, 0), WAIT_FAILED,
                   ERROR_INVALID_PARAMETER);
    EXPECT_OUTCOME(wait_any(0xFFFFFFFF, many, 0), WAIT_FAILED, ERROR_INVALID_PARAMETER);
    EXPECT_OUTCOME(wait_any(0, many, 0), WAIT_FAILED, ERROR_INVALID_PARAMETER);
    EXPECT_OUTCOME(wait_any(0, nullptr, INFINITE), WAIT_FAILED, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(open_handle_count(), handles_before);
    EXPECT_TRUE(CloseHandle(event));
}
