// Tests of the ACB table and its registration: add_process, remove_process and
// shutdown_watchers as the control thread calls them, the table mutex, the start handshake, and
// the list of monitor handles that the table could not take. The test's thread plays the control
// thread. Most tests start a stand-in for each watcher (stub_watcher) and use handle values that
// name no object, since the table never waits on a process handle itself; the handshake tests
// run the real watcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/state.h"
#include "tests/support/child.h"
#include "tests/support/kernel_seam.h"
#include "tests/support/recording_middleware.h"
#include "watch/acb_table.h"
#include "watch/internal.h"
#include "watch/registration.h"
#include "watch/watcher.h"

namespace {

using recording::entry;
using recording::entry_texts;
using recording::R;
using seam::fake_handle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t acb_processes = acb_size - 1; // 63 processes to an ACB

// What the stand-ins for the watchers saw: the ACB each copied, and whether the table mutex was
// taken (by add_process, waiting for the handshake) while it copied.
acb stub_copies[acb_count];
std::atomic<bool> stub_copied[acb_count];
std::atomic<bool> stub_found_mutex_free[acb_count];

// Whether another thread could take the table mutex now; unrecorded.
bool mutex_is_free_now() {
    if (platform_call_defaults.wait_for_single_object(table_mutex, 0) == WAIT_OBJECT_0) {
        platform_call_defaults.release_mutex(table_mutex);
        return true;
    }
    return false;
}

// The stand-in for a watcher that _beginthread starts: it waits 20 ms, reads the ACB index,
// copies its ACB, gives the start handshake and sleeps until the process ends, as a watcher
// would stay blocked (a thread still ending when the process exits may hang it under Wine).
void __cdecl stub_watcher(void* acb_index_address) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int32_t k = *static_cast<const int32_t*>(acb_index_address);
    stub_found_mutex_free[k] = mutex_is_free_now();
    std::memcpy(&stub_copies[k], &thread_data[k], sizeof(acb));
    stub_copied[k] = true;
    watcher_started();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

uint32_t count(int k) {
    return thread_data[k].pids[0];
}

HANDLE wake_event(int k) {
    return thread_data[k].handles[0];
}

uint32_t pid_for(uint32_t n) {
    return 10000 + n;
}

// Adds the processes with the fake handles first to first + n - 1.
void add_fakes(uint32_t first, uint32_t n) {
    for (uint32_t i = first; i < first + n; i++) {
        ASSERT_TRUE(add_process(fake_handle(i), pid_for(i))) << i;
    }
}

size_t signals_of(HANDLE event) {
    size_t n = 0;
    for (const seam::kernel_call& c : seam::calls("SetEvent")) {
        n += c.handle == event ? 1 : 0;
    }
    return n;
}

// Whether another thread could take the table mutex now (this one may hold it).
bool mutex_is_free() {
    bool free = false;
    std::thread other([&] {
        if (platform_call_defaults.wait_for_single_object(table_mutex, 0) == WAIT_OBJECT_0) {
            free = true;
            platform_call_defaults.release_mutex(table_mutex);
        }
    });
    other.join();
    return free;
}

struct table_snapshot {
    acb blocks[acb_count];
};

table_snapshot snapshot() {
    table_snapshot s;
    std::memcpy(s.blocks, thread_data, sizeof thread_data);
    return s;
}

bool unchanged_since(const table_snapshot& s) {
    return std::memcmp(s.blocks, thread_data, sizeof thread_data) == 0;
}

class registration_test : public ::testing::Test {
  protected:
    void SetUp() override {
        seam::install();
        seam::replace_thread_routine(stub_watcher);
        own_pid = 4242;
        nib_segment = &recording::nib();
        nib_region = segment_region(nib_segment);
    }
    void TearDown() override {
        EXPECT_THAT(recording::misuses(), IsEmpty());
    }
};

TEST_F(registration_test, first_process_puts_acb0_into_use_and_returns_after_the_copy) {
    HANDLE h = fake_handle(1);
    ASSERT_TRUE(add_process(h, 501));

    std::vector<seam::kernel_call> mutexes = seam::calls("CreateMutexA");
    ASSERT_EQ(mutexes.size(), 1u);
    EXPECT_EQ(mutexes[0].handle, table_mutex);
    EXPECT_FALSE(mutexes[0].initially_set) << "created owned";

    // The wake event and the handshake's event: both reset by themselves and start unsignalled,
    // or the watcher would wake and add_process go on for nothing.
    std::vector<seam::kernel_call> events = seam::calls("CreateEventA");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].handle, wake_event(0));
    for (const seam::kernel_call& e : events) {
        EXPECT_FALSE(e.manual_reset);
        EXPECT_FALSE(e.initially_set);
    }
    EXPECT_EQ(count(0), 2u);
    EXPECT_EQ(thread_data[0].handles[1], h);
    EXPECT_EQ(thread_data[0].pids[1], 501u);
    EXPECT_EQ(count(1), 0u);

    std::vector<seam::kernel_call> threads = seam::calls("_beginthread");
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].routine, &multi_wait_thread);
    EXPECT_EQ(threads[0].value, 4096u);
    EXPECT_EQ(*static_cast<int32_t*>(threads[0].argument), 0);

    // The stand-in takes 20 ms before it copies: add_process waited for it, holding the table
    // mutex throughout, so that nothing changed the ACB under the copy.
    EXPECT_TRUE(stub_copied[0]);
    EXPECT_FALSE(stub_found_mutex_free[0]);
    EXPECT_EQ(std::memcmp(&stub_copies[0], &thread_data[0], sizeof(acb)), 0);
    EXPECT_EQ(signals_of(wake_event(0)), 0u);
    EXPECT_TRUE(mutex_is_free());
    EXPECT_THAT(entry_texts(), IsEmpty());
}

