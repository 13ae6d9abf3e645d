// The request loop and the stop: the start message whatever its code, other messages released
// unacknowledged, the shutdown exchange through the command block, the stop request's
// acknowledgement, and the stop calls' failures.
#include <algorithm>
#include <cstring>

#include "service/monitor.h"
#include "tests/monitor/service_fixture.h"
#include "watch/acb_table.h"

using namespace recording;
using namespace service_fixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class request_loop : public MonitorTest {};

const std::vector<std::string> main_start{
    "QVX_INIT",           "QVX_SRCH_RD", "QVX_LOCNIB_SEG",     "QVX_GETDSEG",
    "QVX_REQ_SEM(queue)", "QVX_DELMSG",  "QVX_REL_SEM(queue)",
};
const std::vector<std::string> take{"QVX_REQ_SEM(queue)", "QVX_DELMSG", "QVX_REL_SEM(queue)"};
const std::vector<std::string> shutdown_exchange{
    "QVX_REQ_SEM(nib)",         "QVX_RESET_EVENT_SEM(done)", "QVX_POST_EVENT_SEM(request)",
    "QVX_WAIT_EVENT_SEM(done)", "QVX_REL_SEM(nib)",
};

std::vector<std::string> then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

int count_of(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

TEST_F(request_loop, stop_request_as_first_message_is_the_start_message) {
    qvx_request_message* start = queue_message(qvx_request_stop, "CLIENT01.QVXNODE");
    std::thread::id main_thread = start_monitor();
    ASSERT_TRUE(serving());
    ASSERT_TRUE(wait_for_call("QVX_DELMSG", 2)); // the loop waits for the next message
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].message, start);
    EXPECT_EQ(acks()[0].thread, thread_of("QVX_GETPID"));
    EXPECT_EQ(shutdown_flag.load(), 0);

    qvx_request_message* stop = queue_message(qvx_request_stop, "CLIENT02.QVXNODE");
    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(acks().size(), 2u);
    EXPECT_EQ(acks()[1].message, stop);
    EXPECT_EQ(count_of(call_texts_of(main_thread), "QVX_POST_EVENT_SEM(request)"), 1);
    EXPECT_THAT(freed_messages(), ElementsAre(stop));
}

TEST_F(request_loop, other_request_codes_are_released_unacknowledged) {
    // Every message is taken before the control thread gets its start message acknowledged: the
    // test holds the NIB segment's semaphore, so adoption waits.
    take_semaphore(nib().semaphore);
    qvx_request_message* start = queue_message(1, "CLIENT01.QVXNODE");
    std::vector<qvx_request_message*> others;
    for (int16_t code : {int16_t{1}, int16_t{0}, int16_t{-1}, int16_t{3}, int16_t{0x0102},
                         int16_t{0x0200}, int16_t{0x7FFF}}) {
        others.push_back(queue_message(code, "CLIENT02.QVXNODE"));
    }
    // A stop request whatever the bytes after the code.
    qvx_request_message* stop = queue_message(qvx_request_stop, "CLIENT03.QVXNODE");
    std::memset(stop->reserved96, 0xFF, sizeof stop->reserved96);

    std::thread::id main_thread = start_monitor();
    ASSERT_TRUE(wait_for_call("QVX_FREEMAIN", others.size()));
    EXPECT_THAT(acks(), IsEmpty());
    EXPECT_EQ(freed_messages(), others);
    give_semaphore(nib().semaphore);

    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(acks().size(), 2u);
    EXPECT_EQ(acks()[0].message, start);
    EXPECT_EQ(acks()[1].message, stop);
    std::vector<qvx_request_message*> released = others;
    released.push_back(stop);
    EXPECT_EQ(freed_messages(), released);
    EXPECT_EQ(count_of(call_texts_of(main_thread), "QVX_POST_EVENT_SEM(request)"), 1);
    EXPECT_THAT(entry_texts(), IsEmpty());
}

// The whole stop, with sysack leaving the reference set (the loop releases the message) and
// clearing it (nothing to release).
class shutdown_exchange_test : public request_loop, public ::testing::WithParamInterface<bool> {};

