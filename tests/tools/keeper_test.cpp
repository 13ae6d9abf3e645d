// The keeper that `qvxnode start` leaves with the monitor (Linux): which ends it restarts under
// each policy, its limit on restarts, its end when the node is gone, its end journaled (and a
// killed keeper found), and stop's time-out counted from the acknowledgement.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "node/node.h"
#include "node/queue.h"
#include "tests/tools/tool_test.h"

namespace {

class keeper : public tool_test {
  protected:
    int32_t start(const std::vector<std::string>& more) {
        std::vector<std::string> args = {"start"};
        args.insert(args.end(), more.begin(), more.end());
        run_result r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? std::stoi(r.out) : 0;
    }

    json_object status() {
        std::vector<json_object> lines = json_lines_of(tool({"status", "--json"}).out);
        return lines.size() == 1 ? lines[0] : json_object{};
    }

    std::vector<json_object> journal() {
        return json_lines_of(tool({"journal", "--json"}).out);
    }

    // The keeper's own end as the journal has it, or "" while there is none.
    std::string keeper_end() {
        std::string end;
        for (const json_object& line : journal()) {
            if (line.at("event").s == "KEEPER") {
                end = line.at("end").s;
            }
        }
        return end;
    }

    // A stop request on the queue from a client that is not qvxnode, answered.
    void stop_request_from_a_client() {
        node_segment* seg = node_attach(false);
        ASSERT_NE(seg, nullptr);
        node_message* slot = nullptr;
        ASSERT_EQ(node_send(seg, qvx_request_stop, "ANOTHER.CLIENT", "STOP", &slot), node_ok);
        EXPECT_TRUE(node_wait_answer(seg, slot, tool_limit_ms));
        node_drop(seg, slot);
    }

    // The monitor that serves now, once one serves that is not `other`.
    int32_t serving_other_than(int32_t other) {
        int32_t pid = 0;
        poll_until(
            [&] {
                json_object now = status();
                pid = now["monitor"].s == "serving" ? static_cast<int32_t>(now["pid"].n) : 0;
                return pid != 0 && pid != other;
            },
            tool_limit_ms);
        return pid != other ? pid : 0;
    }
};

// Each policy against each way a monitor ends that no qvxnode stop asked for.
TEST_F(keeper, each_policy_restarts_the_ends_it_names) {
    struct end_case {
        const char* policy;
        const char* how; // SIGKILL, SIGTERM, SIGPIPE or a client's stop request
        bool restarted;
    };
    const end_case cases[] = {
        {"on-failure", "SIGKILL", true},  {"on-failure", "SIGTERM", false},
        {"on-failure", "SIGPIPE", false}, {"on-failure", "request", false},
        {"always", "SIGTERM", true},      {"always", "request", true},
        {"no", "SIGKILL", false},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " after " + c.how);
        int32_t monitor = start({"--restart", c.policy});
        ASSERT_GT(monitor, 0);
        json_object before = status();
        node_process kept{static_cast<int32_t>(before["keeper"].n),
                          process_start_time(static_cast<int32_t>(before["keeper"].n))};
        std::string how = c.how;
        if (how == "request") {
            stop_request_from_a_client();
        } else {
            int signal = how == "SIGKILL" ? SIGKILL : how == "SIGTERM" ? SIGTERM : SIGPIPE;
            ASSERT_EQ(kill(monitor, signal), 0);
        }
        if (c.restarted) {
            EXPECT_GT(serving_other_than(monitor), 0) << tool({"journal"}).out;
            EXPECT_TRUE(process_alive(kept));
            run_result stop = tool({"stop"});
            EXPECT_EQ(stop.status, 0) << stop.err;
        } else {
            EXPECT_TRUE(poll_until([&] { return !process_alive(kept); }, tool_limit_ms))
                << "the keeper stays";
            EXPECT_EQ(keeper_end(), "done");
            EXPECT_EQ(status()["monitor"].s, "none");
        }
        EXPECT_TRUE(poll_until([&] { return !process_alive(kept); }, tool_limit_ms));
    }
}

TEST_F(keeper, stops_restarting_after_five_restarts_within_thirty_seconds) {
    int32_t monitor = start({"--restart", "on-failure"});
    ASSERT_GT(monitor, 0);
    int32_t keeper_pid = static_cast<int32_t>(status()["keeper"].n);
    node_process kept{keeper_pid, process_start_time(keeper_pid)};
    for (int restart = 1; restart <= 5; ++restart) {
        ASSERT_EQ(kill(monitor, SIGKILL), 0);
        monitor = serving_other_than(monitor);
        ASSERT_GT(monitor, 0) << "restart " << restart;
    }
    ASSERT_EQ(kill(monitor, SIGKILL), 0);
    EXPECT_TRUE(poll_until([&] { return !process_alive(kept); }, tool_limit_ms))
        << "a sixth restart";
    EXPECT_EQ(keeper_end(), "restart-limit");
    run_result shown = tool({"status"});
    EXPECT_NE(shown.out.find("restart-limit"), std::string::npos) << shown.out;
    EXPECT_EQ(status()["monitor"].s, "none");
}

