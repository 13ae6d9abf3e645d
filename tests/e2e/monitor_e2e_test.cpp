// The monitor end to end: this build's qvxhlm01 on a real node, started and stopped by
// qvxnode, with real client processes that register, die and are cleaned up after.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>

#include "node/client.h"
#include "node/node.h"
#include "tests/e2e/e2e_support.h"

namespace {

// Pads the number to four digits, so client_name("C", 7) gives "C0007.QVXNODE", 13 characters.
// Names with one prefix keep the same length up to 9999, and snprintf cuts anything that does not
// fit qvx_name_size.
std::string client_name(const char* prefix, int i) {
    char name[qvx_name_size];
    std::snprintf(name, sizeof name, "%s%04d.QVXNODE", prefix, i);
    return name;
}

// The tests drive the node through qvxnode commands and its journal, and go to the mapped segment
// itself for what they need directly: the NIB semaphore, the stage of an exchange, the monitor's
// start time.
class monitor_e2e : public node_test {
  protected:
    // The base fixture is set up before the attach. A fatal failure here makes GoogleTest skip the
    // test body, which is why the tests use seg without checking it for null.
    void SetUp() override {
        node_test::SetUp();
        seg = node_attach(false);
        ASSERT_NE(seg, nullptr) << node_failure();
    }

    // True from the first CLEANUP record on, which suits polling but would not notice a second
    // cleanup. Tests that care about duplicates compare the exact count afterwards.
    bool cleaned_up(pid_t pid) {
        return count_events("CLEANUP", "for", pid) > 0;
    }
    // Entries of the error log whose inserts include the text.
    int log_entries_with(const std::string& insert) {
        int n = 0;
        for (const log_record& r : log()) {
            n += std::count(r.inserts.begin(), r.inserts.end(), insert) > 0 ? 1 : 0;
        }
        return n;
    }

    node_segment* seg = nullptr;
};

TEST_F(monitor_e2e, clients_register_at_once_and_each_forced_end_is_cleaned_up_once) {
    start_monitor();
    constexpr int clients = 48;
    constexpr int ended = 32;
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i) {
        // Every client has its SDL entry before any client runs, so each cleanup has an entry to
        // delete and the survivors have one to keep.
        ASSERT_EQ(tool({"sdl", "add", client_name("C", i)}).status, 0);
    }
    for (int i = 0; i < clients; ++i) {
        pids.push_back(run_client(client_name("C", i)));
    }
    // The row count is checked first because all_of is true for an empty list. A handle of -1
    // marks an entry that has no monitor handle yet.
    ASSERT_TRUE(poll_until(
        [&] {
            std::vector<json_object> rows = ps();
            return rows.size() == clients && std::all_of(rows.begin(), rows.end(), [](auto& r) {
                       return r.at("handle").n != -1 && r.at("alive").b;
                   });
        },
        deadline_ms))
        << "every client registered";
    // The set drops duplicates, so two clients sharing one handle would leave 47 values instead of
    // 48.
    std::set<int64_t> handles;
    for (json_object& row : ps()) {
        handles.insert(row["handle"].n);
    }
    EXPECT_EQ(handles.size(), static_cast<size_t>(clients)) << "one monitor handle each";

    for (int i = 0; i < ended; ++i) {
        end_process(pids[i]);
    }
    // Waits for both effects of an end: a CLEANUP record for each killed client, and a listing
    // shrunk to the 48 - 32 = 16 that still run.
    ASSERT_TRUE(poll_until(
        [&] {
            for (int i = 0; i < ended; ++i) {
                if (!cleaned_up(pids[i])) {
                    return false;
                }
            }
            return ps().size() == clients - ended;
        },
        deadline_ms));
    stop_monitor(); // nothing can be added to the journal after this

