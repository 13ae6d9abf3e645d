// Start-up of the monitor: the order of its calls, the init record, the hand-over of the start
// message, and each start-up failure with its entry and exit status.
#include <cstring>

#include "platform/platform.h"
#include "service/monitor.h"
#include "tests/monitor/service_fixture.h"
#include "tests/support/kernel_seam.h"

using namespace recording;
using namespace service_fixture;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// These tests run the whole monitor against the recording middleware and compare the calls, log
// entries and exit status it leaves behind. Results are scripted and messages queued before the
// monitor starts, since its first calls consume them. The runs that end normally use a thread of
// their own and are inspected through the recorders once monitor_main has returned. The runs that
// end the process happen inside a death test, where the parent sees only the exit status and the
// text dumped to standard error.
class start_up : public MonitorTest {};

// Copies the bytes out because a field in the vector need not be aligned for T. There is no bounds
// check: the caller must first have made sure that offset + sizeof(T) fits in the vector.
template <typename T> T read_at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The main thread's list shows two rounds of request, take and release on the queue semaphore: the
// first takes the start message, the second is the failed take that ends the loop. The semaphore
// is released after the failed take too.
TEST_F(start_up, attaches_takes_the_start_message_and_hands_it_to_the_control_thread) {
    rd().flags = 0x80000100u;
    qvx_request_message* start = queue_message(7, "CLIENT01.QVXNODE");
    std::thread::id main_thread = start_monitor();
    // The failing take is queued only once the control thread waits for a command. Queued earlier,
    // it could let the main thread return while the control thread was still starting, and the
    // whole-list comparison of that thread's calls below would depend on timing.
    ASSERT_TRUE(serving());
    // The code 4242 does not reach the exit status, which is 0 here; a take that fails during
    // start-up does end the process with its code.
    queue_failed_take(4242);
    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    EXPECT_EQ(status, 0);

    // A failed take in the loop ends it: no entry, nothing released, no command 3.
    EXPECT_THAT(call_texts_of(main_thread),
                ElementsAre("QVX_INIT", "QVX_SRCH_RD", "QVX_LOCNIB_SEG", "QVX_GETDSEG",
                            "QVX_REQ_SEM(queue)", "QVX_DELMSG", "QVX_REL_SEM(queue)",
                            "QVX_REQ_SEM(queue)", "QVX_DELMSG", "QVX_REL_SEM(queue)",
                            "QVX_STOP_RES", "QVX_PURGE_RES"));
    EXPECT_THAT(entry_texts(), IsEmpty());
    EXPECT_THAT(freed_messages(), IsEmpty());
    EXPECT_EQ(rd().flags, 0x80000101u);

    // One thread started: the control thread, with the start message and a 4096-byte stack.
    std::vector<seam::kernel_call> starts = seam::calls("_beginthread");
    // The size must be asserted, not just expected, because the lines below index the first
    // element.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].routine, &control_thread);
    EXPECT_EQ(starts[0].value, 4096u);
    // The control thread gets the very pointer that was queued, not a copy, and the same pointer
    // comes back in the acknowledgement checked further down.
    EXPECT_EQ(starts[0].argument, start);
    EXPECT_EQ(starts[0].thread, main_thread);

    // The control thread readies the command block, adopts an empty list and acknowledges the
    // start message with 0, releasing nothing.
    std::thread::id control = thread_of("QVX_GETPID");
    EXPECT_NE(control, main_thread);
    EXPECT_THAT(call_texts_of(control),
                ElementsAre("QVX_GETPID", "QVX_CREATE_EVENT_SEM(done)",
                            "QVX_CREATE_EVENT_SEM(request)", "QVX_RESET_EVENT_SEM(request)",
                            "QVX_REQ_SEM(nib)", "QVX_REL_SEM(nib)", "sysack",
                            "QVX_WAIT_EVENT_SEM(request)"));
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].message, start);
    EXPECT_EQ(acks()[0].return_code, 0);
    EXPECT_EQ(acks()[0].thread, control);
    EXPECT_EQ(recording::node_data().command.code, qvx_command_none);

    // Arguments: names, the fixed values, and no limit on every wait.
    call srch = calls_named("QVX_SRCH_RD")[0];
    EXPECT_EQ(srch.text, R);
    EXPECT_EQ(srch.args[1], 0);
    EXPECT_EQ(calls_named("QVX_LOCNIB_SEG")[0].args[0], 32);
    for (const call& c : calls_named("QVX_DELMSG")) {
        EXPECT_EQ(c.args[1], reinterpret_cast<intptr_t>(&rd()));
        EXPECT_EQ(c.args[2], 0);
        EXPECT_EQ(c.args[3], -1);
    }
    for (const char* waits : {"QVX_REQ_SEM", "QVX_WAIT_EVENT_SEM"}) {
        for (const call& c : calls_named(waits)) {
            EXPECT_EQ(c.args[1], -1) << waits;
        }
    }
}

