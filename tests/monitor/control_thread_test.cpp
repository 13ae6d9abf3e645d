// The control thread: adoption of the listed processes, the commands of the command block, and
// the entries of its failures (A to I), through the recording middleware with real processes.
#include <algorithm>
#include <climits>

#include "core/state.h"
#include "platform/platform.h"
#include "service/monitor.h"
#include "tests/monitor/service_fixture.h"
#include "tests/support/child.h"
#include "tests/support/kernel_seam.h"
#include "watch/acb_table.h"
#include "watch/registration.h"

using namespace recording;
using namespace service_fixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Holds failed opens too, so a pid that was refused still shows up here; a record's result is
// nonzero when the open succeeded.
std::vector<seam::kernel_call> opened() {
    return seam::calls("OpenProcess");
}

// Counts attempts, not successes: a close that the seam makes fail is still in this list.
std::vector<seam::kernel_call> closed() {
    return seam::calls("CloseHandle");
}

// How often this handle value was closed (the table closes handles of its own, too), by any
// thread or by one.
long times_closed(int32_t value, std::thread::id by = {}) {
    // A default-constructed thread id belongs to no running thread, so it can stand for "by any
    // thread".
    long n = 0;
    for (const seam::kernel_call& c : closed()) {
        bool of_thread = by == std::thread::id{} || c.thread == by;
        // The value is sign-extended on its way to a HANDLE, while handle_of extends with zeros.
        // Both give the same handle for values from 0 to INT32_MAX; -1 would differ.
        n +=
            c.handle == reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)) && of_thread ? 1 : 0;
    }
    return n;
}

int32_t own_process_id() {
    return configured_own_pid();
}

// The process list and the command block carry handles as 32-bit values; this widens one so that
// it can be compared with the table's HANDLEs.
HANDLE handle_of(uint32_t value) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

// The pids that ACB 0 holds, and its count, read under the table mutex.
std::vector<uint32_t> acb0_pids() {
    // Place 0 of pids is the count and counts itself, so the pids stand at 1 to count - 1. With
    // one process the count is 2 and the loop reads place 1; a count of 1 or 0 gives an empty
    // list.
    lock_table();
    std::vector<uint32_t> pids;
    for (uint32_t i = 1; i < thread_data[0].pids[0]; ++i) {
        pids.push_back(thread_data[0].pids[i]);
    }
    unlock_table();
    return pids;
}

// Tells two empty tables apart: 0 means that nothing was ever added, 1 that the processes added
// have been removed again.
uint32_t acb0_count() {
    lock_table();
    uint32_t count = thread_data[0].pids[0];
    unlock_table();
    return count;
}

// Positions run parallel to those of pids: the handle at 1 belongs to the pid at 1. The value is
// read under the mutex, but nothing stops a watcher from closing the handle after this returns.
HANDLE acb0_handle(uint32_t position) {
    lock_table();
    HANDLE handle = thread_data[0].handles[position];
    unlock_table();
    return handle;
}

class control_thread_test : public MonitorTest {
  protected:
    // The monitor runs and serves commands; stopped at the end of the test.
    void serve() {
        // The start request has to be queued before the monitor runs. A failed ASSERT leaves this
        // helper but not the calling test, and started then stays false, so TearDown does not wait
        // for a monitor that never served.
        queue_message(0, "CLIENT01.QVXNODE");
        start_monitor();
        ASSERT_TRUE(serving());
        started = true;
    }

    // The stop comes before the base class's TearDown, and a clean stop is itself checked by the
    // status 0. A test that stops the monitor on its own must clear started, or a second stop
    // would be queued here.
    void TearDown() override {
        if (started) {
            queue_message(qvx_request_stop, "CLIENT09.QVXNODE");
            int status = -1;
            EXPECT_TRUE(monitor_returned(status));
            EXPECT_EQ(status, 0);
        }
        MonitorTest::TearDown();
    }

