// qvxnode with the processes it starts, on both targets: start's keeper and monitor, run's
// command as the registered process with its exit status passed on, a client ended by force and
// cleaned up for, journal -f as the cleanup comes, a monitor that fails restarted by its keeper,
// stop's exit status, and destroy. The processes are real ones; clients are ended by their pid
// and start time (SIGKILL on Linux, TerminateProcess on Windows).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/node.h"
#include "tests/support/child.h"
#include "tests/tools/tool_test.h"

namespace {

class qvxnode_processes : public tool_test {
  protected:
    // Starts the monitor with qvxnode start: its pid as start printed it.
    int32_t start_monitor(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"start"};
        args.insert(args.end(), more.begin(), more.end());
        run_result r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? std::stoi(r.out) : 0;
    }

    // `qvxnode run --name NAME -- test_child_program ARGS...` in the background; its output in
    // a file of its own. The helper waits for the end of its input, the pipe from the test.
    bool start_run(test_child& run, const std::string& name,
                   const std::vector<std::string>& args = {}) {
        std::vector<std::string> words = {"run", "--name", name, "--", test_child_program};
        words.insert(words.end(), args.begin(), args.end());
        std::string output = dir + "/run-" + name + ".out";
        return start_program(run, qvxnode_program_path, words, output.c_str());
    }

    // The pid of the entry of that name once the monitor watches it; 0 when it did not come.
    int32_t watched_pid(const std::string& name) {
        int32_t pid = 0;
        poll_until(
            [&] {
                json_object row = row_named(name);
                bool watched = row.count("state") != 0 && row.at("state").s == "watched";
                pid = watched ? static_cast<int32_t>(row.at("pid").n) : 0;
                return watched;
            },
            tool_limit_ms);
        return pid;
    }

    int cleanups_for(int32_t pid) {
        run_result r = tool({"journal", "--json", "--pid", std::to_string(pid)});
        int n = 0;
        for (const json_object& line : json_lines_of(r.out)) {
            n += line.at("event").s == "CLEANUP" && line.count("for") != 0 &&
                         line.at("for").n == pid && line.at("rc").n == 0
                     ? 1
                     : 0;
        }
        return n;
    }

    json_object status() {
        std::vector<json_object> lines = json_lines_of(tool({"status", "--json"}).out);
        return lines.size() == 1 ? lines[0] : json_object{};
    }
};

TEST_F(qvxnode_processes, run_registers_the_commands_own_process_and_passes_its_exit_status_on) {
    ASSERT_GT(start_monitor(), 0);
    test_child run;
    ASSERT_TRUE(start_run(run, "WAITS.QVXNODE"));
    int32_t pid = watched_pid("WAITS.QVXNODE");
    ASSERT_GT(pid, 0) << tool({"ps"}).out;
    // The process watched is the command's: Linux runs it in run's own process, Windows as
    // run's child.
    EXPECT_EQ(pid == static_cast<int32_t>(run.pid), !windows_build);
    json_object row = row_named("WAITS.QVXNODE");
    EXPECT_NE(row.at("command").s.find("test_child_program"), std::string::npos)
        << row.at("command").s;

    // Its end on its own: run exits with its status, and the monitor cleans up after it.
    close_input(run);
    EXPECT_EQ(wait_child(run, tool_limit_ms), 0);
    EXPECT_TRUE(poll_until([&] { return cleanups_for(pid) == 1; }, tool_limit_ms))
        << tool({"journal"}).out;

    // A command's exit status is run's, whatever it is.
    test_child seven;
    ASSERT_TRUE(start_run(seven, "SEVEN.QVXNODE", {"exit", "7"}));
    EXPECT_EQ(wait_child(seven, tool_limit_ms), 7);
    EXPECT_TRUE(poll_until([&] { return row_named("SEVEN.QVXNODE").empty(); }, tool_limit_ms))
        << tool({"ps"}).out;
}

// Linux: the CPUs a process may run on, as /proc/PID/status lists them ("0-3,8").
std::string cpus_of(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 18));
        }
    }
    return "";
}

TEST_F(qvxnode_processes, start_keeps_the_monitor_on_the_last_cpu_unless_told_otherwise) {
    if (windows_build) {
        GTEST_SKIP() << "reads the monitor's CPUs from /proc";
    }
    std::string own = cpus_of("self");
    std::string last =
        own.substr(own.find_last_of(",-") == std::string::npos ? 0 : own.find_last_of(",-") + 1);
    const struct {
        std::vector<std::string> options;
        std::string cpus;
    } cases[] = {{{}, last}, {{"--cpu", "off"}, own}, {{"--cpu", "0"}, "0"}};
    for (const auto& c : cases) {
        int32_t pid = start_monitor(c.options);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(cpus_of(std::to_string(pid)), c.cpus)
            << "start " << testing::PrintToString(c.options);
        ASSERT_EQ(tool({"stop"}).status, 0);
    }
}