TEST_P(shutdown_exchange_test, serves_command_three_then_acknowledges_and_stops) {
    bool clears = GetParam();
    set_sysack_clears(clears);
    set_sysack_overwrites(true); // nothing is read of a message after its sysack
    recording::node_data().command.argument = 99;
    queue_message(0, "CLIENT01.QVXNODE");
    std::thread::id main_thread = start_monitor();
    ASSERT_TRUE(serving());
    qvx_request_message* stop = queue_message(qvx_request_stop, "CLIENT02.QVXNODE");
    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    EXPECT_EQ(status, 0);

    std::vector<std::string> stop_steps = then(shutdown_exchange, {"sysack"});
    if (!clears) {
        stop_steps.push_back("QVX_FREEMAIN");
    }
    stop_steps.insert(stop_steps.end(), {"QVX_STOP_RES", "QVX_PURGE_RES"});
    EXPECT_THAT(call_texts_of(main_thread),
                ElementsAreArray(then(then(main_start, take), stop_steps)));
    // After command 3 the control thread waits for the next request.
    ASSERT_TRUE(wait_for_call_on("QVX_WAIT_EVENT_SEM",
                                 &recording::node_data().command.request_semaphore, 2));
    std::thread::id control = thread_of("QVX_GETPID");
    EXPECT_THAT(call_texts_of(control),
                ElementsAre("QVX_GETPID", "QVX_CREATE_EVENT_SEM(done)",
                            "QVX_CREATE_EVENT_SEM(request)", "QVX_RESET_EVENT_SEM(request)",
                            "QVX_REQ_SEM(nib)", "QVX_REL_SEM(nib)", "sysack",
                            "QVX_WAIT_EVENT_SEM(request)", "QVX_RESET_EVENT_SEM(request)",
                            "QVX_POST_EVENT_SEM(done)", "QVX_WAIT_EVENT_SEM(request)"));

    // Across the threads: the main thread posts, the control thread serves and releases it, and
    // only then does the main thread give the NIB segment's semaphore back and acknowledge.
    int posted = index_of("QVX_POST_EVENT_SEM(request)", 0, main_thread);
    int served = index_of("QVX_RESET_EVENT_SEM(request)", static_cast<size_t>(posted), control);
    int done = index_of("QVX_POST_EVENT_SEM(done)", 0, control);
    int given_back = index_of("QVX_REL_SEM(nib)", static_cast<size_t>(posted), main_thread);
    int acknowledged = index_of("sysack", 0, main_thread);
    EXPECT_LT(posted, served);
    EXPECT_LT(served, done);
    EXPECT_LT(done, given_back);
    EXPECT_LT(given_back, acknowledged);

    EXPECT_EQ(shutdown_flag.load(), 1);
    EXPECT_EQ(recording::node_data().command.code, 0);
    EXPECT_EQ(recording::node_data().command.argument, 0);
    ASSERT_EQ(acks().size(), 2u);
    EXPECT_EQ(acks()[1].message, stop);
    EXPECT_EQ(acks()[1].return_code, 0);
    EXPECT_THAT(freed_messages(), clears ? std::vector<qvx_request_message*>{}
                                         : std::vector<qvx_request_message*>{stop});
    EXPECT_THAT(entry_texts(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(sysack, shutdown_exchange_test, ::testing::Values(false, true),
                         [](const auto& c) {
                             return std::string(c.param ? "ClearsReference" : "KeepsReference");
                         });

// A stop request taken before the control thread has made the command block ready is still
// served: stopped before it creates the semaphores, or in adoption.
class early_stop : public request_loop, public ::testing::WithParamInterface<bool> {};

TEST_P(early_stop, is_served_once_the_command_block_is_ready) {
    bool in_adoption = GetParam();
    if (in_adoption) {
        take_semaphore(nib().semaphore);
    } else {
        close_gate("QVX_GETPID");
    }
    queue_message(0, "CLIENT01.QVXNODE");
    queue_message(qvx_request_stop, "CLIENT02.QVXNODE");
    std::thread::id main_thread = start_monitor();
    ASSERT_TRUE(wait_for_call_on("QVX_REL_SEM", rd().queue_semaphore, 2));
    if (in_adoption) {
        ASSERT_TRUE(wait_for_call_on("QVX_REQ_SEM", nib().semaphore, 1));
    } else {
        ASSERT_TRUE(wait_for_call("QVX_GETPID", 1));
    }
    // The main thread has the stop request. Give a monitor that would post command 3 now the
    // time to do so: the post would be wiped out, or would stall adoption, and the stop would
    // never end. (The result does not depend on this pause.)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (in_adoption) {
        give_semaphore(nib().semaphore);
    } else {
        open_gate("QVX_GETPID");
    }

    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shutdown_flag.load(), 1);
    std::thread::id control = thread_of("QVX_GETPID");
    int adopted = index_of("QVX_REL_SEM(nib)", 0, control);
    ASSERT_GE(adopted, 0);
    EXPECT_LT(adopted, index_of("QVX_REQ_SEM(nib)", 0, main_thread));
    ASSERT_EQ(acks().size(), 2u);
    EXPECT_EQ(acks()[0].thread, control);
    EXPECT_EQ(acks()[1].thread, main_thread);
}

INSTANTIATE_TEST_SUITE_P(stage, early_stop, ::testing::Values(false, true), [](const auto& c) {
    return std::string(c.param ? "InAdoption" : "BeforeCreation");
});

TEST_F(request_loop, failed_stop_acknowledgement_is_logged_and_the_stop_goes_on) {
    script("sysack", {0, 4711});
    set_sysack_overwrites(true); // nothing is read of a message after its sysack
    queue_message(0, "CLIENT01.QVXNODE");
    qvx_request_message* stop = queue_message(qvx_request_stop, "CLIENT02.QVXNODE");
    std::thread::id main_thread = start_monitor();
    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    EXPECT_EQ(status, 0);
    EXPECT_THAT(entry_texts(), ElementsAre(entry(55, 605, 69, 4711, R, "CLIENT02.QVXNODE",
                                                 {"CLIENT02.QVXNODE", "4711"})));
    EXPECT_THAT(freed_messages(), ElementsAre(stop));
    std::vector<std::string> texts = call_texts_of(main_thread);
    EXPECT_THAT(std::vector<std::string>(texts.end() - 5, texts.end()),
                ElementsAre("sysack", "logerror", "QVX_FREEMAIN", "QVX_STOP_RES", "QVX_PURGE_RES"));
}

// Requester names that do not fit a resource name's buffer are cut to 16 characters.
struct requester_name {
    const char* test_name;
    std::vector<char> field; // the 24 bytes at offset 12, as the requester wrote them
    std::string copy;
};

std::vector<char> field_of(const std::string& text) {
    std::vector<char> field(24, '\0');
    std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
    return field;
}

class requester_name_test : public request_loop,
                            public ::testing::WithParamInterface<requester_name> {
  protected:
    void write_name(qvx_request_message* message) {
        std::memcpy(message->requester_name, GetParam().field.data(), 24);
    }
};

TEST_P(requester_name_test, of_the_stop_request_is_cut_in_the_entry) {
    script("sysack", {0, 8});
    set_sysack_overwrites(true); // nothing is read of a message after its sysack
    queue_message(0, "CLIENT01.QVXNODE");
    write_name(queue_message(qvx_request_stop, ""));
    start_monitor();
    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    const std::string& copy = GetParam().copy;
    EXPECT_THAT(entry_texts(), ElementsAre(entry(55, 605, 69, 8, R, copy, {copy, "8"})));
}

TEST_P(requester_name_test, of_the_start_message_is_cut_in_the_entry) {
    script("sysack", {9});
    set_sysack_overwrites(true); // nothing is read of a message after its sysack
    write_name(queue_message(0, ""));
    const std::string& copy = GetParam().copy;
    EXPECT_EXIT(run_to_exit(), ::testing::ExitedWithCode(9),
                HasSubstr(entries_dump({entry(1, 605, 69, 9, R, copy, {copy, "9"})})));
}

INSTANTIATE_TEST_SUITE_P(
    lengths, requester_name_test,
    ::testing::Values(
        requester_name{"Sixteen", field_of("CLIENT02.QVXNODE"), "CLIENT02.QVXNODE"},
        requester_name{"TwentyThree", field_of("CLIENT02.QVXNODE.LONGE"), "CLIENT02.QVXNODE"},
        requester_name{"NoNulInTheField", std::vector<char>(24, 'A'), std::string(16, 'A')}),
    [](const auto& c) { return std::string(c.param.test_name); });

// The stop calls' failures: each logged, the purge still made; the exit status is the purge's.
struct stop_failure {
    const char* name;
    int32_t stop_result;
    int32_t purge_result;
    std::vector<std::string> entries;
};

class stop_fails : public request_loop, public ::testing::WithParamInterface<stop_failure> {};

TEST_P(stop_fails, logs_and_returns_the_purge_result) {
    const stop_failure& f = GetParam();
    script("QVX_STOP_RES", {f.stop_result});
    script("QVX_PURGE_RES", {f.purge_result});
    queue_message(0, "CLIENT01.QVXNODE");
    queue_message(qvx_request_stop, "CLIENT02.QVXNODE");
    start_monitor();
    int status = -1;
    ASSERT_TRUE(monitor_returned(status));
    EXPECT_EQ(status, f.purge_result);
    EXPECT_EQ(calls_named("QVX_PURGE_RES").size(), 1u);
    EXPECT_THAT(entry_texts(), ElementsAreArray(f.entries));
}

INSTANTIATE_TEST_SUITE_P(
    results, stop_fails,
    ::testing::Values(stop_failure{"Stop", 901, 0, {entry(58, 901, 69, 0, R, R)}},
                      stop_failure{"Purge", 0, 902, {entry(32, 902, 69, 0, R, R)}},
                      stop_failure{"Both",
                                   901,
                                   70000,
                                   {entry(58, 901, 69, 0, R, R), entry(32, 70000, 69, 0, R, R)}}),
    [](const auto& c) { return std::string(c.param.name); });

} // namespace
