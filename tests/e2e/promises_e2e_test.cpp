// The node's promises under monitor restarts, pid reuse, bad clients and damaged memory, with
// this build's qvxhlm01 and real processes: every registered client that ends is cleaned up for
// once, no client, tool or monitor waits without end, and a damaged process list is refused.
// Pid reuse is forced where the test runs as root (ns_last_pid).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "node/client.h"
#include "node/entries.h"
#include "node/node.h"
#include "node/sdl.h"
#include "tests/e2e/e2e_support.h"

namespace {

class promises : public node_test {
  protected:
    void SetUp() override {
        node_test::SetUp();
        seg = node_attach(false);
        ASSERT_NE(seg, nullptr) << node_failure();
    }

    // CLEANUP records for the pid, and how many of them succeeded.
    int cleanups(pid_t pid) {
        return count_events("CLEANUP", "for", pid);
    }
    int good_cleanups(pid_t pid) {
        int n = 0;
        for (const journal_record& r : journal()) {
            n += r.event == "CLEANUP" && r.number("for") == pid && r.number("rc") == 0 ? 1 : 0;
        }
        return n;
    }
    // After the first cleanup for the pid, a while with no other: a watcher that spun on the
    // ended process would write thousands.
    void expect_one_cleanup(pid_t pid) {
        ASSERT_TRUE(poll_until([&] { return cleanups(pid) > 0; }, deadline_ms))
            << "no cleanup for " << pid;
        usleep(500000);
        EXPECT_EQ(cleanups(pid), 1) << pid;
        EXPECT_EQ(good_cleanups(pid), 1) << pid;
    }
    node_process monitor_now() {
        node_monitor_record r = node_read_monitor(seg);
        return {r.pid, r.start};
    }
    // Ends the monitor by force, as a crash would; the keeper (if any) sees its end.
    void crash_monitor() {
        node_process m = monitor_now();
        ASSERT_TRUE(process_kill(m.pid, m.start));
        ASSERT_TRUE(
            poll_until([&] { return node_monitor(seg, nullptr) == monitor_none; }, deadline_ms));
    }
    std::string status_of(const char* key) {
        std::vector<json_object> lines = json_lines(tool({"status", "--json"}).out);
        return lines.empty() ? "" : lines[0][key].s;
    }
    int64_t status_number(const char* key) {
        std::vector<json_object> lines = json_lines(tool({"status", "--json"}).out);
        return lines.empty() ? -1 : lines[0][key].n;
    }
    // A plain process (no client) and its start time.
    node_process sleeper() {
        pid_t pid = spawn_sleeper();
        EXPECT_TRUE(poll_until([pid] { return process_start_time(pid) != 0; }, deadline_ms));
        return {pid, process_start_time(pid)};
    }