TEST_F(registration_test, the63rd_process_fills_acb0_and_the_next_puts_acb1_into_use) {
    add_fakes(1, acb_processes);
    EXPECT_EQ(count(0), 64u);
    EXPECT_EQ(count(1), 0u);
    EXPECT_EQ(seam::calls("_beginthread").size(), 1u);
    EXPECT_EQ(signals_of(wake_event(0)), acb_processes - 1) << "one per append";
    EXPECT_EQ(thread_data[0].handles[63], fake_handle(63));
    EXPECT_EQ(thread_data[0].pids[63], pid_for(63));

    add_fakes(64, 1);
    EXPECT_EQ(count(0), 64u);
    EXPECT_EQ(count(1), 2u);
    EXPECT_EQ(thread_data[1].handles[1], fake_handle(64));
    EXPECT_NE(wake_event(1), nullptr);
    EXPECT_NE(wake_event(1), wake_event(0));
    std::vector<seam::kernel_call> threads = seam::calls("_beginthread");
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(*static_cast<int32_t*>(threads[1].argument), 1);
    EXPECT_TRUE(stub_copied[1]);
    EXPECT_EQ(std::memcmp(&stub_copies[1], &thread_data[1], sizeof(acb)), 0);
}

TEST_F(registration_test, a_full_acb0_that_lost_a_process_is_filled_again_first) {
    add_fakes(1, acb_processes + 2); // ACB 0 full, two in ACB 1
    ASSERT_EQ(remove_process(fake_handle(10)), release_close);
    EXPECT_EQ(count(0), 63u);

    add_fakes(100, 1);
    EXPECT_EQ(count(0), 64u);
    EXPECT_EQ(thread_data[0].handles[63], fake_handle(100));
    EXPECT_EQ(count(1), 3u) << "ACB 1 untouched";

    // A handle of ACB 1 is found while ACB 0 is full.
    size_t before = signals_of(wake_event(1));
    EXPECT_EQ(remove_process(fake_handle(64)), release_close);
    EXPECT_EQ(count(1), 2u);
    EXPECT_EQ(thread_data[1].handles[1], fake_handle(65));
    EXPECT_EQ(signals_of(wake_event(1)), before + 1);
    EXPECT_EQ(count(0), 64u);
}