TEST_F(start_up, init_record_is_the_same_record_for_the_stop_calls) {
    // Both takes are queued before the start, so the main thread may return before the control
    // thread has done its work. The test therefore looks only at calls of the main thread.
    queue_message(0, "CLIENT01.QVXNODE");
    queue_failed_take(1);
    start_monitor();
    int status = -1;
    ASSERT_TRUE(monitor_returned(status));

    call init = calls_named("QVX_INIT")[0];
    const std::vector<uint8_t>& bytes = init.bytes;
    // Four 4-byte fields, one 2-byte field and 50 bytes of zeros make 16 + 2 + 50 = 68. The
    // assertion also keeps the fixed-offset reads below within the vector.
    ASSERT_EQ(bytes.size(), 68u);
    uint32_t name_block = read_at<uint32_t>(bytes, 0);
    EXPECT_NE(name_block, 0u);
    EXPECT_EQ(read_at<uint32_t>(bytes, 4), name_block);
    EXPECT_EQ(read_at<uint32_t>(bytes, 8), 0u);
    EXPECT_EQ(read_at<int32_t>(bytes, 12), 240000);
    EXPECT_EQ(read_at<int16_t>(bytes, 16), 20);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 18, bytes.end()), std::vector<uint8_t>(50, 0));
    // The record holds the address in 32 bits, so the name block must lie in the low 4 GiB. It is
    // read here after monitor_main has returned, so it must also outlive that call.
    const auto* block = reinterpret_cast<const qvx_name_block*>(static_cast<uintptr_t>(name_block));
    EXPECT_STREQ(block->resource_name, R.c_str());

    for (const char* stop_call : {"QVX_STOP_RES", "QVX_PURGE_RES"}) {
        ASSERT_EQ(calls_named(stop_call).size(), 1u);
        // Compares the address passed, not the contents: a copy of the record with equal bytes
        // would fail.
        EXPECT_EQ(calls_named(stop_call)[0].args[0], init.args[0]) << stop_call;
    }
}

// QVX_INIT's failure: one line on standard error naming the program by its argument 0 (or
// "qvxhlm01" without one), nothing logged, no further call.
struct init_failure {
    const char* name;
    // Both the scripted result of QVX_INIT and the value the process ends with. Where only the low
    // 8 bits are kept, 12345 is seen as 57.
    int32_t result;
    bool with_arguments;
    std::string line;
};

class init_fails : public start_up, public ::testing::WithParamInterface<init_failure> {};

TEST_P(init_fails, writes_the_line_and_ends_with_its_code) {
    const init_failure& f = GetParam();
    script("QVX_INIT", {f.result});
    // The text must begin with the failure line, followed directly by the calls and the entries,
    // so any other output before or between them fails the test.
    EXPECT_EXIT(
        {
            if (f.with_arguments) {
                run_to_exit();
            } else {
                run_to_exit_without_arguments();
            }
        },
        ::testing::ExitedWithCode(exit_status(f.result)),
        StartsWith(f.line + calls_dump({"QVX_INIT"}) + entries_dump({})));
}

// The code is padded to at least four digits and never cut: 7 gives QVR0007, 12345 gives QVR12345.
INSTANTIATE_TEST_SUITE_P(
    codes, init_fails,
    ::testing::Values(
        init_failure{"FourDigits", 7, true,
                     "\n" + std::string(program_argument) + ": QVX_INIT failed. rc = QVR0007\n"},
        init_failure{"FiveDigits", 12345, true,
                     "\n" + std::string(program_argument) + ": QVX_INIT failed. rc = QVR12345\n"},
        init_failure{"NoArgumentZero", 7, false, "\nqvxhlm01: QVX_INIT failed. rc = QVR0007\n"}),
    [](const auto& c) { return std::string(c.param.name); });