    node_segment* seg = nullptr;
};

// A pid has at most one registration, and the cleanup for an ended process deregisters every
// handle the node knows was handed out for it, also one that no process entry holds: the
// watcher then takes the position out, and the next client of the same table is cleaned up.
TEST_F(promises, a_raw_registration_is_cleaned_up_once_and_a_pid_registers_once) {
    start_monitor();
    pid_t client = run_client("CLIENT.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(client); }, deadline_ms));
    tool_result twice = tool({"cmd", "1", std::to_string(client)});
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("registered with the monitor already"), std::string::npos)
        << twice.err;

    node_process raw = sleeper();
    tool_result first = tool({"cmd", "1", std::to_string(raw.pid)});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_GT(std::atoll(first.out.c_str()), 0) << first.out;
    EXPECT_EQ(tool({"cmd", "1", std::to_string(raw.pid)}).status, 1) << "one registration each";

    end_process(raw.pid);
    expect_one_cleanup(raw.pid);
    end_process(client);
    expect_one_cleanup(client);
    EXPECT_TRUE(log().empty()) << "no handle deregistered twice or unknown";
    stop_monitor();
}

// A client that registers through client_attach after a raw command 1 for its pid takes that
// registration into its entry rather than registering again.
TEST_F(promises, attaching_a_pid_registered_by_a_raw_command_keeps_its_one_handle) {
    start_monitor();
    node_process raw = sleeper();
    tool_result r = tool({"cmd", "1", std::to_string(raw.pid)});
    ASSERT_EQ(r.status, 0) << r.err;
    int64_t handle = std::atoll(r.out.c_str());
    uint32_t attached = 0;
    ASSERT_EQ(client_attach("RAW.QVXNODE", raw.pid, &attached), 0) << client_why();
    EXPECT_EQ(static_cast<int32_t>(attached), handle);
    EXPECT_EQ(row_of(raw.pid)["handle"].n, handle);
    ASSERT_EQ(client_detach(raw.pid), 0) << client_why();
    end_process(raw.pid);
    usleep(300000);
    EXPECT_EQ(cleanups(raw.pid), 0) << "deregistered: no longer watched";
    EXPECT_TRUE(log().empty());
    stop_monitor();
}

// The client gives up on its registration while the monitor is held still; the monitor, let
// go, registers the dead client late. The node keeps that late handle as the pid's, so the
// cleanup deregisters it once, and a neighbour in the same table that dies next is cleaned up.
TEST_F(promises, a_client_killed_while_a_held_monitor_owes_its_answer_is_cleaned_up_once) {
    pid_t monitor = start_monitor();
    pid_t neighbour = run_client("NEXT.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(neighbour); }, deadline_ms));
    hold(monitor);
    pid_t client = fork_client([] {
        client_set_patience(1000);
        uint32_t handle = 0;
        return client_attach("LATE.QVXNODE", static_cast<int32_t>(getpid()), &handle);
    });
    EXPECT_EQ(read_report(client), node_rc_timeout);
    EXPECT_TRUE(row_of(client).empty()) << "a registration given up on leaves no entry";
    node_process late{client, process_start_time(client)};
    kill(client, SIGKILL); // not reaped: the monitor opens its zombie
    ASSERT_TRUE(poll_until([&] { return !process_alive(late); }, deadline_ms));
    let_go(monitor);

    expect_one_cleanup(client);
    end_process(client);
    end_process(neighbour);
    expect_one_cleanup(neighbour);
    stop_monitor();
}

// Clients that die while no monitor runs are cleaned up for before the next monitor adopts
// (SDL entries of their names, their entries); a process that gets a dead client's pid can
// register at once, and its own end is cleaned up in its own name.
TEST_F(promises, clients_that_die_while_no_monitor_runs_are_swept_before_adoption) {
    start_monitor();
    for (const char* name : {"GONE.QVXNODE", "REUSED.QVXNODE", "STAYS.QVXNODE", "NEW.QVXNODE"}) {
        ASSERT_EQ(tool({"sdl", "add", name}).status, 0);
    }
    pid_t gone = run_client("GONE.QVXNODE");
    pid_t reused = run_client("REUSED.QVXNODE");
    pid_t stays = run_client("STAYS.QVXNODE");
    ASSERT_TRUE(poll_until(
        [&] { return registered(gone) && registered(reused) && registered(stays); }, deadline_ms));
    crash_monitor();
    end_process(gone);
    end_process(reused);

    pid_t newcomer = -1;
    if (can_force_pids()) {
        // The pid of a dead client, whose entry still stands: the newcomer's registration
        // sweeps it (no monitor will clean up for it now) and takes its place.
        newcomer = spawn_at(reused, run_argv("NEW.QVXNODE"));
        ASSERT_EQ(newcomer, reused);
        ASSERT_TRUE(poll_until(
            [&] {
                json_object row = row_of(newcomer);
                return !row.empty() && row["name"].s == "NEW.QVXNODE";
            },
            deadline_ms));
        EXPECT_EQ(count_events("SWEEP", "name", "REUSED.QVXNODE"), 1);
    }
    start_monitor();
    EXPECT_EQ(count_events("SWEEP", "for", gone), 1);
    EXPECT_EQ(count_events("SWEEP", "name", "GONE.QVXNODE"), 1);
    EXPECT_EQ(count_events("SWEEP", "name", "REUSED.QVXNODE"), 1);
    EXPECT_TRUE(row_of(gone).empty());
    EXPECT_TRUE(registered(stays));
    std::string sdl = tool({"sdl"}).out;
    EXPECT_EQ(sdl.find("GONE.QVXNODE"), std::string::npos);
    EXPECT_EQ(sdl.find("REUSED.QVXNODE"), std::string::npos);
    EXPECT_NE(sdl.find("STAYS.QVXNODE"), std::string::npos);
    EXPECT_TRUE(log().empty()) << "adoption opened no ended process";

    if (newcomer > 0) {
        EXPECT_TRUE(registered(newcomer));
        end_process(newcomer);
        expect_one_cleanup(newcomer);
        EXPECT_EQ(count_events("DELSDL", "name", "NEW.QVXNODE"), 1);
        EXPECT_EQ(tool({"sdl"}).out.find("NEW.QVXNODE"), std::string::npos);
    }
    stop_monitor();
}

// The handle in a client's entry is the one the monitor that serves wrote there: after a restart
// the client detaches with the new one, and a copy kept from before the restart names nothing
// of the new monitor.
TEST_F(promises, after_a_restart_a_client_detaches_with_the_handle_in_its_entry_now) {
    start_monitor();
    pid_t client = run_client("KEEPS.QVXNODE");
    pid_t other = run_client("OTHER.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(client) && registered(other); }, deadline_ms));
    int64_t old_handle = row_of(other)["handle"].n;
    crash_monitor();
    start_monitor();
    ASSERT_TRUE(registered(other));
    EXPECT_NE(row_of(other)["handle"].n, old_handle);

    tool_result stale = tool({"cmd", "2", std::to_string(old_handle)});
    EXPECT_EQ(stale.status, 1) << "the monitor knows no such handle: " << stale.out << stale.err;
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0].inserts, (std::vector<std::string>{"6", "CLOSEHANDLE_MSG"}));

    ASSERT_EQ(client_detach(client), 0) << client_why();
    EXPECT_TRUE(row_of(client).empty());
    EXPECT_EQ(log().size(), 1u) << "the monitor knew the handle it was given";
    end_process(client);
    end_process(other);
    expect_one_cleanup(other);
    EXPECT_EQ(cleanups(client), 0) << "deregistered: no longer watched";
    stop_monitor();
}

// A monitor and its keeper that end together while another process takes the monitor's pid: the
// node sees the monitor's end by its start time, and no tool waits for it.
TEST_F(promises, a_monitor_gone_with_its_keeper_and_its_pid_reused_hangs_no_tool) {
    if (!can_force_pids()) {
        GTEST_SKIP() << "forcing a pid needs root";
    }
    become_subreaper(); // the keeper's orphaned monitor comes to this process to be reaped
    start_monitor();
    node_monitor_record r = node_read_monitor(seg);
    ASSERT_TRUE(process_kill(r.keeper_pid, r.keeper_start));
    ASSERT_TRUE(process_kill(r.pid, r.start));
    ASSERT_TRUE(poll_until(
        [&] {
            reap_all();
            return process_start_time(r.pid) == 0 && process_start_time(r.keeper_pid) == 0;
        },
        deadline_ms));
    ASSERT_EQ(spawn_at(r.pid, {"/bin/sleep", "600"}), r.pid);

    const int limit_ms = 10000;
    tool_result cmd = tool({"cmd", "1", "1"}, limit_ms);
    EXPECT_EQ(cmd.status, 1) << cmd.err;
    EXPECT_NE(cmd.err.find("no monitor serves"), std::string::npos) << cmd.err;
    tool_result stop = tool({"stop"}, limit_ms);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "no monitor runs on this node\n") << stop.err;
    EXPECT_EQ(status_of("monitor"), "none");
    EXPECT_EQ(count_events("LOST", "monitor", r.pid), 1);
    pid_t client = run_client("AFTER.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return !row_of(client).empty(); }, deadline_ms));
    EXPECT_EQ(row_of(client)["handle"].n, -1) << "waits for the next monitor's adoption";
    EXPECT_EQ(tool({"destroy"}, limit_ms).status, 0);
}

// A monitor held still (state T) is told at once by whoever asks it for something, at the
// default patience of a minute: client_attach, cmd and run give up within a second or so and say
// that it is stopped.
TEST_F(promises, a_stopped_monitor_is_told_by_client_attach_cmd_and_run_at_once) {
    pid_t monitor = start_monitor();
    node_process raw = sleeper();
    hold(monitor);
    pid_t attacher = fork_client([] {
        uint32_t handle = 0;
        int64_t began = node_now_ms();
        int32_t rc = client_attach("HELD.QVXNODE", static_cast<int32_t>(getpid()), &handle);
        bool says_held = std::strstr(client_why(), "it is stopped (state T)") != nullptr;
        return rc == node_rc_timeout && says_held && node_now_ms() - began < 10000 ? 1 : -rc;
    });
    EXPECT_EQ(read_report(attacher, 20000), 1) << "gave up soon, saying the monitor is stopped";
    const std::vector<std::vector<std::string>> asks = {
        {"cmd", "1", std::to_string(raw.pid)},
        {"run", "--name", "HELDRUN.QVXNODE", "--", "true"},
    };
    for (const std::vector<std::string>& ask : asks) {
        SCOPED_TRACE(ask[0]);
        tool_result r = tool(ask, 20000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("it is stopped (state T)"), std::string::npos) << r.err;
    }
    let_go(monitor);
}

// A monitor held still answers nothing: clients give up within their patience and say why, and
// stop ends it with SIGKILL after its time-out, and its keeper starts none again. Let go before
// that, the monitor serves the registration a client gave up on; the node keeps the handle as
// the pid's, and the process's end is cleaned up once.
TEST_F(promises, a_held_monitor_makes_clients_and_stop_give_up_within_their_time_out) {
    pid_t monitor = start_monitor();
    node_process raw = sleeper();
    hold(monitor);
    ASSERT_TRUE(
        poll_until([&] { return process_state(monitor, monitor_now().start) == process_stopped; },
                   deadline_ms));
    int32_t subject = raw.pid;
    pid_t asker = fork_client([subject] {
        client_set_patience(1000);
        int32_t argument = subject;
        int64_t began = node_now_ms();
        int32_t rc = client_command(qvx_command_register, &argument);
        bool says_held = std::strstr(client_why(), "it is stopped (state T)") != nullptr;
        bool in_time = node_now_ms() - began < 5000;
        return rc == node_rc_timeout && says_held && in_time ? 1 : -rc;
    });
    EXPECT_EQ(read_report(asker), 1) << "gave up in time, saying the monitor is stopped";
    pid_t attacher = fork_client([] {
        client_set_patience(1000);
        uint32_t handle = 0;
        return client_attach("HELD.QVXNODE", static_cast<int32_t>(getpid()), &handle);
    });
    EXPECT_EQ(read_report(attacher), node_rc_timeout) << "the command block still owes an answer";

    // Let go, it serves the registration it owes; the process ends after that.
    let_go(monitor);
    ASSERT_TRUE(
        poll_until([&] { return seg->data.fields.command.done_semaphore != 0; }, deadline_ms));
    end_process(raw.pid);
    expect_one_cleanup(raw.pid);

    hold(monitor);
    tool_result stop = tool({"stop", "--timeout", "2"}, 20000);
    EXPECT_EQ(stop.status, 1) << stop.err;
    EXPECT_EQ(stop.out, "killed by signal 9\n");
    EXPECT_NE(stop.err.find("did not stop within 2 s (it was stopped: state T): ended it with "
                            "SIGKILL"),
              std::string::npos)
        << stop.err;
    EXPECT_EQ(std::count(stop.err.begin(), stop.err.end(), '\n'), 1) << stop.err;
    EXPECT_EQ(status_of("monitor"), "none");
    EXPECT_EQ(status_of("ended"), "signal");
}

struct damage {
    const char* what;
    const char* says;
    // The damaged link of the list's second entry, from the two entries of the list.
    uint32_t (*link)(qvx_process_entry* first, qvx_process_entry* second);
};

// A process list that clients damaged is refused with a clear error and left as it is: no call
// repairs it by starting it again (which would lose its entries), and no monitor starts on it.
TEST_F(promises, a_damaged_process_list_is_refused_and_left_as_it_is) {
    node_process a = sleeper();
    node_process b = sleeper();
    ASSERT_EQ(client_enlist("A.QVXNODE", a.pid), 0);
    ASSERT_EQ(client_enlist("B.QVXNODE", b.pid), 0);
    qvx_process_entry* first = seg->nib.first_process;
    ASSERT_NE(first, nullptr);
    qvx_process_entry* second = first->next;
    ASSERT_NE(second, nullptr);
    auto address = [](const void* p) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    };
    const damage cases[] = {
        {"a cycle", "a cycle",
         [](qvx_process_entry* f, qvx_process_entry*) {
             return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f));
         }},
        {"outside the pool", "a link outside the entry pool",
         [](qvx_process_entry*, qvx_process_entry*) { return 0x12345678u; }},
        {"misaligned", "a link that is not on an entry's boundary",
         [](qvx_process_entry*, qvx_process_entry* s) {
             return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)) + 4u;
         }},
        {"a free entry", "a link to a free entry",
         [](qvx_process_entry*, qvx_process_entry* s) {
             return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s + 2));
         }},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t bad = c.link(first, second);
        second->next = reinterpret_cast<qvx_process_entry*>(static_cast<uintptr_t>(bad));

        tool_result run = tool({"run", "--name", "C.QVXNODE", "--", "true"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("the node's process list is damaged: " + std::string(c.says)),
                  std::string::npos)
            << run.err;
        node_process c_process = sleeper();
        EXPECT_EQ(client_enlist("C.QVXNODE", c_process.pid), node_rc_damaged);
        uint32_t handle = 0;
        EXPECT_EQ(client_attach("C.QVXNODE", c_process.pid, &handle), node_rc_damaged);
        tool_result start = tool({"start"});
        EXPECT_EQ(start.status, 1);
        EXPECT_NE(start.err.find("exit status 215"), std::string::npos) << start.err;

        EXPECT_EQ(seg->nib.first_process, first) << "the list is left as it is";
        EXPECT_EQ(first->next, second);
        EXPECT_EQ(address(second->next), bad);
        EXPECT_EQ(first->pid, a.pid);
        EXPECT_EQ(second->pid, b.pid);
        second->next = nullptr;
        end_process(c_process.pid);
    }
    int damaged = 0;
    for (const journal_record& r : journal()) {
        damaged += r.event == "DAMAGED" ? 1 : 0;
    }
    EXPECT_GE(damaged, 4);
    uint32_t handle = 0;
    node_process c_process = sleeper();
    EXPECT_EQ(client_attach("C.QVXNODE", c_process.pid, &handle), 0) << "whole again";
}

