// Tests of the watcher thread: its waits on the private copy, the cleanup after an ended
// process, the entries for results the wait should not give, the repair after a failed wait,
// and its end at the shutdown. The test's thread plays the control thread; the real
// multi_wait_thread runs on ACB 0. Processes that end are real helper processes and broken
// handles are really closed; processes that only need to stay alive are stood in for by
// events that nobody signals. Only the results that the kernel cannot be made to give come
// from the fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "tests/support/child.h"
#include "tests/support/kernel_seam.h"
#include "tests/support/recording_middleware.h"
#include "watch/acb_table.h"
#include "watch/registration.h"

namespace {

using recording::entry;
using recording::entry_texts;
using recording::R;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int32_t monitor_pid = 4242;
constexpr DWORD access_rights = 0x1F0400;

HANDLE wake_event() {
    return thread_data[0].handles[0];
}

// A handle that can be waited on and never becomes signalled.
HANDLE stand_in() {
    return platform_call_defaults.create_event(nullptr, TRUE, FALSE, nullptr);
}

std::vector<HANDLE> acb_handles() {
    const acb& block = thread_data[0];
    return std::vector<HANDLE>(block.handles, block.handles + block.pids[0]);
}

std::thread::id watcher() {
    return seam::calls("WaitForMultipleObjects").at(0).thread;
}

// The n-th WaitForMultipleObjects (1 for the first).
seam::kernel_call wait_call(size_t n) {
    return seam::calls("WaitForMultipleObjects").at(n - 1);
}

// The watcher's calls of that name made after its wait `from` was entered and before its wait
// `to` was (0: up to now).
std::vector<seam::kernel_call> watcher_calls_between(const char* name, size_t from, size_t to) {
    std::vector<seam::kernel_call> all = seam::calls();
    std::vector<seam::kernel_call> found;
    size_t waits = 0;
    for (const seam::kernel_call& c : all) {
        if (c.name == "WaitForMultipleObjects") {
            waits++;
            if (to != 0 && waits == to) {
                break;
            }
            continue;
        }
        if (waits >= from && c.thread == watcher() && c.name == name) {
            found.push_back(c);
        }
    }
    return found;
}

size_t refreshes_between(size_t from, size_t to) {
    size_t n = 0;
    for (const seam::kernel_call& c : watcher_calls_between("WaitForSingleObject", from, to)) {
        n += c.handle == table_mutex ? 1 : 0;
    }
    return n;
}

std::vector<HANDLE> probed_between(size_t from, size_t to) {
    std::vector<HANDLE> probed;
    for (const seam::kernel_call& c : watcher_calls_between("WaitForSingleObject", from, to)) {
        if (c.value == 0) {
            probed.push_back(c.handle);
        }
    }
    return probed;
}

std::vector<HANDLE> handles_of(const std::vector<seam::kernel_call>& made) {
    std::vector<HANDLE> handles;
    for (const seam::kernel_call& c : made) {
        handles.push_back(c.handle);
    }
    return handles;
}

// The middleware calls of the watcher thread, by name.
std::vector<std::string> watcher_middleware_calls() {
    std::vector<std::string> names;
    for (const recording::call& c : recording::calls()) {
        if (c.thread == watcher()) {
            names.push_back(c.name);
        }
    }
    return names;
}

std::vector<recording::call> watcher_middleware(const char* name) {
    std::vector<recording::call> found;
    for (const recording::call& c : recording::calls_named(name)) {
        if (c.thread == watcher()) {
            found.push_back(c);
        }
    }
    return found;
}

void expect_cleanup_for(int32_t pid, size_t first_setpid) {
    std::vector<recording::call> setpids = watcher_middleware("QVX_SETPID");
    ASSERT_GE(setpids.size(), first_setpid + 2);
    EXPECT_EQ(setpids[first_setpid].args, (std::vector<intptr_t>{pid}));
    EXPECT_EQ(setpids[first_setpid + 1].args, (std::vector<intptr_t>{monitor_pid}));
}

class watcher_test : public ::testing::Test {
  protected:
    void SetUp() override {
        seam::install();
        seam::skip_pauses();
        own_pid = monitor_pid;
        nib_segment = &recording::nib();
        nib_region = segment_region(nib_segment);
    }

    // Ends the watcher before the helper processes end (they are members, ended after this):
    // otherwise it would go on cleaning up for them until the process ends.
    void TearDown() override {
        if (seam::wait_calls() != 0 && shutdown_flag.load() == 0) {
            shutdown_watchers();
            seam::release_wait();
            EXPECT_TRUE(seam::wait_for_thread_ends(1));
        }
        EXPECT_EQ(seam::middleware_calls_under(table_mutex), std::vector<std::string>{});
        EXPECT_THAT(recording::misuses(), IsEmpty());
    }

    // Puts the handles at positions 1 onwards of ACB 0 and returns once the watcher waits on
    // all of them with no wake-up pending: its latest wait, number settled, then blocks.
    void watch(const std::vector<HANDLE>& handles, const std::vector<uint32_t>& pids) {
        ASSERT_TRUE(add_process(handles[0], pids[0]));
        ASSERT_TRUE(seam::wait_for_blocked_wait(2));
        settled = seam::wait_calls();
        if (handles.size() == 1) {
            return;
        }
        // The first wait is held once a signal ends it, so the signals of the later appends
        // can be taken away before the watcher refreshes once for all of them.
        seam::hold_wait(settled, seam::at_return);
        for (size_t i = 1; i < handles.size(); i++) {
            ASSERT_TRUE(add_process(handles[i], pids[i]));
        }
        ASSERT_TRUE(seam::wait_until_held()) << seam::describe();
        platform_call_defaults.wait_for_single_object(wake_event(), 0);
        seam::release_wait();
        settled++;
        ASSERT_TRUE(seam::wait_for("WaitForMultipleObjects", settled));
        ASSERT_TRUE(seam::wait_for_blocked_wait(handles.size() + 1)) << seam::describe();
    }