TEST_F(registration_test, removing_the_only_process_keeps_the_acb_and_its_watcher) {
    add_fakes(1, 1);
    EXPECT_EQ(remove_process(fake_handle(1)), release_close);
    EXPECT_EQ(count(0), 1u);
    EXPECT_EQ(signals_of(wake_event(0)), 1u);

    add_fakes(2, 1);
    EXPECT_EQ(count(0), 2u);
    EXPECT_EQ(thread_data[0].handles[1], fake_handle(2));
    EXPECT_EQ(thread_data[0].pids[1], pid_for(2));
    EXPECT_EQ(signals_of(wake_event(0)), 2u);
    EXPECT_EQ(seam::calls("_beginthread").size(), 1u) << "no second watcher";
    EXPECT_TRUE(mutex_is_free());
}

TEST_F(registration_test, removal_from_the_middle_closes_up_both_arrays_with_one_signal) {
    add_fakes(1, 5); // A to E at positions 1 to 5
    size_t before = signals_of(wake_event(0));
    EXPECT_EQ(remove_process(fake_handle(2)), release_close);

    EXPECT_EQ(count(0), 5u);
    const uint32_t left[] = {1, 3, 4, 5};
    for (uint32_t j = 0; j < 4; j++) {
        EXPECT_EQ(thread_data[0].handles[j + 1], fake_handle(left[j])) << j + 1;
        EXPECT_EQ(thread_data[0].pids[j + 1], pid_for(left[j])) << j + 1;
    }
    EXPECT_EQ(thread_data[0].handles[5], fake_handle(5)) << "above the count, as it was";
    EXPECT_EQ(signals_of(wake_event(0)), before + 1);
    EXPECT_TRUE(mutex_is_free());
    EXPECT_THAT(entry_texts(), IsEmpty());
}

// Command 2 closes only monitor handles that the monitor handed out: the table's own objects
// and values it never gave are left alone, whatever a client sends.
TEST_F(registration_test,
       a_value_that_is_no_monitor_handle_changes_nothing_and_is_not_to_be_closed) {
    add_fakes(1, 3);
    ASSERT_EQ(remove_process(fake_handle(2)), release_close);
    const HANDLE values[] = {fake_handle(99), fake_handle(2),       wake_event(0),
                             table_mutex,     INVALID_HANDLE_VALUE, nullptr};
    for (HANDLE value : values) {
        table_snapshot before = snapshot();
        size_t signals = seam::calls("SetEvent").size();
        EXPECT_EQ(remove_process(value), release_unknown) << value;
        EXPECT_TRUE(unchanged_since(before)) << value;
        EXPECT_EQ(seam::calls("SetEvent").size(), signals) << value;
        EXPECT_TRUE(mutex_is_free()) << value;
    }
    EXPECT_THAT(entry_texts(), IsEmpty());
    EXPECT_EQ(seam::calls("CloseHandle").size(), seam::calls("_beginthread").size())
        << "only the handshake events are closed";
}