    // A pid that named a process of ours a moment ago and names none now, with the error that
    // opening it gives. Windows keeps an ended process's object a little while, so wait until
    // the pid no longer opens.
    void dead_pid(uint32_t& pid, DWORD& error) {
        // The results go out through references because ASSERT and GTEST_SKIP need a function that
        // returns void. Both leave just this helper, so callers must look at IsSkipped() before
        // they use the pid.
        test_child child;
        ASSERT_TRUE(start_exiting_child(child, 0));
        pid = child.pid;
        ASSERT_EQ(reap_child(child), 0);
        auto give_up = std::chrono::steady_clock::now() + patience;
        for (;;) {
            // Calls the platform directly and not through the seam, so these probes do not appear
            // in opened() or closed(). The access mask is the one the monitor uses, so the error
            // is the one the monitor should get.
            HANDLE handle = platform_call_defaults.open_process(0x1F0400, FALSE, pid);
            if (handle == nullptr) {
                error = GetLastError();
                return;
            }
            // An open handle keeps the ended process's object alive, so without this close the pid
            // would go on opening until patience ran out.
            platform_call_defaults.close_handle(handle);
            if (std::chrono::steady_clock::now() > give_up) {
                GTEST_SKIP() << "pid " << pid << " still names a process";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Whether the monitor's open of the pid succeeded: the pid that dead_pid found free named a
    // new process by then (pids wrap quickly on a busy machine), and the case cannot be shown.
    bool pid_was_reused(uint32_t pid) {
        // Looks through the monitor's recorded opens, so it tells something only after the monitor
        // has tried the pid.
        for (const seam::kernel_call& o : opened()) {
            if (o.value == pid && o.result != 0) {
                return true;
            }
        }
        return false;
    }

    // True from the moment the monitor serves until a test has stopped it itself; TearDown reads
    // it.
    bool started = false;
};

TEST_F(control_thread_test, adopts_every_listed_process_and_marks_the_one_that_is_gone) {
    test_child first, last;
    ASSERT_TRUE(start_child(first));
    ASSERT_TRUE(start_child(last));
    uint32_t gone = 0;
    DWORD error = 0;
    dead_pid(gone, error);
    if (IsSkipped()) {
        return;
    }
    int32_t own = own_process_id();
    qvx_process_entry& e1 = add_process_entry("CLIENT01.QVXNODE", static_cast<int32_t>(first.pid));
    qvx_process_entry& e2 = add_process_entry("CLIENT02.QVXNODE", static_cast<int32_t>(gone));
    qvx_process_entry& e3 = add_process_entry("QVXHLM01.QVXNODE", own);
    qvx_process_entry& e4 = add_process_entry("CLIENT04.QVXNODE", static_cast<int32_t>(last.pid));
    serve();
    if (pid_was_reused(gone)) {
        GTEST_SKIP() << "pid " << gone << " was given to a new process meanwhile";
    }

    EXPECT_EQ(own_pid, own);
    std::vector<DWORD> pids;
    for (const seam::kernel_call& o : opened()) {
        EXPECT_EQ(o.access, 0x1F0400u);
        EXPECT_FALSE(o.inherit);
        pids.push_back(o.value);
    }
    EXPECT_THAT(pids, ElementsAre(first.pid, gone, static_cast<DWORD>(own), last.pid));
    EXPECT_EQ(e2.monitor_handle, qvx_no_monitor_handle);
    // The own pid is opened and added like any other.
    EXPECT_THAT(acb0_pids(), ElementsAre(first.pid, static_cast<uint32_t>(own), last.pid));
    EXPECT_EQ(handle_of(e1.monitor_handle), acb0_handle(1));
    EXPECT_EQ(handle_of(e3.monitor_handle), acb0_handle(2));
    EXPECT_EQ(handle_of(e4.monitor_handle), acb0_handle(3));
    EXPECT_NE(acb0_handle(1), nullptr);
    EXPECT_THAT(entry_texts(), ElementsAre(entry(1, 603, 69, static_cast<int32_t>(error), R, R,
                                                 {std::to_string(error), "OpenProcess"})));
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].result, 0);

    // The NIB segment's semaphore is taken once and held for the whole walk: every open, and
    // every take of the table mutex that adds a process, falls between its take and its release.
    std::thread::id control = thread_of("QVX_GETPID");
    EXPECT_THAT(call_texts_of(control),
                ElementsAre("QVX_GETPID", "QVX_CREATE_EVENT_SEM(done)",
                            "QVX_CREATE_EVENT_SEM(request)", "QVX_RESET_EVENT_SEM(request)",
                            "QVX_REQ_SEM(nib)", "logerror", "QVX_REL_SEM(nib)", "sysack",
                            "QVX_WAIT_EVENT_SEM(request)"));
    size_t taken = static_cast<size_t>(index_of("QVX_REQ_SEM(nib)", 0, control));
    size_t given_back = static_cast<size_t>(index_of("QVX_REL_SEM(nib)", 0, control));
    std::vector<seam::kernel_call> walk = seam::calls_by("OpenProcess", control);
    for (const seam::kernel_call& w : seam::calls_by("WaitForSingleObject", control)) {
        walk.push_back(w);
    }
    ASSERT_GE(walk.size(), 4u + 3u) << "four opens, three adds";
    for (const seam::kernel_call& k : walk) {
        EXPECT_GT(k.middleware_calls, taken) << k.name << seam::describe();
        EXPECT_LE(k.middleware_calls, given_back) << k.name << seam::describe();
    }
}

TEST_F(control_thread_test, without_the_nib_semaphore_adopts_nothing_and_still_acknowledges) {
    script("QVX_REQ_SEM", {9}, nib().semaphore);
    qvx_process_entry& listed = add_process_entry("CLIENT01.QVXNODE", 4242);
    serve();
    EXPECT_THAT(opened(), IsEmpty());
    EXPECT_EQ(listed.monitor_handle, 0x0BADF00Du);
    EXPECT_EQ(acb0_count(), 0u);
    EXPECT_THAT(entry_texts(), IsEmpty());
    EXPECT_EQ(index_of("QVX_REL_SEM(nib)"), -1);
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].return_code, 0);
}