// Six starts at once: one monitor serves; the start that launched it prints its pid, and the
// others say that a monitor runs already.
// ctest ends a test that overruns its time-out with SIGKILL: no TearDown runs, and the monitor
// and keeper that qvxnode start detached from it run on. The next test's start ends them, by
// the pids and start times that the node records, and removes the directory; a directory whose
// owner runs is left alone.
TEST_F(promises, what_a_test_killed_at_its_time_out_left_running_is_ended_at_the_next_start) {
    node_process killed_test = sleeper(); // stands for the test process that ctest killed
    std::string abandoned = make_test_directory(killed_test);
    ASSERT_FALSE(abandoned.empty());
    std::string node = abandoned + "/node";
    ASSERT_EQ(tool_on(node, {"init"}).status, 0);
    tool_result started = tool_on(node, {"start"});
    ASSERT_EQ(started.status, 0) << started.err;
    std::vector<json_object> status = json_lines(tool_on(node, {"status", "--json"}).out);
    ASSERT_EQ(status.size(), 1u);
    node_process monitor{static_cast<int32_t>(status[0]["pid"].n), 0};
    node_process keeper{static_cast<int32_t>(status[0]["keeper"].n), 0};
    monitor.start = process_start_time(monitor.pid);
    keeper.start = process_start_time(keeper.pid);
    ASSERT_TRUE(process_alive(monitor) && process_alive(keeper));

    end_abandoned_nodes();
    EXPECT_TRUE(std::filesystem::exists(abandoned)) << "its owner still runs";
    EXPECT_TRUE(process_alive(monitor) && process_alive(keeper));

    end_process(killed_test.pid);
    end_abandoned_nodes();
    EXPECT_TRUE(poll_until([&] { return !process_alive(keeper); }, deadline_ms))
        << "the keeper runs on";
    EXPECT_TRUE(poll_until([&] { return !process_alive(monitor); }, deadline_ms))
        << "the monitor runs on";
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(dir)) << "this test's own directory stays";
}