TEST_F(registration_test, a_full_table_logs_keeps_the_handle_aside_and_refuses_once_that_is_full) {
    add_fakes(1, acb_count * acb_processes);
    for (int k = 0; k < acb_count; k++) {
        ASSERT_EQ(count(k), 64u) << k;
    }
    table_snapshot full = snapshot();
    size_t signals = seam::calls("SetEvent").size();

    HANDLE extra = fake_handle(5000);
    EXPECT_TRUE(add_process(extra, 777));
    EXPECT_TRUE(unchanged_since(full));
    EXPECT_EQ(seam::calls("SetEvent").size(), signals);
    EXPECT_TRUE(mutex_is_free()) << "watchers can still refresh";
    EXPECT_THAT(entry_texts(), ElementsAre(entry(0, 603, 69, 0, R, R,
                                                 {"too many ACBs; number QVXHLM01 threads is 32",
                                                  "thread_data"})));

    // Command 2 with it may close it, once.
    EXPECT_EQ(remove_process(extra), release_close);
    EXPECT_EQ(remove_process(extra), release_unknown);

    // The list of handles kept aside holds unwatched_size of them; then the caller must close.
    constexpr uint32_t aside = 6000;
    constexpr uint32_t beyond = aside + static_cast<uint32_t>(unwatched_size);
    for (uint32_t i = aside; i < beyond; i++) {
        EXPECT_TRUE(add_process(fake_handle(i), 800)) << i;
    }
    EXPECT_FALSE(add_process(fake_handle(beyond), 801));
    EXPECT_EQ(remove_process(fake_handle(beyond)), release_unknown);
    EXPECT_EQ(remove_process(fake_handle(aside + 10)), release_close);
    EXPECT_TRUE(add_process(fake_handle(beyond + 1), 802)) << "a place came free";
    EXPECT_EQ(remove_process(fake_handle(beyond + 1)), release_close);
    EXPECT_TRUE(unchanged_since(full));
    EXPECT_EQ(recording::log_entries().size(), 1u + unwatched_size + 2);
}

TEST_F(registration_test, shutdown_with_no_acb_in_use_signals_nothing_and_keeps_the_mutex) {
    shutdown_watchers();
    EXPECT_EQ(shutdown_flag.load(), 1);
    EXPECT_TRUE(seam::calls("SetEvent").empty());
    ASSERT_NE(table_mutex, nullptr);
    EXPECT_FALSE(mutex_is_free());
}

TEST_F(registration_test, shutdown_signals_exactly_the_wake_events_of_the_acbs_in_use) {
    add_fakes(1, 4 * acb_processes + 1); // ACBs 0 to 4
    ASSERT_EQ(count(4), 2u);
    ASSERT_EQ(count(5), 0u);
    size_t before = seam::calls("SetEvent").size();

    shutdown_watchers();
    std::vector<seam::kernel_call> signals = seam::calls("SetEvent");
    ASSERT_EQ(signals.size(), before + 5);
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(signals[before + k].handle, wake_event(k)) << k;
    }
    EXPECT_EQ(shutdown_flag.load(), 1);
    EXPECT_FALSE(mutex_is_free());
}

// Either event of a new ACB may fail: the wake event, or the handshake's own.
class event_fails : public registration_test, public ::testing::WithParamInterface<int> {};