// A damaged list at the start: the last entry links back to itself or to the first, or its link
// is misaligned. Adoption visits each entry once, gives the semaphore back, writes one entry for
// the cut walk, and the start goes on.
enum damage { to_itself, to_the_first, misaligned };

class damaged_list : public control_thread_test, public ::testing::WithParamInterface<damage> {};

TEST_P(damaged_list, every_entry_is_adopted_once_and_the_cut_walk_written_once) {
    test_child first, last;
    ASSERT_TRUE(start_child(first));
    ASSERT_TRUE(start_child(last));
    qvx_process_entry& e1 = add_process_entry("CLIENT01.QVXNODE", static_cast<int32_t>(first.pid));
    qvx_process_entry& e2 = add_process_entry("CLIENT02.QVXNODE", static_cast<int32_t>(last.pid));
    if (GetParam() == to_itself) {
        e2.next = &e2;
    } else if (GetParam() == to_the_first) {
        e2.next = &e1;
    } else {
        e2.next = reinterpret_cast<qvx_process_entry*>(reinterpret_cast<uintptr_t>(&e1) + 1);
    }
    serve();

    std::vector<DWORD> pids;
    for (const seam::kernel_call& o : opened()) {
        pids.push_back(o.value);
    }
    EXPECT_THAT(pids, ElementsAre(first.pid, last.pid));
    EXPECT_THAT(acb0_pids(), ElementsAre(first.pid, last.pid));
    EXPECT_EQ(handle_of(e1.monitor_handle), acb0_handle(1));
    EXPECT_EQ(handle_of(e2.monitor_handle), acb0_handle(2));
    EXPECT_THAT(entry_texts(),
                ElementsAre(entry(1, 603, 69, 0, R, R,
                                  {"process list cut after 2 entries", "adopt_listed_processes"})));
    EXPECT_THAT(call_texts_of(thread_of("QVX_GETPID")),
                ElementsAre("QVX_GETPID", "QVX_CREATE_EVENT_SEM(done)",
                            "QVX_CREATE_EVENT_SEM(request)", "QVX_RESET_EVENT_SEM(request)",
                            "QVX_REQ_SEM(nib)", "QVX_REL_SEM(nib)", "logerror", "sysack",
                            "QVX_WAIT_EVENT_SEM(request)"));
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].return_code, 0);
}

// The array is indexed by the enum's value, so its order must follow that of damage. GoogleTest
// accepts letters, digits and underscores in these names.
std::string damage_name(const ::testing::TestParamInfo<damage>& p) {
    const char* names[] = {"ToItself", "ToTheFirst", "Misaligned"};
    return names[p.param];
}

INSTANTIATE_TEST_SUITE_P(links, damaged_list,
                         ::testing::Values(to_itself, to_the_first, misaligned), damage_name);