TEST_F(promises, six_concurrent_starts_give_one_monitor_and_print_its_pid) {
    std::vector<std::vector<std::string>> starts(6, std::vector<std::string>{"start"});
    std::vector<tool_result> results = tools_at_once(starts);
    node_monitor_record now = node_read_monitor(seg);
    ASSERT_EQ(now.state, monitor_serving);
    std::string serving = std::to_string(now.pid);
    // Each one is done, as systemctl's start is; all but the one that started it say that the
    // monitor served already.
    int found_serving = 0;
    for (const tool_result& r : results) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, serving + "\n");
        found_serving += r.err.find("a monitor serves this node already (pid " + serving + ")") !=
                                 std::string::npos
                             ? 1
                             : 0;
    }
    EXPECT_EQ(found_serving, static_cast<int>(results.size()) - 1);
    int launched = 0;
    for (const journal_record& r : journal()) {
        launched += r.event == "STARTED" ? 1 : 0;
    }
    EXPECT_EQ(launched, 1);
    stop_monitor();
}

// With --restart on-failure, a monitor that is killed is started again after a delay that
// doubles; the new monitor sweeps the clients that died in between and adopts the others. A
// stop ends the supervision.
TEST_F(promises, the_keeper_starts_a_failed_monitor_again_with_a_doubling_delay) {
    tool_result start = tool({"start", "--restart", "on-failure"});
    ASSERT_EQ(start.status, 0) << start.err;
    ASSERT_EQ(tool({"sdl", "add", "DIES.QVXNODE"}).status, 0);
    pid_t dies = run_client("DIES.QVXNODE");
    pid_t lives = run_client("LIVES.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(dies) && registered(lives); }, deadline_ms));

    std::vector<int32_t> monitors{monitor_now().pid};
    for (int round = 0; round < 3; ++round) {
        crash_monitor();
        if (round == 0) {
            end_process(dies); // while no monitor runs
        }
        ASSERT_TRUE(poll_until(
            [&] {
                node_monitor_record r = node_read_monitor(seg);
                return r.state == monitor_serving && r.pid != monitors.back();
            },
            deadline_ms));
        monitors.push_back(monitor_now().pid);
    }
    int32_t delays[] = {100, 200, 400};
    for (int i = 0; i < 3; ++i) {
        int found = 0;
        for (const journal_record& r : journal()) {
            found += r.event == "RESTART" && r.number("monitor") == monitors[i] &&
                             r.number("attempt") == i + 1 && r.number("delay_ms") == delays[i]
                         ? 1
                         : 0;
        }
        EXPECT_EQ(found, 1) << "restart " << i + 1;
    }
    EXPECT_EQ(node_read_monitor(seg).restarts, 3u);
    EXPECT_EQ(count_events("SWEEP", "for", dies), 1);
    EXPECT_EQ(tool({"sdl"}).out.find("DIES.QVXNODE"), std::string::npos);
    EXPECT_TRUE(registered(lives));
    EXPECT_TRUE(log().empty());

    node_monitor_record before = node_read_monitor(seg);
    stop_monitor();
    ASSERT_TRUE(poll_until(
        [&] {
            return !process_alive({before.keeper_pid, before.keeper_start});
        },
        deadline_ms));
    EXPECT_EQ(node_read_monitor(seg).restarts, 3u) << "none after the stop";
    EXPECT_EQ(status_of("monitor"), "none");
}

// A monitor that cannot start at all fails the start, and the keeper does not go on starting it.
TEST_F(promises, a_monitor_that_cannot_start_is_not_started_again_for_ever) {
    tool_result start = tool({"start", "--monitor", "/bin/false", "--restart", "on-failure"});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("the monitor ended before it acknowledged the start: exit status 1"),
              std::string::npos)
        << start.err;
    node_monitor_record r = node_read_monitor(seg);
    ASSERT_TRUE(poll_until(
        [&] {
            return !process_alive({r.keeper_pid, r.keeper_start});
        },
        deadline_ms));
    uint32_t restarts = node_read_monitor(seg).restarts;
    EXPECT_LE(restarts, 2u) << "the failed start told the keeper to give up";
    usleep(500000);
    EXPECT_EQ(node_read_monitor(seg).restarts, restarts);
    EXPECT_EQ(tool({"start", "--restart", "sometimes"}).status, 2);
    pid_t monitor = start_monitor();
    EXPECT_EQ(status_number("pid"), monitor) << "the node takes the next start";
    stop_monitor();
}

} // namespace
