// The fault-injection seam on both targets: a patched entry of platform_calls is what a caller
// of the call by its Windows name gets, and platform_calls_reset() brings the system's own
// back. Test main thread; entries are patched only while no other thread runs.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/platform.h"

namespace {

// What the scripted multi-object wait gives.
DWORD scripted_result;
DWORD scripted_error;

DWORD WINAPI scripted_wait(DWORD, const HANDLE*, BOOL, DWORD) {
    SetLastError(scripted_error);
    return scripted_result;
}

HANDLE WINAPI failing_create_event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

HANDLE WINAPI failing_create_mutex(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}

std::uintptr_t __cdecl failing_begin_thread(void(__cdecl*)(void*), unsigned, void*) {
    errno = EAGAIN;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return static_cast<std::uintptr_t>(-1);
}

// Real for the first call, failing from the second on: a replacement that wants the real
// behaviour calls the default entry.
int event_creations;
HANDLE WINAPI second_create_event_fails(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                                        BOOL initial_state, LPCSTR name) {
    if (++event_creations == 1) {
        return platform_call_defaults.create_event(attributes, manual_reset, initial_state, name);
    }
    return failing_create_event(attributes, manual_reset, initial_state, name);
}

int thread_runs;
void __cdecl count_run(void* done) {
    ++thread_runs;
    SetEvent(static_cast<HANDLE>(done));
}

// Puts the defaults back even when an assertion ends a test early.
struct FaultSeam : testing::Test {
    void TearDown() override {
        platform_calls_reset();
    }
};

} // namespace

TEST_F(FaultSeam, ScriptedMultiWaitResultReachesTheCallerAndResetRestoresTheRealOne) {
    HANDLE signalled = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(signalled, nullptr);
    struct scripted_case {
        DWORD result;
        DWORD error;
    };
    const scripted_case cases[] = {
        {WAIT_ABANDONED_0 + 0, 0},
        {WAIT_ABANDONED_0 + 5, 0},
        {WAIT_ABANDONED_0 + 63, 0},
        {WAIT_TIMEOUT, 0},
        {WAIT_FAILED, ERROR_INVALID_PARAMETER},
    };
    for (const scripted_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "result " << c.result);
        scripted_result = c.result;
        scripted_error = c.error;
        platform_calls.wait_for_multiple_objects = scripted_wait;
        SetLastError(1234);
        EXPECT_EQ(WaitForMultipleObjects(1, &signalled, FALSE, INFINITE), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        platform_calls_reset();
        EXPECT_EQ(WaitForMultipleObjects(1, &signalled, FALSE, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(CloseHandle(signalled));
}

TEST_F(FaultSeam, FailingCreationCallsReachTheCallerAndResetRestoresTheRealOnes) {
    platform_calls.create_event = failing_create_event;
    platform_calls.create_mutex = failing_create_mutex;
    platform_calls.begin_thread = failing_begin_thread;
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    errno = 0;
    EXPECT_EQ(_beginthread(count_run, 4096, nullptr), static_cast<std::uintptr_t>(-1));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(thread_runs, 0);

    platform_calls_reset();
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(done, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_NE(_beginthread(count_run, 4096, done), static_cast<std::uintptr_t>(-1));
    EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(thread_runs, 1);
    EXPECT_TRUE(CloseHandle(done));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST_F(FaultSeam, ReplacementCanPassCallsOnAndFailOnlyALaterOne) {
    platform_calls.create_event = second_create_event_fails;
    HANDLE first = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0); // a real event
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(event_creations, 2);
    EXPECT_TRUE(CloseHandle(first));
}