TEST_F(control_thread_test, registers_and_deregisters_a_process) {
    test_child child;
    ASSERT_TRUE(start_child(child));
    serve();

    int32_t handle = exchange(qvx_command_register, static_cast<int32_t>(child.pid));
    ASSERT_NE(handle, exchange_timed_out);
    ASSERT_NE(handle, -1);
    ASSERT_EQ(opened().size(), 1u);
    EXPECT_EQ(opened()[0].access, 0x1F0400u);
    EXPECT_FALSE(opened()[0].inherit);
    EXPECT_EQ(opened()[0].value, child.pid);
    EXPECT_THAT(acb0_pids(), ElementsAre(child.pid));
    EXPECT_EQ(acb0_handle(1), handle_of(static_cast<uint32_t>(handle)));

    EXPECT_EQ(exchange(qvx_command_deregister, handle), handle);
    EXPECT_EQ(times_closed(handle), 1);
    EXPECT_EQ(acb0_count(), 1u);
    EXPECT_THAT(entry_texts(), IsEmpty());

    // Handed back again, the value is no monitor handle any more: nothing is closed.
    EXPECT_EQ(exchange(qvx_command_deregister, handle), handle);
    EXPECT_EQ(times_closed(handle), 1);
    EXPECT_THAT(entry_texts(), ElementsAre(entry(0, 603, 69, 6, R, R, {"6", "CLOSEHANDLE_MSG"})));
    EXPECT_FALSE(is_posted(&recording::node_data().command.request_semaphore));
}

// Command 3 from a client freezes the table; registrations are then only kept aside, as many as
// there are places.
// The next one the monitor keeps no record of: its handle is closed and the client gets -1.
TEST_F(control_thread_test,
       a_registration_that_the_monitor_cannot_keep_is_closed_and_answered_with_minus_one) {
    test_child child;
    ASSERT_TRUE(start_child(child));
    serve();
    ASSERT_EQ(exchange(qvx_command_shutdown, 0), 0);
    std::vector<int32_t> kept;
    for (int32_t i = 0; i < unwatched_size; i++) {
        int32_t handle = exchange(qvx_command_register, static_cast<int32_t>(child.pid));
        ASSERT_NE(handle, -1) << i;
        ASSERT_NE(handle, exchange_timed_out) << i;
        kept.push_back(handle);
    }
    EXPECT_EQ(exchange(qvx_command_register, static_cast<int32_t>(child.pid)), -1);
    std::vector<seam::kernel_call> opens = opened();
    ASSERT_EQ(opens.size(), static_cast<size_t>(unwatched_size) + 1);
    HANDLE refused = opens.back().handle;
    ASSERT_NE(refused, nullptr);
    std::vector<seam::kernel_call> closes = closed();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].handle, refused);
    EXPECT_EQ(closes[0].thread, thread_of("QVX_GETPID"));
    EXPECT_THAT(entry_texts(), IsEmpty());

    // Those kept aside are the monitor's to close, each once.
    for (int32_t handle : kept) {
        EXPECT_EQ(exchange(qvx_command_deregister, handle), handle);
        EXPECT_EQ(times_closed(handle), 1);
    }
    EXPECT_THAT(entry_texts(), IsEmpty());
}

// Command 2 after the stop's command 3, served by the control thread, which still serves: the
// handle stood in the table at the shutdown, so its watcher has closed it, and it is not closed
// again.
TEST_F(control_thread_test,
       deregistration_after_the_shutdown_closes_no_handle_that_a_watcher_closed) {
    test_child child;
    ASSERT_TRUE(start_child(child));
    serve();
    int32_t handle = exchange(qvx_command_register, static_cast<int32_t>(child.pid));
    ASSERT_NE(handle, -1);
    queue_message(qvx_request_stop, "CLIENT09.QVXNODE");
    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    started = false;
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(seam::wait_for_thread_ends(1));
    ASSERT_EQ(times_closed(handle), 1) << seam::describe();

    EXPECT_EQ(exchange(qvx_command_deregister, handle), handle);
    EXPECT_EQ(times_closed(handle), 1) << seam::describe();
    EXPECT_EQ(times_closed(handle, thread_of("QVX_GETPID")), 0);
    EXPECT_THAT(entry_texts(), IsEmpty());
}

TEST_F(control_thread_test, registration_of_a_process_that_is_gone_is_refused) {
    uint32_t gone = 0;
    DWORD error = 0;
    dead_pid(gone, error);
    if (IsSkipped()) {
        return;
    }
    serve();
    int32_t answer = exchange(qvx_command_register, static_cast<int32_t>(gone));
    if (pid_was_reused(gone)) {
        GTEST_SKIP() << "pid " << gone << " was given to a new process meanwhile";
    }
    EXPECT_EQ(answer, -1);
    EXPECT_THAT(entry_texts(), ElementsAre(entry(0, 603, 73, static_cast<int32_t>(error), R, R,
                                                 {std::to_string(error), "OpenProcess"})));
    EXPECT_EQ(acb0_count(), 0u);
}