    // The counts are exact in both directions: client 31, the last one killed, must have one
    // record of each kind, and client 32, the first survivor, none.
    for (int i = 0; i < clients; ++i) {
        int expected = i < ended ? 1 : 0;
        EXPECT_EQ(count_events("CLEANUP", "for", pids[i]), expected) << client_name("C", i);
        EXPECT_EQ(count_events("DELSDL", "name", client_name("C", i)), expected)
            << client_name("C", i);
    }
    for (const journal_record& r : journal()) {
        if (r.event == "CLEANUP") {
            EXPECT_EQ(r.number("rc"), 0) << "for " << r.number("for");
        }
    }
    tool_result sdl = tool({"sdl"});
    for (int i = 0; i < clients; ++i) {
        // The newline makes the name match only at the end of an output line. Killed clients must
        // be missing from the list and the others still in it.
        bool listed = sdl.out.find(client_name("C", i) + "\n") != std::string::npos;
        EXPECT_EQ(listed, i >= ended) << client_name("C", i);
    }
    EXPECT_TRUE(log().empty());
}

// Clients that come before the monitor attaches, while it adopts, and after it serves: each is
// watched exactly once (a process watched twice would be cleaned up twice, the second time for
// an entry that is gone), and none waits for ever (a request posted before the control thread
// resets its request semaphore would be lost).
TEST_F(monitor_e2e, clients_registering_while_the_monitor_starts_are_watched_exactly_once) {
    constexpr int clients = 24;
    std::vector<pid_t> pids;
    // Started without waiting for it, so that the clients launched below race with the monitor's
    // start.
    pid_t starter = tool_async({"start"});
    for (int i = 0; i < clients; ++i) {
        pids.push_back(run_client(client_name("S", i)));
    }
    ASSERT_TRUE(poll_until(
        [&] {
            std::vector<json_object> rows = ps();
            return rows.size() == clients && std::all_of(rows.begin(), rows.end(), [](auto& r) {
                       return r.at("handle").n != -1;
                   });
        },
        deadline_ms));
    // The start command has to be finished before clients are killed and the monitor is stopped,
    // or the stop could overlap the start.
    ASSERT_TRUE(poll_until([&] { return child_ended(starter); }, deadline_ms));
    for (pid_t pid : pids) {
        end_process(pid);
    }
    // An empty listing means something only because the poll above saw all 24 entries; before the
    // clients registered it would have been empty as well.
    ASSERT_TRUE(poll_until([&] { return ps().empty(); }, deadline_ms));
    stop_monitor();
    for (pid_t pid : pids) {
        EXPECT_EQ(count_events("CLEANUP", "for", pid), 1) << pid;
    }
    EXPECT_TRUE(log().empty());
}