TEST_P(event_fails, no_acb_goes_into_use_without_its_events_and_the_handle_is_kept) {
    seam::fail_call("CreateEventA", static_cast<size_t>(GetParam()), ERROR_NOT_ENOUGH_MEMORY);
    HANDLE h = fake_handle(1);
    EXPECT_TRUE(add_process(h, 501));

    EXPECT_EQ(count(0), 0u);
    EXPECT_TRUE(seam::calls("_beginthread").empty());
    EXPECT_THAT(entry_texts(), ElementsAre(entry(0, 603, 69, 8, R, R, {"8", "CreateEvent"})));
    // An event that was created is closed again; nothing else is.
    std::vector<seam::kernel_call> created = seam::calls("CreateEventA");
    std::vector<seam::kernel_call> closed = seam::calls("CloseHandle");
    ASSERT_EQ(closed.size(), static_cast<size_t>(GetParam() - 1));
    if (!closed.empty()) {
        EXPECT_EQ(closed[0].handle, created[0].handle);
    }
    EXPECT_TRUE(mutex_is_free());

    EXPECT_EQ(remove_process(h), release_close);
    EXPECT_EQ(remove_process(h), release_unknown);

    // The next registration finds the ACB never used and puts it into use.
    add_fakes(2, 1);
    EXPECT_EQ(count(0), 2u);
    EXPECT_EQ(thread_data[0].handles[1], fake_handle(2));
    EXPECT_EQ(seam::calls("_beginthread").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(event, event_fails, ::testing::Values(1, 2), [](const auto& c) {
    return std::string(c.param == 1 ? "Wake" : "Handshake");
});

TEST_F(registration_test, a_watcher_that_cannot_be_started_leaves_the_acb_never_used) {
    seam::fail_call("_beginthread", 1, ERROR_NOT_ENOUGH_MEMORY);
    HANDLE h = fake_handle(1);
    EXPECT_TRUE(add_process(h, 501)); // returns: no handshake is awaited

    EXPECT_EQ(count(0), 0u);
    std::vector<seam::kernel_call> created = seam::calls("CreateEventA");
    ASSERT_EQ(created.size(), 2u);
    std::vector<seam::kernel_call> closed = seam::calls("CloseHandle");
    ASSERT_EQ(closed.size(), 2u) << "the wake event and the handshake event";
    EXPECT_EQ(closed[0].handle, created[0].handle);
    EXPECT_EQ(closed[1].handle, created[1].handle);
    for (const seam::kernel_call& w : seam::calls("WaitForSingleObject")) {
        EXPECT_EQ(w.handle, table_mutex) << "no wait for a handshake";
    }
    EXPECT_THAT(entry_texts(), ElementsAre(entry(0, 1045, 69, 0, R, R, {"multi_wait_thread"})));
    EXPECT_TRUE(mutex_is_free());
    EXPECT_EQ(remove_process(h), release_close);

    add_fakes(2, 1);
    EXPECT_EQ(count(0), 2u);
    EXPECT_EQ(thread_data[0].handles[1], fake_handle(2));
    EXPECT_TRUE(stub_copied[0]);
}

TEST_F(registration_test, after_the_shutdown_the_table_is_frozen_and_only_the_list_is_served) {
    add_fakes(1, 2);
    shutdown_watchers();
    table_snapshot frozen = snapshot();
    size_t signals = seam::calls("SetEvent").size();
    size_t closes = seam::calls("CloseHandle").size();

    HANDLE late = fake_handle(3);
    EXPECT_TRUE(add_process(late, 503));
    EXPECT_TRUE(unchanged_since(frozen));
    EXPECT_EQ(remove_process(fake_handle(1)), release_watcher);
    EXPECT_TRUE(unchanged_since(frozen));
    EXPECT_EQ(remove_process(wake_event(0)), release_unknown);
    EXPECT_EQ(remove_process(late), release_close);
    EXPECT_EQ(remove_process(late), release_unknown);
    EXPECT_TRUE(unchanged_since(frozen));
    EXPECT_EQ(seam::calls("SetEvent").size(), signals);
    EXPECT_EQ(seam::calls("CloseHandle").size(), closes);
    EXPECT_THAT(entry_texts(), IsEmpty());
    EXPECT_FALSE(mutex_is_free()) << "still the control thread's, as often as before";
}

// A handle value that a watcher closed at the shutdown may come back for a new registration:
// then it is the new one that command 2 means.
TEST_F(registration_test,
       after_the_shutdown_a_kept_handle_wins_over_a_frozen_one_of_the_same_value) {
    add_fakes(1, 1);
    shutdown_watchers();
    EXPECT_TRUE(add_process(fake_handle(1), 900));
    EXPECT_EQ(remove_process(fake_handle(1)), release_close);
    EXPECT_EQ(remove_process(fake_handle(1)), release_watcher);
}

TEST_F(registration_test, a_failed_wait_on_the_mutex_is_logged_and_the_caller_goes_on) {
    seam::fail_call("WaitForSingleObject", 1, ERROR_INVALID_HANDLE); // the mutex's, the first
    EXPECT_TRUE(add_process(fake_handle(1), 501));
    EXPECT_EQ(count(0), 2u);
    ASSERT_EQ(seam::calls("WaitForSingleObject").at(0).handle, table_mutex);
    EXPECT_THAT(entry_texts(),
                ElementsAre(entry(0, 603, 69, 6, R, R, {"6", "WaitForSingleObject"})));
}

void dump_entries_at_exit() {
    std::fputs(recording::entries_dump(entry_texts()).c_str(), stderr);
}

TEST_F(registration_test, a_table_mutex_that_cannot_be_created_ends_the_process_with_status1) {
    EXPECT_EXIT(
        {
            seam::fail_call("CreateMutexA", 1, ERROR_NOT_ENOUGH_MEMORY, seam::from_then_on);
            std::atexit(dump_entries_at_exit);
            lock_table();
        },
        ::testing::ExitedWithCode(1),
        ::testing::HasSubstr(recording::entries_dump({entry(0, 1062, 69, 8, R, R)})));
}

// The real watcher, on a real helper process, reaches its first wait on the wake event before
// add_process waits for the handshake: the handshake's signal must still reach add_process
// alone, and the watcher must not take a wake-up that nobody gave.
TEST(handshake_test, the_watcher_waiting_first_takes_no_signal_meant_for_add_process) {
    seam::install();
    own_pid = 4242;
    nib_segment = &recording::nib();
    nib_region = segment_region(nib_segment);
    seam::delay_event_wait_until_multi_wait();
    test_child first;
    test_child second;
    ASSERT_TRUE(start_child(first));
    ASSERT_TRUE(start_child(second));
    HANDLE h1 = OpenProcess(0x1F0400, FALSE, first.pid);
    HANDLE h2 = OpenProcess(0x1F0400, FALSE, second.pid);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);

    ASSERT_TRUE(add_process(h1, first.pid));
    std::vector<seam::kernel_call> handshakes;
    for (const seam::kernel_call& w : seam::calls_by("WaitForSingleObject", seam::test_thread())) {
        if (w.handle != table_mutex) {
            handshakes.push_back(w);
        }
    }
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].result, WAIT_OBJECT_0);
    EXPECT_NE(handshakes[0].handle, wake_event(0));
    std::vector<seam::kernel_call> waits = seam::calls("WaitForMultipleObjects");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].handles, (std::vector<HANDLE>{wake_event(0), h1}));

    // One wake-up for one signal: the append's.
    ASSERT_TRUE(add_process(h2, second.pid));
    ASSERT_TRUE(seam::wait_for("WaitForMultipleObjects", 2));
    waits = seam::calls("WaitForMultipleObjects");
    EXPECT_EQ(waits[0].result, WAIT_OBJECT_0);
    EXPECT_EQ(waits[1].handles, (std::vector<HANDLE>{wake_event(0), h1, h2}));
    EXPECT_THAT(entry_texts(), IsEmpty());
    EXPECT_EQ(recording::misuses(), std::vector<std::string>{});

    // Ended before the helpers are, so that it does not clean up after them.
    shutdown_watchers();
    EXPECT_TRUE(seam::wait_for_thread_ends(1));
}