TEST_F(control_thread_test, failed_close_is_logged_with_the_error) {
    test_child child;
    ASSERT_TRUE(start_child(child));
    serve();
    int32_t handle = exchange(qvx_command_register, static_cast<int32_t>(child.pid));
    ASSERT_NE(handle, -1);
    seam::fail_call("CloseHandle", 1, ERROR_ACCESS_DENIED, seam::from_then_on);
    EXPECT_EQ(exchange(qvx_command_deregister, handle), handle);
    seam::heal("CloseHandle");
    EXPECT_EQ(times_closed(handle), 1);
    EXPECT_THAT(entry_texts(), ElementsAre(entry(0, 603, 69, 5, R, R, {"5", "CLOSEHANDLE_MSG"})));
}

// Exchanges that open, close and add nothing.
struct exchange_case {
    // Becomes the last part of the test's name.
    const char* name;
    int32_t code;
    int32_t argument; // own_pid_argument: the monitor's own pid
    // What the argument's place holds once the exchange is over; own_pid_argument is allowed here
    // too.
    int32_t afterwards;
    std::vector<std::string> entries;
};
// A marker that the test body replaces with the real pid. It must differ from every real argument
// in the table below.
constexpr int32_t own_pid_argument = INT32_MIN + 1;

class exchange_test : public control_thread_test,
                      public ::testing::WithParamInterface<exchange_case> {};

TEST_P(exchange_test, leaves_the_table_alone) {
    const exchange_case& c = GetParam();
    serve();
    int32_t own = own_process_id();
    int32_t argument = c.argument == own_pid_argument ? own : c.argument;
    int32_t afterwards = c.afterwards == own_pid_argument ? own : c.afterwards;
    EXPECT_EQ(exchange(c.code, argument), afterwards);
    EXPECT_THAT(entry_texts(), ElementsAreArray(c.entries));
    EXPECT_THAT(opened(), IsEmpty());
    EXPECT_THAT(closed(), IsEmpty());
    EXPECT_EQ(acb0_count(), 0u);
    EXPECT_FALSE(is_posted(&recording::node_data().command.request_semaphore));
    EXPECT_EQ(recording::node_data().command.code, c.code);
}

// An unknown code is logged as the entry's error number, so code 4 gives entry(0, 36, 69, 4, R,
// R).
std::string unknown(int32_t code) {
    return entry(0, 36, 69, code, R, R);
}

