// The fault-injection seam on both targets, through the one recorder of kernel calls that every
// test uses (tests/support/kernel_seam.h): a call by its Windows name reaches the entry that the
// recorder put into platform_calls, a fault of the shape "fail the N-th call of X, once or from
// then on" reaches the caller with its result and last error without reaching the system, and
// platform_calls_reset() brings the system's own calls back. Test main thread; entries are
// patched only while no other thread runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "tests/support/kernel_seam.h"

namespace {

// A made-up error code that no real call gives here.
constexpr DWORD injected = 0x2468;

// This process's own id: a pid that OpenProcess would open.
DWORD own_process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<DWORD>(getpid());
#endif
}

int thread_runs;
void __cdecl count_run(void* done) {
    ++thread_runs;
    SetEvent(static_cast<HANDLE>(done));
}

// Puts the defaults back even when an assertion ends a test early.
struct fault_seam : testing::Test {
    void SetUp() override {
        seam::install();
    }
    void TearDown() override {
        platform_calls_reset();
    }
};

} // namespace

TEST_F(fault_seam, scripted_multi_wait_result_reaches_the_caller_and_reset_restores_the_real_one) {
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
    size_t recorded = 0;
    for (const scripted_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "result " << c.result);
        seam::install();
        seam::script_wait(c.result, c.error);
        SetLastError(1234);
        EXPECT_EQ(WaitForMultipleObjects(1, &signalled, FALSE, INFINITE), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(seam::calls("WaitForMultipleObjects").size(), ++recorded);
        platform_calls_reset();
        EXPECT_EQ(WaitForMultipleObjects(1, &signalled, FALSE, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(seam::calls("WaitForMultipleObjects").size(), recorded) << "not recorded";
    }
    EXPECT_TRUE(CloseHandle(signalled));
}

// Each call that can fail, failed by the recorder: the caller sees the call's own failure and
// the injected error, and the system never sees the call.
struct failing_call {
    const char* name;
    std::function<bool()> fails; // makes the call; true when it reported failure
};

class every_call : public fault_seam, public testing::WithParamInterface<failing_call> {};

TEST_P(every_call, fails_in_its_own_way_with_the_injected_error_and_reaches_no_system_call) {
    const failing_call& c = GetParam();
    seam::fail_call(c.name, 1, injected);
    SetLastError(0);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(GetLastError(), injected);
    std::vector<seam::kernel_call> made = seam::calls(c.name);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].faulted);
    EXPECT_EQ(made[0].error, injected);
}

HANDLE event_for_test() {
    return platform_call_defaults.create_event(nullptr, TRUE, FALSE, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    calls, every_call,
    testing::Values(
        failing_call{"OpenProcess",
                     [] { return OpenProcess(SYNCHRONIZE, FALSE, own_process_id()) == nullptr; }},
        failing_call{"CloseHandle",
                     [] {
                         HANDLE e = event_for_test();
                         bool failed = !CloseHandle(e);
                         // Still open: the fault kept the close from the system.
                         bool open = platform_call_defaults.set_event(e) != 0;
                         platform_call_defaults.close_handle(e);
                         return failed && open;
                     }},
        failing_call{"SetEvent",
                     [] {
                         HANDLE e = event_for_test();
                         bool failed = !SetEvent(e);
                         bool unset =
                             platform_call_defaults.wait_for_single_object(e, 0) == WAIT_TIMEOUT;
                         platform_call_defaults.close_handle(e);
                         return failed && unset;
                     }},
        failing_call{"CreateEventA",
                     [] { return CreateEventA(nullptr, FALSE, FALSE, nullptr) == nullptr; }},
        failing_call{"CreateMutexA",
                     [] { return CreateMutexA(nullptr, FALSE, nullptr) == nullptr; }},
        failing_call{"ReleaseMutex",
                     [] {
                         HANDLE m = platform_call_defaults.create_mutex(nullptr, TRUE, nullptr);
                         bool failed = !ReleaseMutex(m);
                         bool still_owned = platform_call_defaults.release_mutex(m) != 0;
                         platform_call_defaults.close_handle(m);
                         return failed && still_owned;
                     }},
        failing_call{"WaitForSingleObject",
                     [] {
                         HANDLE e = event_for_test();
                         platform_call_defaults.set_event(e);
                         bool failed = WaitForSingleObject(e, 0) == WAIT_FAILED;
                         platform_call_defaults.close_handle(e);
                         return failed;
                     }},
        failing_call{"WaitForMultipleObjects",
                     [] {
                         HANDLE e = event_for_test();
                         platform_call_defaults.set_event(e);
                         bool failed = WaitForMultipleObjects(1, &e, FALSE, 0) == WAIT_FAILED;
                         platform_call_defaults.close_handle(e);
                         return failed;
                     }},
        failing_call{"_beginthread",
                     [] {
                         errno = 0;
                         bool failed = _beginthread(count_run, 4096, nullptr) ==
                                       static_cast<std::uintptr_t>(-1);
                         return failed && errno == EAGAIN && thread_runs == 0;
                     }}),
    [](const testing::TestParamInfo<failing_call>& p) {
        std::string name = p.param.name;
        return name[0] == '_' ? name.substr(1) : name;
    });

// The fault's shape: only the N-th call from now fails, once or from then on, until healed.
struct shape_case {
    const char* name;
    seam::fault_span span;
    std::vector<bool> fails; // of the calls from now on, in order
};

class fault_shape : public fault_seam, public testing::WithParamInterface<shape_case> {};

TEST_P(fault_shape, fails_the_nth_call_once_or_from_then_on_until_healed) {
    const shape_case& c = GetParam();
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr); // before the fault: not counted
    ASSERT_NE(first, nullptr);
    seam::fail_call("CreateEventA", 2, injected, c.span);
    std::vector<bool> failed;
    for (size_t i = 0; i < c.fails.size(); i++) {
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        failed.push_back(e == nullptr);
        if (e != nullptr) {
            EXPECT_TRUE(CloseHandle(e));
        } else {
            EXPECT_EQ(GetLastError(), injected);
        }
    }
    EXPECT_EQ(failed, c.fails);

    seam::heal("CreateEventA");
    HANDLE healed = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(healed, nullptr);
    EXPECT_EQ(WaitForSingleObject(healed, 0), WAIT_OBJECT_0) << "a real event again";
    EXPECT_TRUE(CloseHandle(healed));
    EXPECT_TRUE(CloseHandle(first));
}

INSTANTIATE_TEST_SUITE_P(
    spans, fault_shape,
    testing::Values(shape_case{"Once", seam::once, {false, true, false, false}},
                    shape_case{"FromThenOn", seam::from_then_on, {false, true, true, true}}),
    [](const testing::TestParamInfo<shape_case>& p) { return std::string(p.param.name); });

TEST_F(fault_seam, reset_restores_the_systems_calls_after_a_fault) {
    seam::fail_call("CreateEventA", 1, injected, seam::from_then_on);
    seam::fail_call("_beginthread", 1, injected, seam::from_then_on);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);

    platform_calls_reset();
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(done, nullptr);
    EXPECT_NE(_beginthread(count_run, 4096, done), static_cast<std::uintptr_t>(-1));
    EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(thread_runs, 1);
    EXPECT_TRUE(CloseHandle(done));
    EXPECT_EQ(seam::calls("CreateEventA").size(), 1u) << "only the call before the reset";
}