// The other start-up failures: an entry, then the end with the table's exit status.
struct start_up_failure {
    const char* name;
    // Either the name of a call to script or one of two labels, "start message" and "null node
    // data", which logs_and_ends maps to a different way of failing.
    const char* failing_call;
    // Unused for "_beginthread" and "null node data", whose rows hold 0.
    int32_t result;
    std::vector<std::string> calls; // up to the end
    std::string entry;
    int32_t status;
};

class start_up_fails : public start_up, public ::testing::WithParamInterface<start_up_failure> {};

// None of them marks the monitor started in its RD record: the bit is set only once the control
// thread runs.
TEST_P(start_up_fails, logs_and_ends) {
    const start_up_failure& f = GetParam();
    // Bit 0 starts clear, so a monitor that marked itself started too early would dump 0x80000101
    // instead.
    rd().flags = 0x80000100u;
    queue_message(0, "CLIENT01.QVXNODE");
    std::string failing = f.failing_call;
    if (failing == "_beginthread") {
        seam::fail_call("_beginthread", 1, ERROR_NOT_ENOUGH_MEMORY);
    } else if (failing == "start message") {
        script("QVX_DELMSG", {f.result});
    } else if (failing == "null node data") {
        // QVX_GETDSEG itself is not scripted to fail here; the missing segment alone must end the
        // start-up, which is why the expected entry carries 0 as the code.
        withhold_node_data();
    } else {
        script(f.failing_call, {f.result});
    }
    // Two separate substrings are needed because the dump writes the command line between the
    // entries and the flags. The calls text has no control-thread calls, so it also shows that
    // this thread never got to make one.
    EXPECT_EXIT(run_to_exit(), ::testing::ExitedWithCode(exit_status(f.status)),
                AllOf(HasSubstr(calls_dump(f.calls) + entries_dump({f.entry})),
                      HasSubstr(rd_flags_dump(0x80000100u))));
}

// The release stands before any logerror appended to this list, so even a failed take gives the
// queue semaphore back before the entry is written.
const std::vector<std::string> attached{"QVX_INIT",          "QVX_SRCH_RD",        "QVX_LOCNIB_SEG",
                                        "QVX_GETDSEG",       "QVX_REQ_SEM(queue)", "QVX_DELMSG",
                                        "QVX_REL_SEM(queue)"};
// Takes its lists by value and extends its own copy, so attached stays unchanged for the next row
// that uses it.
std::vector<std::string> then(std::vector<std::string> first, std::vector<std::string> more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The exit status does not always follow the failing code: 17 from the search and 4000 from the
// take are passed on, while 300, 310 and the null segment all end with 1 and leave the code only
// in the entry. A thread that cannot be started ends with 1045, the entry's own number.
INSTANTIATE_TEST_SUITE_P(
    steps, start_up_fails,
    ::testing::Values(
        start_up_failure{"SearchRd",
                         "QVX_SRCH_RD",
                         17,
                         {"QVX_INIT", "QVX_SRCH_RD", "logerror"},
                         entry(1, 1235, 69, 17, R, R, {R}),
                         17},
        start_up_failure{"LocateNib",
                         "QVX_LOCNIB_SEG",
                         300,
                         {"QVX_INIT", "QVX_SRCH_RD", "QVX_LOCNIB_SEG", "logerror"},
                         entry(1, 1027, 69, 300, R, R),
                         1},
        start_up_failure{"NodeDataSegment",
                         "QVX_GETDSEG",
                         310,
                         {"QVX_INIT", "QVX_SRCH_RD", "QVX_LOCNIB_SEG", "QVX_GETDSEG", "logerror"},
                         entry(1, 1027, 69, 310, R, R),
                         1},
        start_up_failure{"NullNodeDataSegment",
                         "null node data",
                         0,
                         {"QVX_INIT", "QVX_SRCH_RD", "QVX_LOCNIB_SEG", "QVX_GETDSEG", "logerror"},
                         entry(1, 1027, 69, 0, R, R),
                         1},
        start_up_failure{"TakeStartMessage", "start message", 4000, then(attached, {"logerror"}),
                         entry(1, 4000, 69, 0, R, R), 4000},
        start_up_failure{"StartControlThread", "_beginthread", 0, then(attached, {"logerror"}),
                         entry(1, 1045, 69, 0, R, R), 1045}),
    [](const auto& c) { return std::string(c.param.name); });

} // namespace