INSTANTIATE_TEST_SUITE_P(
    commands, exchange_test,
    ::testing::Values(
        exchange_case{"RegisterOwnPid", qvx_command_register, own_pid_argument, -1, {}},
        exchange_case{"DeregisterMinusOne", qvx_command_deregister, -1, -1, {}},
        exchange_case{"DeregisterUnknownValue",
                      qvx_command_deregister,
                      0x1234,
                      0x1234,
                      {entry(0, 603, 69, 6, R, R, {"6", "CLOSEHANDLE_MSG"})}},
        exchange_case{"CodeMinusOne", -1, 1234, 1234, {unknown(-1)}},
        exchange_case{"CodeZero", 0, 1234, 1234, {unknown(0)}},
        exchange_case{"CodeFour", 4, 1234, 1234, {unknown(4)}},
        exchange_case{
            "CodeLargest", INT32_MAX, own_pid_argument, own_pid_argument, {unknown(INT32_MAX)}},
        exchange_case{"CodeSmallest", INT32_MIN, 1234, 1234, {unknown(INT32_MIN)}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(control_thread_test, failed_post_of_done_is_logged_and_the_loop_goes_on) {
    qvx_command_block& block = recording::node_data().command;
    script("QVX_POST_EVENT_SEM", {4700}, &block.done_semaphore);
    serve();
    // One exchange by hand: its requester is never released.
    take_semaphore(nib().semaphore);
    block.code = qvx_command_register;
    block.argument = own_process_id();
    reset_event(&block.done_semaphore);
    post_event(&block.request_semaphore);
    ASSERT_TRUE(wait_for_call_on("QVX_WAIT_EVENT_SEM", &block.request_semaphore, 2));
    EXPECT_THAT(entry_texts(), ElementsAre(entry(0, 4319, 69, 4700, R, R, {"Post", "Event"})));
    EXPECT_FALSE(is_posted(&block.done_semaphore));
    EXPECT_EQ(block.argument, -1);
    give_semaphore(nib().semaphore);

    EXPECT_EQ(exchange(qvx_command_deregister, -1), -1);
}

// Failures that end the process from the control thread.
const std::vector<std::string> control_start{
    "QVX_GETPID",
    "QVX_CREATE_EVENT_SEM(done)",
    "QVX_CREATE_EVENT_SEM(request)",
    "QVX_RESET_EVENT_SEM(request)",
    "QVX_REQ_SEM(nib)",
    "QVX_REL_SEM(nib)",
    "sysack",
};

// Takes the first list by value, so control_start itself is not changed.
std::vector<std::string> then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The control thread's line of the dump at the exit.
std::string control_line(const std::vector<std::string>& calls) {
    // Cuts off what the dump holds before the control thread's line, so the tests that use this do
    // not depend on it.
    std::string all = calls_dump({}, calls);
    return all.substr(all.find("control:"));
}

// The results are used up in the order of the calls: {0, 1063} lets the done semaphore be created
// and fails the request semaphore.
struct creation_failure {
    const char* name;
    std::vector<int32_t> results;
    std::vector<std::string> control_calls;
};

class creation_fails : public control_thread_test,
                       public ::testing::WithParamInterface<creation_failure> {};

TEST_P(creation_fails, names_the_requester_and_ends_with_one) {
    script("QVX_CREATE_EVENT_SEM", GetParam().results);
    queue_message(0, "CLIENT01.QVXNODE", "SECOND.NAME.OF.THE.CLIENT");
    EXPECT_EXIT(run_to_exit(), ::testing::ExitedWithCode(1),
                HasSubstr(control_line(GetParam().control_calls) +
                          entries_dump({entry(1, 1062, 69, 0, "CLIENT01.QVXNODE",
                                              "SECOND.NAME.OF.THE.CLIENT")})));
}

INSTANTIATE_TEST_SUITE_P(
    semaphore, creation_fails,
    ::testing::Values(
        creation_failure{"Done", {1062}, {"QVX_GETPID", "QVX_CREATE_EVENT_SEM(done)", "logerror"}},
        creation_failure{"Request",
                         {0, 1063},
                         {"QVX_GETPID", "QVX_CREATE_EVENT_SEM(done)",
                          "QVX_CREATE_EVENT_SEM(request)", "logerror"}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(control_thread_test, failed_wait_for_a_request_ends_with_one) {
    script("QVX_WAIT_EVENT_SEM", {4500}, &recording::node_data().command.request_semaphore);
    queue_message(0, "CLIENT01.QVXNODE");
    EXPECT_EXIT(
        run_to_exit(), ::testing::ExitedWithCode(1),
        HasSubstr(control_line(then(control_start, {"QVX_WAIT_EVENT_SEM(request)", "logerror"})) +
                  entries_dump({entry(0, 4319, 69, 4500, R, R, {"Wait", "Event"})})));
}

TEST_F(control_thread_test, failed_reset_still_releases_the_requester_then_ends_with_one) {
    script("QVX_RESET_EVENT_SEM", {0, 4600}, &recording::node_data().command.request_semaphore);
    EXPECT_EXIT(
        {
            queue_message(0, "CLIENT01.QVXNODE");
            start_monitor_to_exit();
            if (serving()) {
                exchange(qvx_command_register, own_process_id());
            }
            wait_for_exit();
        },
        ::testing::ExitedWithCode(1),
        HasSubstr(control_line(then(control_start,
                                    {"QVX_WAIT_EVENT_SEM(request)", "QVX_RESET_EVENT_SEM(request)",
                                     "logerror", "QVX_POST_EVENT_SEM(done)"})) +
                  entries_dump({entry(0, 4319, 69, 4600, R, R, {"Reset", "Event"})}) +
                  "command: 1 -1\n"));
}

// The entry names the requester from the copy taken before sysack, which may reuse the message.
TEST_F(control_thread_test, failed_start_acknowledgement_ends_with_its_result) {
    script("sysack", {77});
    set_sysack_overwrites(true);
    queue_message(0, "CLIENT01.QVXNODE");
    EXPECT_EXIT(run_to_exit(), ::testing::ExitedWithCode(77),
                HasSubstr(control_line(then(control_start, {"logerror"})) +
                          entries_dump({entry(1, 605, 69, 77, R, "CLIENT01.QVXNODE",
                                              {"CLIENT01.QVXNODE", "77"})})));
}

} // namespace