// The entries of processes that ended while no monitor ran are cleaned up for before the
// adoption (the sweep), so adoption opens none of them.
TEST_F(monitor_e2e, adoption_at_start_watches_enlisted_processes_and_the_dead_one_is_swept) {
    // The process that will die is enlisted between two that live on, so there is a living entry
    // on either side of it in the order of enlisting.
    pid_t first = spawn_sleeper();
    pid_t dead = spawn_sleeper();
    pid_t last = spawn_sleeper();
    // Plain sleepers map no node: enlisted on the operator's word.
    ASSERT_EQ(tool({"enlist", std::to_string(first), "--name", "FIRST.QVXNODE", "--force"}).status,
              0);
    ASSERT_EQ(tool({"enlist", std::to_string(dead), "--name", "DEAD.QVXNODE", "--force"}).status,
              0);
    ASSERT_EQ(tool({"enlist", std::to_string(last), "--name", "LAST.QVXNODE", "--force"}).status,
              0);
    ASSERT_EQ(tool({"sdl", "add", "DEAD.QVXNODE"}).status, 0);
    pid_t early = run_client("EARLY.QVXNODE"); // no monitor yet: an entry to adopt
    // The entry must be there before the monitor starts. Otherwise this client could register with
    // a serving monitor and adoption would not be tested.
    ASSERT_TRUE(poll_until([&] { return !row_of(early).empty(); }, deadline_ms));
    end_process(dead);

    start_monitor();
    // Checked without polling: adoption has to be complete by the time start_monitor returns.
    for (pid_t pid : {first, last, early}) {
        EXPECT_TRUE(registered(pid)) << pid;
    }
    EXPECT_TRUE(row_of(dead).empty());
    // The dead process is accounted for by exactly one SWEEP record that carries both its pid and
    // its name, and its SDL entry goes with it.
    EXPECT_EQ(count_events("SWEEP", "for", dead), 1);
    EXPECT_EQ(count_events("SWEEP", "name", "DEAD.QVXNODE"), 1);
    EXPECT_EQ(tool({"sdl"}).out.find("DEAD.QVXNODE"), std::string::npos);
    EXPECT_TRUE(log().empty()) << "adoption met no ended process";

    end_process(last);
    end_process(early);
    ASSERT_TRUE(poll_until([&] { return cleaned_up(last) && cleaned_up(early); }, deadline_ms));
    EXPECT_EQ(count_events("DELSDL", "name", "LAST.QVXNODE"), 1);
    EXPECT_EQ(count_events("DELSDL", "name", "EARLY.QVXNODE"), 1);
    // The first sleeper was never ended, so its registration must survive the cleanup of the other
    // two.
    EXPECT_TRUE(registered(first));
    stop_monitor();
}

TEST_F(monitor_e2e, table_of_2016_clients_is_full_and_the_2017th_gets_the_full_table_entry) {
    start_monitor();
    // 32 threads with 63 clients each make 2016 places; the one added makes 2017, the smallest
    // number that overflows the table.
    constexpr int clients = 32 * 63 + 1;
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i) {
        std::string name = client_name("T", i);
        // The name is captured by value, so the client has its own copy. It reports its handle, or
        // -1000 - rc on failure: an rc of 8 arrives as -1008, which cannot be mistaken for a
        // handle.
        pids.push_back(fork_client([name] {
            uint32_t handle = 0;
            int32_t rc = client_attach(name.c_str(), static_cast<int32_t>(getpid()), &handle);
            return rc == node_ok ? static_cast<int32_t>(handle) : -1000 - rc;
        }));
        ASSERT_GT(pids.back(), 0);
    }
    // Reports are read only after all clients have been started, so that their registrations
    // overlap. Any negative report counts as no handle.
    int with_handle = 0;
    for (pid_t pid : pids) {
        int32_t handle = read_report(pid);
        with_handle += handle >= 0 ? 1 : 0;
    }
    EXPECT_EQ(with_handle, clients) << "the client beyond the table still gets a handle";
    std::vector<log_record> entries = log();
    // One client too many must give exactly one log entry, and the 2016 before it none.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, 603);
    EXPECT_EQ(
        entries[0].inserts,
        (std::vector<std::string>{"too many ACBs; number QVXHLM01 threads is 32", "thread_data"}));

    // Still watching: a watched client's end is cleaned up after.
    end_process(pids[0]);
    ASSERT_TRUE(poll_until([&] { return cleaned_up(pids[0]); }, deadline_ms));
    stop_monitor();
}