TEST_F(qvxnode_processes, a_client_ended_by_force_is_cleaned_up_while_follow_shows_it) {
    int32_t monitor = start_monitor();
    ASSERT_GT(monitor, 0);
    ASSERT_EQ(tool({"sdl", "add", "VICTIM.QVXNODE"}).status, 0);
    test_child victim, bystander, follower;
    ASSERT_TRUE(start_run(victim, "VICTIM.QVXNODE"));
    ASSERT_TRUE(start_run(bystander, "OTHER.QVXNODE"));
    int32_t pid = watched_pid("VICTIM.QVXNODE");
    ASSERT_GT(pid, 0);
    ASSERT_GT(watched_pid("OTHER.QVXNODE"), 0);
    json_object now = status();
    EXPECT_EQ(now["monitor"].s, "serving");
    EXPECT_EQ(now["pid"].n, monitor);
    EXPECT_EQ(now["watched"].n, 2);

    std::string followed = dir + "/follow.out";
    ASSERT_TRUE(start_program(follower, qvxnode_program_path, {"journal", "-f", "-n", "1"},
                              followed.c_str()));
    ASSERT_TRUE(poll_until(
        [&] { return file_contents(followed).find("pid ") != std::string::npos; }, tool_limit_ms))
        << "journal -f printed nothing";
    ASSERT_TRUE(process_kill(pid, process_start_time(pid)));
    std::string cleanup = "CLEANUP  for=" + std::to_string(pid) + "  name=\"VICTIM.QVXNODE\"  rc=0";
    EXPECT_TRUE(poll_until(
        [&] { return file_contents(followed).find(cleanup) != std::string::npos; }, tool_limit_ms))
        << file_contents(followed);
    EXPECT_NE(file_contents(followed).find("DELSDL  name=\"VICTIM.QVXNODE\""), std::string::npos);
    EXPECT_EQ(cleanups_for(pid), 1);
    EXPECT_TRUE(row_named("VICTIM.QVXNODE").empty());
    EXPECT_EQ(tool({"sdl"}).out, "");
    end_child(follower);

    // A monitor runs: destroy leaves the node alone. After stop, it goes.
    run_result refused = tool({"destroy"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("a monitor runs on this node (pid " + std::to_string(monitor)),
              std::string::npos)
        << refused.err;
    run_result stop = tool({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "exit status 0\n");
    EXPECT_EQ(tool({"status"}).status, 3);
    end_child(bystander);
    EXPECT_NE(wait_child(bystander, tool_limit_ms), child_running);
    run_result destroy = tool({"destroy"});
    EXPECT_EQ(destroy.status, 0) << destroy.err;
    EXPECT_FALSE(std::filesystem::exists(node_dir + "/segment"));
}

// A process that does not map the node is no client of it: enlist refuses it (Windows: no view
// of the segment file at the node's address) unless the operator forces it.
TEST_F(qvxnode_processes, enlist_refuses_a_process_that_is_no_client_unless_forced) {
    test_child plain;
    ASSERT_TRUE(start_child(plain));
    std::string pid = std::to_string(plain.pid);
    run_result refused = tool({"enlist", pid, "--name", "PLAIN.QVXNODE"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("process " + pid + " is no client of this node"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(row_named("PLAIN.QVXNODE").empty());
    run_result forced = tool({"enlist", pid, "--name", "PLAIN.QVXNODE", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(row_named("PLAIN.QVXNODE").at("state").s, "waiting");
    EXPECT_TRUE(end_child(plain));
}

TEST_F(qvxnode_processes, the_keeper_starts_a_monitor_that_ended_by_force_again) {
    int32_t first = start_monitor({"--restart", "on-failure"});
    ASSERT_GT(first, 0);
    json_object before = status();
    int32_t keeper = static_cast<int32_t>(before["keeper"].n);
    ASSERT_GT(keeper, 0);
    ASSERT_TRUE(process_kill(first, process_start_time(first)));
    // A monitor of its own again, serving under the same keeper.
    json_object after;
    EXPECT_TRUE(poll_until(
        [&] {
            after = status();
            return after["monitor"].s == "serving" && after["pid"].n != first;
        },
        tool_limit_ms))
        << tool({"status"}).out;
    EXPECT_EQ(after["keeper"].n, keeper);
    EXPECT_EQ(after["starts"].n, 2);
    run_result journal = tool({"journal", "--json"});
    int restarts = 0;
    for (const json_object& line : json_lines_of(journal.out)) {
        restarts += line.at("event").s == "RESTART" && line.at("monitor").n == first ? 1 : 0;
    }
    EXPECT_EQ(restarts, 1) << journal.out;
    node_process kept{keeper, process_start_time(keeper)};
    ASSERT_TRUE(process_alive(kept));
    run_result stop = tool({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "exit status 0\n");
    EXPECT_TRUE(poll_until([&] { return !process_alive(kept); }, tool_limit_ms))
        << "the keeper stays";
}

} // namespace
