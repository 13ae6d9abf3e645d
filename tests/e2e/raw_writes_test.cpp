// Writes into the segment that bypass the node's calls, as any client of the node can make
// them: command 3 written into the command block by hand, and the NIB segment's semaphore held
// for good (taken and kept by a living client, or its lock word set by hand). The monitor and
// qvxnode must show what happened, at once, and the journal must say it once.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>

#include "node/holds.h"
#include "node/node.h"
#include "node/rc.h"
#include "node/segment.h"
#include "tests/e2e/e2e_support.h"

namespace {

class raw_writes : public node_test {
  protected:
    json_object status(int* exit_status) {
        tool_result r = tool({"status", "--json"});
        *exit_status = r.status;
        std::vector<json_object> lines = json_lines(r.out);
        EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
        return lines.empty() ? json_object{} : lines[0];
    }
    // The value of the first metrics sample of the family, whatever its labels; -1 when none.
    double metric(const std::string& family) {
        tool_result r = tool({"metrics"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, family.size(), family) == 0 &&
                (line[family.size()] == ' ' || line[family.size()] == '{')) {
                return std::stod(line.substr(line.rfind(' ') + 1));
            }
        }
        return -1;
    }
};

TEST_F(raw_writes, command_3_written_by_hand_shows_the_shut_down_everywhere) {
    start_monitor();
    pid_t client = run_client("CLIENT.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return row_of(client)["state"].s == "watched"; }, deadline_ms));

    // Code 3 into the block and the request posted, without the NIB segment's semaphore or
    // the exchange's record: the node's own calls never see it as an exchange.
    pid_t writer = fork_client([] {
        node_segment* seg = node_attach(false);
        qvx_command_block& block = seg->data.fields.command;
        block.code = qvx_command_shutdown;
        return QVX_POST_EVENT_SEM(&block.request_semaphore);
    });
    ASSERT_EQ(read_report(writer), node_ok);

    int exit_status = -1;
    ASSERT_TRUE(poll_until([&] { return status(&exit_status)["shut_down"].b; }, deadline_ms));
    EXPECT_EQ(exit_status, 3) << "nothing watches any more";
    EXPECT_EQ(status(&exit_status)["monitor"].s, "serving") << "it serves the command block";
    EXPECT_EQ(row_of(client)["state"].s, "shut-down");
    EXPECT_EQ(metric("qvx_monitor_shut_down"), 1);
    EXPECT_EQ(metric("qvx_monitor_up"), 0);
    EXPECT_EQ(count_events("SHUTDOWN", "holder", 0), 1) << "no one held the NIB semaphore";

    // The orderly stop that follows journals no second shut-down of the same monitor.
    stop_monitor();
    EXPECT_EQ(count_events("SHUTDOWN", "holder", 0), 1);
}

// How a hold that never ends is made: a living client takes the semaphore and keeps it, or
// sets its lock word by hand (it names the client's thread, and no holder words).
enum class held_by { client_that_keeps_it, lock_word_set_by_hand };

class held_lock : public raw_writes, public ::testing::WithParamInterface<held_by> {};

TEST_P(held_lock, is_journalled_once_shown_by_status_at_once_and_released_on_request) {
    start_monitor();
    pid_t dying = run_client("DYING.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return row_of(dying)["state"].s == "watched"; }, deadline_ms));

    held_by how = GetParam();
    pid_t holder = fork_client([how] {
        node_segment* seg = node_attach(false);
        if (how == held_by::client_that_keeps_it) {
            return QVX_REQ_SEM(&seg->nib.semaphore, 5000);
        }
        std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(seg->nib.semaphore.bytes));
        for (int i = 0; i < 100000; ++i) {
            uint32_t free = 0;
            if (word.compare_exchange_strong(free, static_cast<uint32_t>(gettid()))) {
                return int32_t{node_ok};
            }
            usleep(100);
        }
        return int32_t{node_rc_timeout};
    });
    ASSERT_EQ(read_report(holder), node_ok);

    // The monitor's watcher cleans up after the death: it waits for the semaphore without
    // limit, and says what keeps it once the hold has lasted node_hold_too_long_ms.
    end_process(dying);
    ASSERT_TRUE(
        poll_until([&] { return count_events("HELD", "owner", holder) == 1; }, deadline_ms));
    int32_t words = how == held_by::client_that_keeps_it ? holder : 0;
    EXPECT_EQ(count_events("HELD", "holder", words), 1);

    int exit_status = -1;
    // A tool says so at once, not after its whole wait (status waits 5 s for the semaphore).
    auto begun = std::chrono::steady_clock::now();
    tool_result text = tool({"status"});
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    EXPECT_NE(text.status, 0);
    EXPECT_NE(text.out.find("has been held for"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(std::to_string(holder)), std::string::npos) << text.out;
    EXPECT_EQ(count_events("HELD", "owner", holder), 1) << "journalled once";
    EXPECT_EQ(count_events("CLEANUP", "for", dying), 0) << "the cleanup still waits";
    // The monitor's stop takes the semaphore: stop says why it cannot, and kills nothing.
    tool_result stop = tool({"stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.err.find("cannot stop in order"), std::string::npos) << stop.err;
    EXPECT_EQ(status(&exit_status)["monitor"].s, "serving");

    // On the operator's word the node frees it, and the waiting cleanup goes through.
    ASSERT_EQ(node_release_nib_hold(node_attach(false)), node_ok);
    EXPECT_EQ(count_events("RELEASED", "owner", holder), 1);
    EXPECT_TRUE(
        poll_until([&] { return count_events("CLEANUP", "for", dying) == 1; }, deadline_ms));
    tool_result after = tool({"status"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    stop_monitor(); // in order, exit status 0
}

INSTANTIATE_TEST_SUITE_P(both, held_lock,
                         ::testing::Values(held_by::client_that_keeps_it,
                                           held_by::lock_word_set_by_hand),
                         [](const ::testing::TestParamInfo<held_by>& param) {
                             return param.param == held_by::client_that_keeps_it
                                        ? std::string("by_a_client_that_keeps_it")
                                        : std::string("by_its_lock_word_set_by_hand");
                         });

TEST_F(raw_writes, a_hold_that_ends_in_time_is_no_report) {
    start_monitor();
    pid_t holder = fork_client([] {
        node_segment* seg = node_attach(false);
        int32_t rc = QVX_REQ_SEM(&seg->nib.semaphore, 5000);
        usleep(node_hold_look_ms * 2 * 1000); // two looks, far below the limit
        return rc == node_ok ? QVX_REL_SEM(&seg->nib.semaphore) : rc;
    });
    tool_result text = tool({"status"}); // waits through the hold
    ASSERT_EQ(read_report(holder), node_ok);
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_EQ(count_events("HELD", "owner", holder), 0);
    EXPECT_FALSE(node_hold_read(node_attach(false)).held);
}

} // namespace