    // Watches n stand-ins with pids 101 onwards.
    std::vector<HANDLE> watch_stand_ins(size_t n) {
        std::vector<HANDLE> handles;
        std::vector<uint32_t> pids;
        for (size_t i = 0; i < n; i++) {
            handles.push_back(stand_in());
            pids.push_back(static_cast<uint32_t>(101 + i));
        }
        watch(handles, pids);
        return handles;
    }

    // Wakes the watcher from its settled wait; its next wait is held at its entry. Returns
    // that wait's number.
    size_t hold_next_wait() {
        seam::hold_wait(settled + 1, seam::at_entry);
        platform_call_defaults.set_event(wake_event());
        EXPECT_TRUE(seam::wait_until_held()) << seam::describe();
        return settled + 1;
    }

    size_t settled = 0; // the watcher's latest wait, blocked with nothing pending
    test_child children[5];
};

TEST_F(watcher_test, a_new_watcher_waits_on_its_two_handles_and_a_bare_wake_up_refreshes_once) {
    std::vector<HANDLE> h = watch_stand_ins(1);
    EXPECT_EQ(wait_call(1).handles, (std::vector<HANDLE>{wake_event(), h[0]}));
    EXPECT_EQ(wait_call(1).value, INFINITE);

    platform_call_defaults.set_event(wake_event());
    ASSERT_TRUE(seam::wait_for("WaitForMultipleObjects", 2));
    EXPECT_EQ(wait_call(1).result, WAIT_OBJECT_0);
    EXPECT_EQ(wait_call(2).handles, wait_call(1).handles);
    EXPECT_EQ(refreshes_between(1, 2), 1u);
    EXPECT_THAT(entry_texts(), IsEmpty());
    EXPECT_TRUE(watcher_middleware_calls().empty());
}

// Position 3 of 6 ends; its deregistration is served while the watcher works for it.
TEST_F(watcher_test, an_ended_process_is_cleaned_up_for_and_its_deregistration_taken_in) {
    std::vector<HANDLE> handles;
    std::vector<uint32_t> pids;
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(start_child(children[i]));
        char name[qvx_name_size];
        std::snprintf(name, sizeof name, "CLIENT%02d.QVXNODE", i + 1);
        recording::add_process_entry(name, static_cast<int32_t>(children[i].pid));
        handles.push_back(OpenProcess(access_rights, FALSE, children[i].pid));
        ASSERT_NE(handles.back(), nullptr);
        pids.push_back(children[i].pid);
    }
    watch(handles, pids);
    size_t ended_wait = settled;

    // The watcher is stopped in its cleanup on behalf while the deregistration is served.
    recording::close_gate("QVX_CLEANUP");
    ASSERT_TRUE(end_child(children[2]));
    ASSERT_TRUE(recording::wait_for_call("QVX_CLEANUP", 1));
    EXPECT_EQ(wait_call(ended_wait).result, 3u);
    EXPECT_EQ(remove_process(handles[2]), release_close);
    CloseHandle(handles[2]);
    recording::open_gate("QVX_CLEANUP");

    // The refresh shows the closed-up ACB; the pending signal ends the next wait at once.
    ASSERT_TRUE(seam::wait_for("WaitForMultipleObjects", ended_wait + 2));
    ASSERT_TRUE(seam::wait_for_blocked_wait(5));
    std::vector<HANDLE> after{wake_event(), handles[0], handles[1], handles[3], handles[4]};
    EXPECT_EQ(wait_call(ended_wait + 1).handles, after);
    EXPECT_EQ(wait_call(ended_wait + 1).result, WAIT_OBJECT_0);
    EXPECT_EQ(wait_call(ended_wait + 2).handles, after);
    EXPECT_EQ(refreshes_between(ended_wait, ended_wait + 1), 1u);
    EXPECT_EQ(refreshes_between(ended_wait + 1, ended_wait + 2), 1u);

    EXPECT_EQ(watcher_middleware_calls(),
              (std::vector<std::string>{"QVX_REQ_SEM", "QVX_REL_SEM", "QVX_DELSDL", "QVX_SETPID",
                                        "QVX_CLEANUP", "QVX_SETPID"}));
    auto nib_semaphore = reinterpret_cast<intptr_t>(recording::nib().semaphore);
    EXPECT_EQ(watcher_middleware("QVX_REQ_SEM")[0].args,
              (std::vector<intptr_t>{nib_semaphore, -1}));
    EXPECT_EQ(watcher_middleware("QVX_REL_SEM")[0].args, (std::vector<intptr_t>{nib_semaphore}));
    EXPECT_EQ(watcher_middleware("QVX_DELSDL")[0].text, "CLIENT03.QVXNODE");
    expect_cleanup_for(static_cast<int32_t>(children[2].pid), 0);
    EXPECT_EQ(watcher_middleware("QVX_CLEANUP")[0].pid, static_cast<int32_t>(children[2].pid));
    // The refresh came after the cleanup's last call.
    std::vector<seam::kernel_call> refresh =
        watcher_calls_between("WaitForSingleObject", ended_wait, ended_wait + 1);
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].middleware_calls, recording::calls().size());

    // The watcher changed nothing in the table: only the deregistration did.
    EXPECT_EQ(acb_handles(), after);
    EXPECT_EQ(thread_data[0].pids[3], children[3].pid);
    EXPECT_TRUE(watcher_calls_between("CloseHandle", 1, 0).empty());
    EXPECT_TRUE(watcher_calls_between("SetEvent", 1, 0).empty());
    EXPECT_THAT(entry_texts(), IsEmpty());
}