TEST_F(monitor_e2e, client_killed_while_holding_the_nib_semaphore_hangs_nothing) {
    start_monitor();
    void* nib = &seg->nib.semaphore;
    // The holder attaches first, so that the monitor watches it and will notice its death, and
    // then takes the semaphore without ever releasing it.
    pid_t holder = fork_client([nib] {
        uint32_t handle = 0;
        if (client_attach("HOLDER.QVXNODE", static_cast<int32_t>(getpid()), &handle) != 0) {
            return -1;
        }
        return QVX_REQ_SEM(nib, qvx_no_limit);
    });
    // A report of 0 means the semaphore is already held, so the next client is sure to find it
    // taken. A failed attach would report -1.
    ASSERT_EQ(read_report(holder), 0);
    pid_t next = run_client("NEXT.QVXNODE"); // waits for the semaphore
    end_process(holder);

    ASSERT_TRUE(poll_until([&] { return cleaned_up(holder) && registered(next); }, deadline_ms));
    // The semaphore is recovered once, by whoever takes it first after the death; later takers
    // must find it consistent.
    EXPECT_EQ(count_events("RECOVER", "holder", holder), 1);
    EXPECT_EQ(count_events("DELSDL", "name", "HOLDER.QVXNODE"), 1);
    EXPECT_TRUE(row_of(holder).empty());

    end_process(next);
    ASSERT_TRUE(poll_until([&] { return cleaned_up(next); }, deadline_ms));
    stop_monitor();
}