TEST_F(keeper, ends_when_its_node_is_gone) {
    int32_t monitor = start({"--restart", "always"});
    ASSERT_GT(monitor, 0);
    int32_t keeper_pid = static_cast<int32_t>(status()["keeper"].n);
    node_process kept{keeper_pid, process_start_time(keeper_pid)};
    // The segment removed under the running monitor, as a careless destroy would.
    ASSERT_EQ(unlink((node_dir + "/segment").c_str()), 0);
    ASSERT_EQ(kill(monitor, SIGKILL), 0);
    EXPECT_TRUE(poll_until([&] { return !process_alive(kept); }, tool_limit_ms))
        << "it restarts on no node";
    std::string out = file_contents(node_dir + "/monitor.out");
    EXPECT_NE(out.find("the node can no longer be used"), std::string::npos) << out;
}

TEST_F(keeper, a_killed_keeper_is_found_and_stop_names_it) {
    int32_t monitor = start({});
    ASSERT_GT(monitor, 0);
    int32_t keeper_pid = static_cast<int32_t>(status()["keeper"].n);
    ASSERT_EQ(kill(keeper_pid, SIGKILL), 0);
    run_result stop = tool({"stop"});
    EXPECT_EQ(stop.status, 1) << "its exit status is not known";
    EXPECT_NE(stop.err.find("its keeper (pid " + std::to_string(keeper_pid) + ") ended before it"),
              std::string::npos)
        << stop.err;
    EXPECT_EQ(keeper_end(), "lost");
}

// A start of a monitor that serves is done, and says what differs from what it asked.
TEST_F(keeper, a_second_start_is_done_and_says_what_differs) {
    int32_t monitor = start({"--restart", "always"});
    ASSERT_GT(monitor, 0);
    run_result same = tool({"start", "--restart", "always"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, std::to_string(monitor) + "\n");
    EXPECT_EQ(same.err.find("not"), std::string::npos) << same.err;
    run_result other = tool({"start", "--monitor", "/bin/true"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, std::to_string(monitor) + "\n");
    EXPECT_NE(other.err.find("it runs with --restart always, not --restart no as asked"),
              std::string::npos)
        << other.err;
    EXPECT_NE(other.err.find("not /bin/true"), std::string::npos) << other.err;
    EXPECT_EQ(tool({"stop"}).status, 0);
}

// The time-out counts from the acknowledgement: 0 stops a monitor that ends in order.
TEST_F(keeper, stop_with_no_time_out_to_spare_reports_an_orderly_end) {
    for (const char* timeout : {"0", "1.5", "5s"}) {
        SCOPED_TRACE(timeout);
        ASSERT_GT(start({}), 0);
        run_result stop = tool({"stop", "--timeout", timeout});
        EXPECT_EQ(stop.status, 0) << stop.err;
        EXPECT_EQ(stop.out, "exit status 0\n");
        EXPECT_EQ(stop.err, "");
    }
    for (const char* bad : {"abc", "-1", "1.5.2", "5m", ".5", ""}) {
        run_result stop = tool({"stop", "--timeout", bad});
        EXPECT_EQ(stop.status, 2) << bad << ": " << stop.err;
    }
}

} // namespace

namespace {

using node_setting = tool_test;

// The rotation size is the node's, read from init; a size that is no size fails init and start
// at once instead of a warning in monitor.out.
TEST_F(node_setting, the_rotation_size_is_set_at_init_and_checked_by_start) {
    std::string other = dir + "/sized";
    run_result made = tool_with(other, {"init", "--log-max-bytes", "64K"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(tool_with(other, {"init"}).status, 0) << "a node made already is done";
    EXPECT_EQ(tool_with(other, {"init", "--log-max-bytes", "64K"}).status, 0);
    run_result differs = tool_with(other, {"init", "--log-max-bytes", "1M"});
    EXPECT_EQ(differs.status, 1);
    EXPECT_NE(differs.err.find("with --log-max-bytes 65536, not 1M"), std::string::npos)
        << differs.err;
    for (const char* bad : {"abc", "1.5M", "-1", "16X"}) {
        run_result init = tool_with(dir + "/bad", {"init", "--log-max-bytes", bad});
        EXPECT_EQ(init.status, 2) << bad << ": " << init.err;
        setenv("QVX_LOG_MAX_BYTES", bad, 1);
        run_result start = tool({"start"});
        unsetenv("QVX_LOG_MAX_BYTES");
        EXPECT_EQ(start.status, 1) << bad;
        EXPECT_NE(start.err.find("is no size in bytes"), std::string::npos) << start.err;
        EXPECT_EQ(start.out, "") << "a monitor started";
    }
}

} // namespace