// The real watcher is stopped right after it has given the handshake, and the test changes the
// ACB meanwhile: the watcher's first wait must still be on the ACB as add_process started it, so
// its copy came before the handshake.
TEST(handshake_test, the_real_watcher_gives_it_only_after_its_copy) {
    seam::install();
    own_pid = 4242;
    nib_segment = &recording::nib();
    nib_region = segment_region(nib_segment);
    // Events that nobody signals stand in for the watched processes.
    HANDLE first = platform_call_defaults.create_event(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = platform_call_defaults.create_event(nullptr, TRUE, FALSE, nullptr);
    seam::pause_after("SetEvent", 1); // the watcher's first call: the handshake

    ASSERT_TRUE(add_process(first, 101));
    ASSERT_TRUE(seam::wait_until_paused()) << seam::describe();
    ASSERT_TRUE(add_process(second, 102));
    seam::resume();
    ASSERT_TRUE(seam::wait_for("WaitForMultipleObjects", 2));

    std::vector<seam::kernel_call> waits = seam::calls("WaitForMultipleObjects");
    EXPECT_EQ(waits[0].handles, (std::vector<HANDLE>{wake_event(0), first}));
    EXPECT_EQ(waits[1].handles, (std::vector<HANDLE>{wake_event(0), first, second}));
    EXPECT_THAT(entry_texts(), IsEmpty());

    shutdown_watchers();
    EXPECT_TRUE(seam::wait_for_thread_ends(1));
}

} // namespace