TEST_F(monitor_e2e, client_dying_in_its_exchange_is_finished_by_the_next_taker) {
    pid_t monitor = start_monitor();
    // Held still, the monitor cannot answer: the client dies waiting for its answer.
    ASSERT_EQ(kill(monitor, SIGSTOP), 0);
    // No report is read from this client: with the monitor stopped, client_attach does not return
    // before the kill.
    pid_t client = fork_client([] {
        uint32_t handle = 0;
        return client_attach("MIDWAY.QVXNODE", static_cast<int32_t>(getpid()), &handle);
    });
    // The kill must wait until this client's own request is posted, hence the check of the
    // requester as well as the stage. Killed earlier, it would leave no exchange to finish.
    ASSERT_TRUE(poll_until(
        [&] {
            return seg->nib.exchange.stage == exchange_posted &&
                   seg->nib.exchange.requester == client;
        },
        deadline_ms));
    // Pid and start time together identify the process, and they are recorded while it still runs.
    node_process recorded{client, process_start_time(client)};
    kill(client, SIGKILL); // not reaped yet: its pid still opens
    // The monitor may go on only once the client is dead. Resumed earlier, it could answer a
    // living client, and nothing would need recovery.
    ASSERT_TRUE(poll_until([&] { return !process_alive(recorded); }, deadline_ms));
    ASSERT_EQ(kill(monitor, SIGCONT), 0);

    ASSERT_TRUE(poll_until([&] { return cleaned_up(client); }, deadline_ms));
    EXPECT_EQ(count_events("RECOVER", "holder", client), 1);
    // Counted by hand because the record must match on two fields at once, while count_events
    // compares only one.
    int completed = 0;
    for (const journal_record& r : journal()) {
        completed +=
            r.event == "EXCHANGE" && r.number("requester") == client && r.number("completed") == 1
                ? 1
                : 0;
    }
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(count_events("DELSDL", "name", "MIDWAY.QVXNODE"), 1);
    end_process(client);

    // A fresh client going through the whole cycle shows that the abandoned exchange does not
    // block later ones.
    pid_t after = run_client("AFTER.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(after); }, deadline_ms));
    end_process(after);
    ASSERT_TRUE(poll_until([&] { return cleaned_up(after); }, deadline_ms));
    stop_monitor();
}

TEST_F(monitor_e2e, bad_commands_are_logged_and_the_monitor_keeps_serving) {
    pid_t monitor = start_monitor();
    // The argument afterwards is the answer's first word; the monitor refused all but the last.
    struct raw {
        std::string code, argument, afterwards;
        int status;
    };
    // The order matters, since the log entries below are compared by position. 4294967295 is the
    // unsigned form of -1, the value for no handle.
    const raw commands[] = {
        {"7", "5", "5", 1},
        {"-1", "0", "0", 1},
        {"2", "123456", "123456", 1},            // no monitor handle
        {"1", std::to_string(monitor), "-1", 1}, // the monitor's own pid
        {"2", "4294967295", "-1", 0},            // no handle: nothing to do
    };
    for (const raw& c : commands) {
        tool_result r = tool({"cmd", c.code, c.argument});
        EXPECT_EQ(r.status, c.status) << r.err;
        // Takes the output up to its first space. Without a space, find returns npos and the whole
        // output is compared.
        EXPECT_EQ(r.out.substr(0, r.out.find(' ')), c.afterwards)
            << "cmd " << c.code << " " << c.argument;
    }
    std::vector<log_record> entries = log();
    // Five commands leave three entries: the monitor's own pid is refused with -1 but not logged,
    // and the last command is no error.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, 36);
    EXPECT_EQ(entries[0].reason, 7);
    EXPECT_EQ(entries[1].message, 36);
    EXPECT_EQ(entries[1].reason, -1);
    EXPECT_EQ(entries[2].message, 603);
    EXPECT_EQ(entries[2].reason, 6);
    EXPECT_EQ(entries[2].inserts, (std::vector<std::string>{"6", "CLOSEHANDLE_MSG"}));

    pid_t after = run_client("AFTER.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(after); }, deadline_ms));
    end_process(after);
    ASSERT_TRUE(poll_until([&] { return cleaned_up(after); }, deadline_ms));
    EXPECT_EQ(count_events("DELSDL", "name", "AFTER.QVXNODE"), 1);
    stop_monitor();
}

TEST_F(monitor_e2e, stop_exits_zero_and_the_node_records_how_the_monitor_ended) {
    pid_t monitor = start_monitor();
    ASSERT_GT(monitor, 0);
    // A second start succeeds and prints the pid of the running monitor, with the notice on the
    // error stream, so a caller reading the output gets a pid either way.
    tool_result twice = tool({"start"});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.out, std::to_string(monitor) + "\n");
    EXPECT_NE(
        twice.err.find("a monitor serves this node already (pid " + std::to_string(monitor) + ")"),
        std::string::npos)
        << twice.err;
    tool_result destroy = tool({"destroy"});
    EXPECT_EQ(destroy.status, 1);
    EXPECT_NE(destroy.err.find("stop it first"), std::string::npos) << destroy.err;
    json_object status = json_lines(tool({"status", "--json"}).out).at(0);
    EXPECT_EQ(status["monitor"].s, "serving");
    EXPECT_EQ(status["pid"].n, monitor);

    // The start time is read before the stop, while the segment still describes this monitor.
    node_process recorded{monitor, node_read_monitor(seg).start};
    stop_monitor();
    EXPECT_FALSE(process_alive(recorded));
    status = json_lines(tool({"status", "--json"}).out).at(0);
    EXPECT_EQ(status["monitor"].s, "none");
    EXPECT_EQ(status["ended_pid"].n, monitor);
    EXPECT_EQ(status["ended"].s, "exit");
    EXPECT_EQ(status["ended_value"].n, 0);
    EXPECT_EQ(count_events("ENDED", "monitor", monitor), 1);
    EXPECT_EQ(count_events("ACK", "code", qvx_request_stop), 1);

    // A monitor that dies unasked is recorded too, and the node takes the next one.
    pid_t second = start_monitor();
    ASSERT_GT(second, 0);
    ASSERT_EQ(kill(second, SIGKILL), 0);
    // Polls for the second pid because ended_pid names the first monitor until the new end is
    // recorded.
    ASSERT_TRUE(poll_until(
        [&] {
            return json_lines(tool({"status", "--json"}).out).at(0)["ended_pid"].n == second;
        },
        deadline_ms));
    status = json_lines(tool({"status", "--json"}).out).at(0);
    EXPECT_EQ(status["monitor"].s, "none");
    EXPECT_EQ(status["ended"].s, "signal");
    EXPECT_EQ(status["ended_value"].n, SIGKILL);
    EXPECT_EQ(tool({"stop"}).status, 0) << "nothing to stop is done";
    // The same command that was refused while a monitor served must succeed now that none does.
    EXPECT_EQ(tool({"destroy"}).status, 0);
}

} // namespace