// The name look-up, case by case; the cleanup on behalf runs in every case.
// How the list's last entry links on: it ends the list, or its next link is damage.
enum last_link { ends, to_itself, to_the_first, misaligned };

struct look_up_case {
    const char* title;
    bool entry_for_pid;     // the list has an entry with the ended process's pid
    bool second_entry;      // and a second one with the same pid, named otherwise
    bool name_without_nul;  // the entry's 17 name bytes hold no NUL
    int32_t semaphore_code; // what QVX_REQ_SEM returns
    const char* expected;   // the name given to QVX_DELSDL
    last_link link = ends;
    int cut_after = 0; // the entry of a cut walk, with this many entries; 0: none
    int others = 1;    // entries of other pids at the list's head
};

class look_up : public watcher_test, public ::testing::WithParamInterface<look_up_case> {};

TEST_P(look_up, the_name_found_goes_to_qvx_delsdl_and_the_cleanup_runs_all_the_same) {
    const look_up_case& c = GetParam();
    test_child& child = children[0];
    ASSERT_TRUE(start_child(child));
    int32_t pid = static_cast<int32_t>(child.pid);
    for (int i = 1; i <= c.others; i++) {
        recording::add_process_entry("OTHER.QVXNODE", pid + i);
    }
    if (c.entry_for_pid) {
        qvx_process_entry& e = recording::add_process_entry("CLIENT01.QVXNODE", pid);
        if (c.name_without_nul) {
            std::memset(e.resource_name, 'X', sizeof e.resource_name);
        }
    }
    if (c.second_entry) {
        recording::add_process_entry("SECOND.QVXNODE", pid);
    }
    qvx_process_entry* first = recording::nib().first_process;
    qvx_process_entry* last = first;
    while (last->next != nullptr) {
        last = last->next;
    }
    if (c.link == to_itself) {
        last->next = last;
    } else if (c.link == to_the_first) {
        last->next = first;
    } else if (c.link == misaligned) {
        // Inside the entry itself, so that a walk that followed it would read no foreign memory.
        last->next = reinterpret_cast<qvx_process_entry*>(reinterpret_cast<uintptr_t>(last) + 2);
    }
    if (c.semaphore_code != 0) {
        recording::script("QVX_REQ_SEM", {c.semaphore_code}, recording::nib().semaphore);
    }
    HANDLE h = OpenProcess(access_rights, FALSE, child.pid);
    ASSERT_NE(h, nullptr);
    watch({h}, {child.pid});

    // Stop the watcher at its next wait: the handle stays signalled until a deregistration.
    seam::hold_wait(settled + 1, seam::at_entry);
    ASSERT_TRUE(end_child(child));
    ASSERT_TRUE(seam::wait_until_held()) << seam::describe();

    EXPECT_EQ(wait_call(settled).result, 1u);
    std::vector<std::string> expected_calls{"QVX_REQ_SEM", "QVX_REL_SEM", "QVX_DELSDL",
                                            "QVX_SETPID",  "QVX_CLEANUP", "QVX_SETPID"};
    if (c.semaphore_code != 0) {
        expected_calls.erase(expected_calls.begin() + 1);
    }
    if (c.cut_after != 0) {
        // Once the semaphore is given back.
        expected_calls.insert(expected_calls.begin() + 2, "logerror");
    }
    EXPECT_EQ(watcher_middleware_calls(), expected_calls);
    EXPECT_EQ(watcher_middleware("QVX_DELSDL").at(0).text, c.expected);
    expect_cleanup_for(pid, 0);
    EXPECT_EQ(refreshes_between(settled, settled + 1), 1u);
    if (c.cut_after == 0) {
        EXPECT_THAT(entry_texts(), IsEmpty());
    } else {
        std::string cut = "process list cut after " + std::to_string(c.cut_after) + " entries";
        EXPECT_THAT(entry_texts(),
                    ElementsAre(entry(0, 603, 69, 0, R, R, {cut, "find_process_name"})));
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, look_up,
    ::testing::Values(
        look_up_case{"Named", true, false, false, 0, "CLIENT01.QVXNODE"},
        look_up_case{"FirstOfTwo", true, true, false, 0, "CLIENT01.QVXNODE"},
        look_up_case{"NoEntry", false, false, false, 0, ""},
        look_up_case{"SemaphoreNotHad", true, false, false, 4319, ""},
        look_up_case{"NameWithoutNul", true, false, true, 0, "XXXXXXXXXXXXXXXX"},
        look_up_case{"CycleOfOneWithoutThePid", false, false, false, 0, "", to_itself, 1},
        look_up_case{"CycleOfThreeWithoutThePid", false, false, false, 0, "", to_the_first, 3, 3},
        look_up_case{"CycleToTheFirstAfterThePid", true, true, false, 0, "CLIENT01.QVXNODE",
                     to_the_first},
        look_up_case{"CycleAfterThePid", true, false, false, 0, "CLIENT01.QVXNODE", to_itself, 0},
        look_up_case{"MisalignedLinkWithoutThePid", false, false, false, 0, "", misaligned, 1}),
    [](const ::testing::TestParamInfo<look_up_case>& p) { return p.param.title; });

// Whatever the wait gives once the flag is set, the watcher closes what stands in its ACB and
// ends, doing nothing else.
struct shutdown_case {
    const char* title;
    bool scripted;
    DWORD result;
    DWORD error;
};

class shutdown_test : public watcher_test, public ::testing::WithParamInterface<shutdown_case> {};

TEST_P(shutdown_test, the_watcher_closes_its_acb_handles_and_ends) {
    const shutdown_case& c = GetParam();
    std::vector<HANDLE> h = watch_stand_ins(2);
    std::vector<HANDLE> acb = acb_handles();
    size_t last = hold_next_wait();
    size_t middleware_before = recording::calls().size();
    shutdown_watchers();
    if (c.scripted) {
        seam::script_wait(c.result, c.error);
    }
    seam::release_wait();
    ASSERT_TRUE(seam::wait_for_thread_ends(1));

    EXPECT_EQ(wait_call(last).result, c.result);
    EXPECT_EQ(handles_of(watcher_calls_between("CloseHandle", last, 0)), acb);
    EXPECT_EQ(seam::calls_by("_endthread", watcher()).size(), 1u);
    EXPECT_TRUE(watcher_calls_between("WaitForSingleObject", last, 0).empty()) << "no mutex";
    EXPECT_EQ(recording::calls().size(), middleware_before);
    EXPECT_THAT(entry_texts(), IsEmpty());
    EXPECT_EQ(seam::wait_calls(), last);
}

INSTANTIATE_TEST_SUITE_P(
    results, shutdown_test,
    ::testing::Values(shutdown_case{"WakeEvent", false, WAIT_OBJECT_0, 0},
                      shutdown_case{"EndedProcess", true, 1, 0},
                      shutdown_case{"WaitFailed", true, WAIT_FAILED, ERROR_INVALID_HANDLE}),
    [](const ::testing::TestParamInfo<shutdown_case>& p) { return p.param.title; });

// A watcher whose wait ends for another reason after the flag is set, while the control thread
// still waits for the table mutex to give the wake-up signals, closes its wake event only after
// its signal: no signal goes to a closed handle.
TEST_F(watcher_test, a_watcher_woken_before_the_shutdown_signals_closes_its_wake_event_after_them) {
    watch_stand_ins(1);
    HANDLE wake = wake_event();
    hold_next_wait();
    std::atomic<int> holder_state{0};
    std::thread holder([&] {
        lock_table();
        holder_state.store(1);
        while (holder_state.load() != 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        unlock_table();
    });
    while (holder_state.load() != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread control([] { shutdown_watchers(); });
    while (shutdown_flag.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    platform_call_defaults.set_event(wake); // the held wait ends at once, flag already set
    seam::release_wait();
    EXPECT_TRUE(seam::wait_for("Sleep", 1)) << "the watcher waits for the signals";
    holder_state.store(2);
    control.join();
    holder.join();
    ASSERT_TRUE(seam::wait_for_thread_ends(1));

    std::vector<seam::kernel_call> all = seam::calls();
    size_t signalled = all.size();
    size_t closed = all.size();
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].handle != wake) {
            continue;
        }
        if (all[i].name == "SetEvent" && all[i].thread != watcher()) {
            signalled = i;
        } else if (all[i].name == "CloseHandle") {
            closed = i;
        }
    }
    ASSERT_LT(closed, all.size()) << seam::describe();
    EXPECT_LT(signalled, closed) << seam::describe();
}

// Results in no range of a successful wait: an entry, and the next wait on the same copy.
struct odd_result_case {
    const char* title;
    size_t processes; // the count is one more
    DWORD result;
    int32_t message;
    int32_t reason;
    std::vector<std::string> inserts;
};

class odd_result : public watcher_test, public ::testing::WithParamInterface<odd_result_case> {};

TEST_P(odd_result, is_logged_and_the_watcher_waits_again_without_a_refresh) {
    const odd_result_case& c = GetParam();
    watch_stand_ins(c.processes);
    size_t odd = hold_next_wait();
    seam::script_wait(c.result);
    seam::release_wait();
    ASSERT_TRUE(seam::wait_for("WaitForMultipleObjects", odd + 1));

    EXPECT_THAT(entry_texts(), ElementsAre(entry(0, c.message, 69, c.reason, R, R, c.inserts)));
    EXPECT_EQ(refreshes_between(odd, odd + 1), 0u);
    EXPECT_EQ(wait_call(odd + 1).handles, wait_call(odd).handles);
    EXPECT_EQ(wait_call(odd).handles.size(), c.processes + 1);
}

INSTANTIATE_TEST_SUITE_P(
    results, odd_result,
    ::testing::Values(
        odd_result_case{
            "Abandoned133Of8", 7, 133, 603, 0, {"process 5 abandoned", "multi_wait_thread"}},
        odd_result_case{"Timeout258",
                        2,
                        258,
                        602,
                        258,
                        {"impossible return code", "WaitForMultipleObjects", "258"}},
        odd_result_case{"Position3Of3",
                        2,
                        3,
                        602,
                        3,
                        {"impossible return code", "WaitForMultipleObjects", "3"}},
        odd_result_case{"Position5Of3",
                        2,
                        5,
                        602,
                        5,
                        {"impossible return code", "WaitForMultipleObjects", "5"}},
        odd_result_case{"Abandoned131Of3",
                        2,
                        131,
                        602,
                        131,
                        {"impossible return code", "WaitForMultipleObjects", "131"}}),
    [](const ::testing::TestParamInfo<odd_result_case>& p) { return p.param.title; });

// The ACB changes while the watcher's wait is held: by an append (the count changes), or by an
// append and a removal of the same process, which leaves the count and every used position as
// the copy has them and differs only above the count. Either way the copy is outdated.
struct outdated_case {
    const char* name;
    bool removed_again;
};

class outdated_copy : public watcher_test, public ::testing::WithParamInterface<outdated_case> {};

TEST_P(outdated_copy, a_failed_wait_on_it_only_refreshes) {
    const outdated_case& c = GetParam();
    std::vector<HANDLE> h = watch_stand_ins(2);
    size_t failed = hold_next_wait();
    HANDLE third = stand_in();
    ASSERT_TRUE(add_process(third, 103)); // the ACB changes; its signal stays pending
    if (c.removed_again) {
        ASSERT_EQ(remove_process(third), release_close);
        ASSERT_EQ(thread_data[0].handles[3], third) << "above the count";
    }
    seam::script_wait(WAIT_FAILED, ERROR_INVALID_HANDLE);
    seam::release_wait();
    ASSERT_TRUE(seam::wait_for("WaitForMultipleObjects", failed + 2));

    EXPECT_TRUE(probed_between(failed, failed + 1).empty());
    EXPECT_THAT(entry_texts(), IsEmpty());
    EXPECT_EQ(wait_call(failed + 1).handles, acb_handles());
    EXPECT_EQ(wait_call(failed + 1).handles.size(), c.removed_again ? 3u : 4u);
}

INSTANTIATE_TEST_SUITE_P(changes, outdated_copy,
                         ::testing::Values(outdated_case{"Appended", false},
                                           outdated_case{"ChangedOnlyAboveTheCount", true}),
                         [](const ::testing::TestParamInfo<outdated_case>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(watcher_test, a_failed_wait_with_another_error_is_logged_and_refreshes_to_the_same) {
    watch_stand_ins(2);
    size_t failed = hold_next_wait();
    seam::script_wait(WAIT_FAILED, ERROR_INVALID_PARAMETER);
    seam::release_wait();
    ASSERT_TRUE(seam::wait_for("WaitForMultipleObjects", failed + 1));

    EXPECT_THAT(entry_texts(),
                ElementsAre(entry(0, 603, 69, 87, R, R, {"87", "WaitForMultipleObjects"})));
    EXPECT_TRUE(probed_between(failed, failed + 1).empty());
    EXPECT_EQ(refreshes_between(failed, failed + 1), 1u);
    EXPECT_EQ(wait_call(failed + 1).handles, wait_call(failed).handles);
}

// A broken handle at position 3 of 6, and what the cleanup on behalf gives.
enum repair_outcome { cleanup_succeeds, cleanup_fails, cleanup_fails_while_acb_changes };

class repair_test : public watcher_test, public ::testing::WithParamInterface<repair_outcome> {};

TEST_P(repair_test, the_first_broken_handle_is_cleaned_up_for_and_removed_only_if_that_failed) {
    repair_outcome outcome = GetParam();
    std::vector<HANDLE> h = watch_stand_ins(5);
    std::vector<HANDLE> before = acb_handles();
    if (outcome != cleanup_succeeds) {
        recording::script("QVX_CLEANUP", {1});
    }
    // Broken behind the monitor's back while no wait of the watcher uses it (a wait already in
    // progress may or may not see the close, depending on the kernel): the next wait fails
    // with error 6 for real.
    size_t failed = hold_next_wait();
    platform_call_defaults.close_handle(h[2]);
    seam::hold_wait(failed + 1, seam::at_entry);
    if (outcome == cleanup_fails_while_acb_changes) {
        seam::pause_after("ReleaseMutex", 1); // the one before the cleanup
    }
    seam::release_wait();
    HANDLE added = nullptr;
    if (outcome == cleanup_fails_while_acb_changes) {
        ASSERT_TRUE(seam::wait_until_paused());
        added = stand_in();
        ASSERT_TRUE(add_process(added, 106));
        seam::resume();
    }
    ASSERT_TRUE(seam::wait_until_held()) << seam::describe();

    EXPECT_EQ(wait_call(failed).result, WAIT_FAILED);
    EXPECT_EQ(wait_call(failed).error, ERROR_INVALID_HANDLE);
    EXPECT_EQ(probed_between(failed, failed + 1), (std::vector<HANDLE>{h[0], h[1], h[2]}));
    EXPECT_EQ(watcher_middleware_calls(),
              (std::vector<std::string>{"QVX_SETPID", "QVX_CLEANUP", "QVX_SETPID"}));
    expect_cleanup_for(103, 0);
    std::vector<seam::kernel_call> pauses = seam::calls("Sleep");
    std::vector<HANDLE> expected = before;
    if (outcome == cleanup_succeeds) {
        ASSERT_EQ(pauses.size(), 1u);
        EXPECT_EQ(pauses[0].value, 750u);
    } else if (outcome == cleanup_fails) {
        EXPECT_TRUE(pauses.empty());
        expected.erase(expected.begin() + 3);
        EXPECT_EQ(thread_data[0].pids[3], 104u);
        EXPECT_EQ(thread_data[0].pids[4], 105u);
    } else {
        EXPECT_TRUE(pauses.empty());
        expected.push_back(added);
    }
    EXPECT_EQ(acb_handles(), expected);
    EXPECT_EQ(wait_call(failed + 1).handles, expected) << "the copy ends equal to the ACB";
    EXPECT_TRUE(watcher_calls_between("SetEvent", 1, 0).empty());
    EXPECT_TRUE(watcher_calls_between("CloseHandle", 1, 0).empty());
    EXPECT_THAT(entry_texts(), IsEmpty());
}

std::string repair_outcome_name(const ::testing::TestParamInfo<repair_outcome>& p) {
    const char* names[] = {"CleanupSucceeds", "CleanupFails", "CleanupFailsWhileTheAcbChanges"};
    return names[p.param];
}

INSTANTIATE_TEST_SUITE_P(outcomes, repair_test,
                         ::testing::Values(cleanup_succeeds, cleanup_fails,
                                           cleanup_fails_while_acb_changes),
                         repair_outcome_name);

// Errors the kernel gives only rarely, from the fakes: 183 counts as a broken handle, in the
// wait and in the probe, as 6 does; a probe that fails otherwise is passed over.
struct probe_case {
    const char* title;
    DWORD wait_error;
    DWORD probe_error;
    bool broken;
};

class probe_test : public watcher_test, public ::testing::WithParamInterface<probe_case> {};

TEST_P(probe_test, only_errors6_and183_make_a_handle_broken) {
    const probe_case& c = GetParam();
    std::vector<HANDLE> h = watch_stand_ins(5);
    std::vector<HANDLE> before = acb_handles();
    recording::script("QVX_CLEANUP", {1});
    seam::script_probe(h[2], WAIT_FAILED, c.probe_error);
    size_t failed = hold_next_wait();
    seam::hold_wait(failed + 1, seam::at_entry);
    seam::script_wait(WAIT_FAILED, c.wait_error);
    seam::release_wait();
    ASSERT_TRUE(seam::wait_until_held()) << seam::describe();

    std::vector<HANDLE> expected = before;
    if (c.broken) {
        EXPECT_EQ(probed_between(failed, failed + 1), (std::vector<HANDLE>{h[0], h[1], h[2]}));
        expect_cleanup_for(103, 0);
        expected.erase(expected.begin() + 3);
    } else {
        EXPECT_EQ(probed_between(failed, failed + 1), (std::vector<HANDLE>(h.begin(), h.end())));
        EXPECT_TRUE(watcher_middleware_calls().empty());
    }
    EXPECT_EQ(acb_handles(), expected);
    EXPECT_EQ(wait_call(failed + 1).handles, expected);
    EXPECT_THAT(entry_texts(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    errors, probe_test,
    ::testing::Values(
        probe_case{"AlreadyExistsInBoth", ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS, true},
        probe_case{"InvalidWaitAlreadyExistsProbe", ERROR_INVALID_HANDLE, ERROR_ALREADY_EXISTS,
                   true},
        probe_case{"AccessDeniedProbe", ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED, false}),
    [](const ::testing::TestParamInfo<probe_case>& p) { return p.param.title; });

// An ended process whose cleanup on behalf succeeded and that no deregistration takes out stays
// in the ACB, signalled: every pass reports it again, and each runs the look-up, QVX_DELSDL and
// the cleanup on behalf once more.
TEST_F(watcher_test,
       an_ended_process_that_stays_in_the_acb_is_cleaned_up_for_again_at_the_next_pass) {
    test_child& child = children[0];
    ASSERT_TRUE(start_child(child));
    int32_t pid = static_cast<int32_t>(child.pid);
    recording::add_process_entry("CLIENT01.QVXNODE", pid);
    HANDLE h = OpenProcess(access_rights, FALSE, child.pid);
    ASSERT_NE(h, nullptr);
    watch({h}, {child.pid});

    seam::hold_wait(settled + 2, seam::at_entry); // after two passes
    ASSERT_TRUE(end_child(child));
    ASSERT_TRUE(seam::wait_until_held()) << seam::describe();

    EXPECT_EQ(wait_call(settled).result, 1u);
    EXPECT_EQ(wait_call(settled + 1).result, 1u);
    EXPECT_EQ(wait_call(settled + 1).handles, wait_call(settled).handles);
    const std::vector<std::string> pass{"QVX_REQ_SEM", "QVX_REL_SEM", "QVX_DELSDL",
                                        "QVX_SETPID",  "QVX_CLEANUP", "QVX_SETPID"};
    std::vector<std::string> two_passes = pass;
    two_passes.insert(two_passes.end(), pass.begin(), pass.end());
    EXPECT_EQ(watcher_middleware_calls(), two_passes);
    for (const recording::call& d : watcher_middleware("QVX_DELSDL")) {
        EXPECT_EQ(d.text, "CLIENT01.QVXNODE");
    }
    expect_cleanup_for(pid, 0);
    expect_cleanup_for(pid, 2);
    EXPECT_EQ(refreshes_between(settled, settled + 1), 1u);
    EXPECT_EQ(refreshes_between(settled + 1, settled + 2), 1u);
    EXPECT_THAT(entry_texts(), IsEmpty());
}

// The name buffer starts empty at every look-up: after a look-up that found a name, a pid with
// no entry gives QVX_DELSDL all 17 bytes zero, not what the last look-up left there.
TEST_F(watcher_test,
       a_look_up_that_finds_no_entry_after_one_that_found_a_name_gives_an_empty_name) {
    ASSERT_TRUE(start_child(children[0]));
    ASSERT_TRUE(start_child(children[1]));
    recording::add_process_entry("CLIENT01.QVXNODE", static_cast<int32_t>(children[0].pid));
    std::vector<HANDLE> h;
    for (int i = 0; i < 2; i++) {
        h.push_back(OpenProcess(access_rights, FALSE, children[i].pid));
        ASSERT_NE(h.back(), nullptr);
    }
    watch(h, {children[0].pid, children[1].pid});

    // Each one's deregistration is served during its cleanup, so that each is cleaned up for
    // once and the second one's end is the next that the watcher sees.
    for (int i = 0; i < 2; i++) {
        recording::close_gate("QVX_CLEANUP");
        ASSERT_TRUE(end_child(children[i]));
        ASSERT_TRUE(recording::wait_for_call("QVX_CLEANUP", static_cast<size_t>(i + 1)));
        EXPECT_EQ(remove_process(h[i]), release_close);
        CloseHandle(h[i]);
        // The refresh after the cleanup takes the change in: its wake-up is not needed.
        platform_call_defaults.wait_for_single_object(wake_event(), 0);
        recording::open_gate("QVX_CLEANUP");
        ASSERT_TRUE(recording::wait_for_call("QVX_SETPID", static_cast<size_t>(2 * i + 2)))
            << "the cleanup's end";
    }
    // The watcher waits on its wake event alone, with nothing pending.
    ASSERT_TRUE(seam::wait_for_blocked_wait(1)) << seam::describe();

    std::vector<recording::call> deletions = watcher_middleware("QVX_DELSDL");
    ASSERT_EQ(deletions.size(), 2u);
    EXPECT_EQ(deletions[0].text, "CLIENT01.QVXNODE");
    EXPECT_EQ(deletions[1].bytes, std::vector<uint8_t>(qvx_name_size, 0));
    expect_cleanup_for(static_cast<int32_t>(children[1].pid), 2);
}

// How often this handle was closed, by any thread.
size_t times_closed(HANDLE handle) {
    size_t n = 0;
    for (const seam::kernel_call& c : seam::calls("CloseHandle")) {
        n += c.handle == handle ? 1 : 0;
    }
    return n;
}

std::string cleanup_failed(int32_t pid, int32_t result) {
    return entry(0, 603, 69, result, R, R,
                 {"cleanup for pid " + std::to_string(pid) + " failed", "QVX_CLEANUP"});
}

// Positions 1 and 2 end; the cleanup on behalf of position 1 fails. The watcher takes it out of
// the ACB and closes its handle, so the next pass reports position 2, whose cleanup succeeds and
// which stays. Command 2 with the removed handle finds nothing, before and after command 3.
TEST_F(watcher_test,
       a_failed_cleanup_takes_the_process_out_and_the_next_pass_reaches_the_one_above_it) {
    test_child& first = children[0];
    test_child& second = children[1];
    ASSERT_TRUE(start_child(first));
    ASSERT_TRUE(start_child(second));
    int32_t first_pid = static_cast<int32_t>(first.pid);
    int32_t second_pid = static_cast<int32_t>(second.pid);
    recording::add_process_entry("CLIENT01.QVXNODE", first_pid);
    recording::add_process_entry("CLIENT02.QVXNODE", second_pid);
    HANDLE h1 = OpenProcess(access_rights, FALSE, first.pid);
    HANDLE h2 = OpenProcess(access_rights, FALSE, second.pid);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    watch({h1, h2}, {first.pid, second.pid});
    HANDLE wake = wake_event();

    recording::script("QVX_CLEANUP", {5});
    seam::hold_wait(settled + 2, seam::at_entry);
    // Both have ended by the time the watcher waits again after the failed cleanup.
    recording::close_gate("QVX_CLEANUP");
    ASSERT_TRUE(end_child(first));
    ASSERT_TRUE(recording::wait_for_call("QVX_CLEANUP", 1));
    ASSERT_TRUE(end_child(second));
    recording::open_gate("QVX_CLEANUP");
    ASSERT_TRUE(seam::wait_until_held()) << seam::describe();

    EXPECT_EQ(wait_call(settled).result, 1u);
    EXPECT_EQ(wait_call(settled + 1).handles, (std::vector<HANDLE>{wake, h2}));
    EXPECT_EQ(wait_call(settled + 1).result, 1u);
    std::vector<recording::call> cleanups = watcher_middleware("QVX_CLEANUP");
    ASSERT_EQ(cleanups.size(), 2u);
    EXPECT_EQ(cleanups[0].pid, first_pid);
    EXPECT_EQ(cleanups[1].pid, second_pid);
    EXPECT_EQ(watcher_middleware("QVX_DELSDL").at(1).text, "CLIENT02.QVXNODE");
    EXPECT_EQ(handles_of(seam::calls_by("CloseHandle", watcher())), (std::vector<HANDLE>{h1}));
    EXPECT_EQ(acb_handles(), (std::vector<HANDLE>{wake, h2}));
    EXPECT_EQ(thread_data[0].pids[1], second.pid);
    EXPECT_THAT(entry_texts(), ElementsAre(cleanup_failed(first_pid, 5)));

    EXPECT_EQ(remove_process(h1), release_unknown);
    shutdown_watchers();
    seam::release_wait();
    ASSERT_TRUE(seam::wait_for_thread_ends(1));
    EXPECT_EQ(remove_process(h1), release_unknown) << "not left to a watcher";
    EXPECT_EQ(handles_of(seam::calls_by("CloseHandle", watcher())),
              (std::vector<HANDLE>{h1, wake, h2}));
    EXPECT_EQ(times_closed(h1), 1u);
}

// The table changes while the failed cleanup runs: command 2 takes the process out (and closes
// its handle), or also registers the same handle value for another pid, as a value given out
// again would be. The watcher removes and closes nothing, and writes the entry all the same.
struct changed_table_case {
    const char* title;
    bool registered_again;
};

class changed_during_cleanup : public watcher_test,
                               public ::testing::WithParamInterface<changed_table_case> {};

TEST_P(changed_during_cleanup, the_watcher_leaves_the_table_and_closes_nothing) {
    const changed_table_case& c = GetParam();
    test_child& child = children[0];
    ASSERT_TRUE(start_child(child));
    int32_t pid = static_cast<int32_t>(child.pid);
    HANDLE h = OpenProcess(access_rights, FALSE, child.pid);
    ASSERT_NE(h, nullptr);
    watch({h}, {child.pid});

    recording::script("QVX_CLEANUP", {7});
    seam::hold_wait(settled + 1, seam::at_entry);
    recording::close_gate("QVX_CLEANUP");
    ASSERT_TRUE(end_child(child));
    ASSERT_TRUE(recording::wait_for_call("QVX_CLEANUP", 1));
    ASSERT_EQ(remove_process(h), release_close);
    if (c.registered_again) {
        ASSERT_TRUE(add_process(h, 999));
    }
    recording::open_gate("QVX_CLEANUP");
    ASSERT_TRUE(seam::wait_until_held()) << seam::describe();

    EXPECT_THAT(entry_texts(), ElementsAre(cleanup_failed(pid, 7)));
    EXPECT_TRUE(seam::calls_by("CloseHandle", watcher()).empty());
    if (c.registered_again) {
        EXPECT_EQ(acb_handles(), (std::vector<HANDLE>{wake_event(), h}));
        EXPECT_EQ(thread_data[0].pids[1], 999u);
    } else {
        EXPECT_EQ(acb_handles(), (std::vector<HANDLE>{wake_event()}));
        CloseHandle(h); // the deregistration's close
    }
    EXPECT_EQ(wait_call(settled + 1).handles, acb_handles());
}

INSTANTIATE_TEST_SUITE_P(
    changes, changed_during_cleanup,
    ::testing::Values(changed_table_case{"Deregistered", false},
                      changed_table_case{"ValueRegisteredForAnotherPid", true}),
    [](const ::testing::TestParamInfo<changed_table_case>& p) { return p.param.title; });

// What a failed wait leads to, while the ACB stays as it is, happens again at every pass: the
// entry for a failed wait, or the repair of a broken handle whose cleanup on behalf succeeded,
// with its pause.
enum repeated_failure { wait_fails_with_87, handle_stays_broken };

class every_pass : public watcher_test, public ::testing::WithParamInterface<repeated_failure> {};

TEST_P(every_pass, a_failed_wait_is_handled_again_at_the_next_pass) {
    std::vector<HANDLE> h = watch_stand_ins(2);
    size_t failed = hold_next_wait();
    // Scripted, both: a handle closed for real does not stay broken for two passes on every
    // target, since the kernel may give its value to a new object in between. The cleanup on
    // behalf gives 0, so the broken handle stays.
    DWORD error = GetParam() == wait_fails_with_87 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    seam::script_wait(WAIT_FAILED, error);
    seam::script_wait(WAIT_FAILED, error);
    if (GetParam() == handle_stays_broken) {
        seam::script_probe(h[1], WAIT_FAILED, ERROR_INVALID_HANDLE);
    }
    seam::hold_wait(failed + 2, seam::at_entry);
    seam::release_wait();
    ASSERT_TRUE(seam::wait_until_held()) << seam::describe();

    // The repair takes the table mutex once, and again after a cleanup on behalf.
    size_t mutex_takes = GetParam() == wait_fails_with_87 ? 1 : 2;
    for (size_t pass : {failed, failed + 1}) {
        EXPECT_EQ(wait_call(pass).result, WAIT_FAILED) << pass;
        EXPECT_EQ(refreshes_between(pass, pass + 1), mutex_takes) << pass;
    }
    EXPECT_EQ(wait_call(failed + 1).handles, wait_call(failed).handles);
    EXPECT_EQ(acb_handles(), wait_call(failed).handles) << "nothing removed";
    if (GetParam() == wait_fails_with_87) {
        std::string failed_wait = entry(0, 603, 69, 87, R, R, {"87", "WaitForMultipleObjects"});
        EXPECT_THAT(entry_texts(), ElementsAre(failed_wait, failed_wait));
        EXPECT_TRUE(watcher_middleware("QVX_CLEANUP").empty());
    } else {
        EXPECT_THAT(entry_texts(), IsEmpty());
        EXPECT_EQ(probed_between(failed, failed + 1), h);
        EXPECT_EQ(probed_between(failed + 1, failed + 2), h);
        expect_cleanup_for(102, 0);
        expect_cleanup_for(102, 2);
        std::vector<seam::kernel_call> pauses = seam::calls_by("Sleep", watcher());
        ASSERT_EQ(pauses.size(), 2u);
        EXPECT_EQ(pauses[0].value, 750u);
        EXPECT_EQ(pauses[1].value, 750u);
    }
}

INSTANTIATE_TEST_SUITE_P(failures, every_pass,
                         ::testing::Values(wait_fails_with_87, handle_stays_broken),
                         [](const ::testing::TestParamInfo<repeated_failure>& p) {
                             return std::string(p.param == wait_fails_with_87
                                                    ? "WaitFailsWith87"
                                                    : "HandleStaysBroken");
                         });

// Command 2 then command 3, with no refresh between: the copy still holds the handle that the
// control thread closed; it must not be closed again.
TEST_F(watcher_test, at_the_shutdown_a_handle_closed_by_command2_is_not_closed_again) {
    std::vector<HANDLE> h = watch_stand_ins(5);
    seam::hold_wait(settled, seam::at_return);
    ASSERT_EQ(remove_process(h[2]), release_close);
    CloseHandle(h[2]);
    ASSERT_TRUE(seam::wait_until_held()) << seam::describe();
    shutdown_watchers();
    seam::release_wait();
    ASSERT_TRUE(seam::wait_for_thread_ends(1));

    EXPECT_EQ(wait_call(settled).handles.size(), 6u) << "the copy had it";
    EXPECT_EQ(handles_of(seam::calls_by("CloseHandle", watcher())),
              (std::vector<HANDLE>{wake_event(), h[0], h[1], h[3], h[4]}));
    size_t closes_of_removed = 0;
    for (const seam::kernel_call& c : seam::calls("CloseHandle")) {
        closes_of_removed += c.handle == h[2] ? 1 : 0;
    }
    EXPECT_EQ(closes_of_removed, 1u);
}

} // namespace
