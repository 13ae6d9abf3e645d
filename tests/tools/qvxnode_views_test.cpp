// What qvxnode shows of a real node with the real monitor and real processes: each watch state
// of ps, status's exit codes and keys, cmd's answers, metrics parsed back, top's frame and the
// deaths it sees, and journal, log and events filtered, cut, merged and followed.
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "node/client.h"
#include "node/node.h"
#include "tests/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file at once. A file that does not exist yet gives an empty string instead of a
// failure, so a poll can look for a text in the output of a background command before that command
// has opened it.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The helpers run the tool afresh on each call and parse its JSON, so what they return is a
// snapshot that goes stale as soon as a process ends. Tests that wait for a change therefore call
// them inside poll_until, and copy a row into a variable only once its state has settled.
class qvxnode_views : public node_test {
  protected:
    // The ps --json row of the pid (with --all: cleaned entries too), empty when none.
    json_object row_of(pid_t pid, bool all = false) {
        tool_result r = tool(all ? std::vector<std::string>{"ps", "--all", "--json"}
                                 : std::vector<std::string>{"ps", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        json_object found;
        for (json_object& row : json_lines(r.out)) {
            if (row["pid"].n == pid) {
                found = row; // the last: a cleaned entry follows the listed ones
            }
        }
        return found;
    }
    // Gives an empty string while the pid has no row, so a poll for a state goes on through the
    // time before a new client has made its entry. An empty result can also mean that the entry
    // was cleaned up, since this asks without --all.
    std::string state_of(pid_t pid) {
        json_object row = row_of(pid);
        return row.empty() ? "" : row["state"].s;
    }
    // Expects one JSON object for one node, and returns an empty one when nothing could be parsed.
    // The exit status is handed back and not checked here, because 3 is a proper answer when no
    // monitor serves; a caller that cares passes a pointer.
    json_object status(int* exit_status = nullptr) {
        tool_result r = tool({"status", "--json"});
        if (exit_status != nullptr) {
            *exit_status = r.status;
        }
        std::vector<json_object> lines = json_lines(r.out);
        EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
        return lines.empty() ? json_object{} : lines[0];
    }
    // Names a file inside the node's directory, for the tests that write, rename or replace the
    // node's own journal and error log.
    std::string path(const char* file) const {
        return node_dir + "/" + file;
    }
};

TEST_F(qvxnode_views, ps_shows_each_watch_state_of_real_processes) {
    // Started while no monitor runs, so its entry can do nothing but wait. That makes it the
    // adopted case, against LATER, which registers with a monitor that already serves.
    pid_t early = run_client("EARLY.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return state_of(early) == "waiting"; }, deadline_ms));

    start_monitor();
    ASSERT_TRUE(poll_until([&] { return state_of(early) == "watched"; }, deadline_ms)) << "adopted";
    pid_t later = run_client("LATER.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return state_of(later) == "watched"; }, deadline_ms))
        << "registered";

    // Enlisted while the monitor serves: it waits for the next adoption; ended, it stays listed
    // until a cleanup sweeps it.
    pid_t enlisted = spawn_sleeper();
    ASSERT_EQ(client_enlist("ENLISTED.QVXNODE", enlisted), 0);
    EXPECT_EQ(state_of(enlisted), "waiting");
    pid_t dropped = spawn_sleeper();
    ASSERT_EQ(client_enlist("DROPPED.QVXNODE", dropped), 0);
    // No monitor handle watches this process, so its end starts no cleanup of its own. The entry
    // keeps the state ended until the cleanup of LATER below takes it along; ending LATER first
    // would sweep it too early or not at all.
    end_process(dropped);
    EXPECT_EQ(state_of(dropped), "ended");

    // A watched client that ends is cleaned up: it leaves the listing, and --all shows it.
    end_process(later);
    // The plain listing loses the row when the cleanup is done, so this poll is also what makes
    // the cleaned row certain to be there for the call with --all that follows.
    ASSERT_TRUE(poll_until([&] { return row_of(later).empty(); }, deadline_ms));
    json_object cleaned = row_of(later, true);
    EXPECT_EQ(cleaned["state"].s, "cleaned");
    EXPECT_EQ(cleaned["name"].s, "LATER.QVXNODE");
    EXPECT_EQ(cleaned["rc"].n, 0);
    // Only the kind is compared, as the time itself is not known in advance: it has to be a text
    // and not null.
    EXPECT_EQ(cleaned["cleaned_at"].kind, json_value::text);

    // The listing for people: the handle only where it means something, the command line.
    tool_result listing = tool({"ps", "--all"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    json_object watched = row_of(early);
    // The handle is taken from the JSON row, so the two forms of the listing have to agree on it.
    // The rest of the line is the pid, the start time, the state, the name and the command that
    // run started.
    EXPECT_TRUE(std::regex_search(listing.out,
                                  std::regex(" " + std::to_string(early) + "  [0-9:-]+ +watched +" +
                                             std::to_string(watched["handle"].n) +
                                             "  EARLY.QVXNODE +sleep 600\n")))
        << listing.out;
    EXPECT_TRUE(
        std::regex_search(listing.out, std::regex(" " + std::to_string(enlisted) +
                                                  "  [0-9:-]+ +waiting for adoption +-  ENLISTED")))
        << listing.out;
    // The ended entry that no monitor handle watched is swept at the next cleanup (later's).
    EXPECT_TRUE(row_of(dropped).empty()) << listing.out;
    // The sweep is journalled under the pid of the swept process, though it was the end of another
    // one that brought it about.
    EXPECT_TRUE(std::regex_search(tool({"journal"}).out,
                                  std::regex("SWEEP +for=" + std::to_string(dropped) + " ")));
    EXPECT_TRUE(std::regex_search(listing.out,
                                  std::regex(" " + std::to_string(later) +
                                             "  - +ended and cleaned +-  LATER.QVXNODE +\\(cleaned "
                                             "up [0-9:-]+, rc 0\\)\n")))
        << listing.out;

    // Command 3 only with --force; then nothing is watched, and a new client is told so.
    tool_result refused = tool({"cmd", "3", "0"});
    // Status 2 stands for a command given wrongly, as for top with an interval of 0 further down,
    // while 1 is a request that was made and refused. The state is read again afterwards to show
    // that the refused command changed nothing.
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("give --force"), std::string::npos) << refused.err;
    EXPECT_EQ(state_of(early), "watched");
    tool_result shut = tool({"cmd", "3", "0", "--force"});
    EXPECT_EQ(shut.status, 0) << shut.err;
    EXPECT_EQ(shut.out.rfind("0 shut down: the monitor watches nothing from now on", 0), 0u)
        << shut.out;
    // EARLY still runs and its entry is untouched; the state changes because the monitor no longer
    // watches. This cannot be taken back within the test, so the checks that need a watching
    // monitor come before it.
    EXPECT_EQ(state_of(early), "shut-down");
    std::string told = dir + "/after.out";
    pid_t after = tool_async({"run", "--name", "AFTER.QVXNODE", "--", "sleep", "600"}, told);
    ASSERT_TRUE(poll_until([&] { return state_of(after) == "shut-down"; }, deadline_ms));
    EXPECT_NE(contents(told).find("is registered (monitor handle " +
                                  std::to_string(row_of(after)["handle"].n) +
                                  ") but not watched: the monitor's watching was shut down"),
              std::string::npos)
        << contents(told);
}

TEST_F(qvxnode_views, past_2016_processes_registrations_are_handed_out_but_not_watched) {
    // 32 ACBs of 63: one process more than the table holds, adopted at the start.
    std::vector<pid_t> waiters = spawn_waiters(2017);
    ASSERT_EQ(waiters.size(), 2017u);
    for (size_t i = 0; i < waiters.size(); ++i) {
        // The names run from W0000 to W2016, so each is different. The remainder by 10000 changes
        // none of them; it bounds the number to four digits, so the length of the name is fixed
        // and fits the buffer.
        char name[qvx_name_size];
        std::snprintf(name, sizeof name, "W%04u.QVXNODE", static_cast<unsigned>(i % 10000));
        ASSERT_EQ(client_enlist(name, waiters[i]), 0);
    }
    // All entries exist before the monitor starts, so one adoption has to deal with the full 2017.
    // The listing is then read once and without polling, which relies on the adoption being
    // finished when start_monitor returns.
    start_monitor();
    // Rows are kept by pid to look up the last waiter, and counted by state to check the split:
    // 2016 watched and 1 beyond the table make up the 2017 enlisted.
    std::map<pid_t, json_object> rows;
    std::map<std::string, int> states;
    for (json_object& row : ps()) {
        rows[static_cast<pid_t>(row["pid"].n)] = row;
        states[row["state"].s]++;
    }
    EXPECT_EQ(states["watched"], 2016);
    EXPECT_EQ(states["table-full"], 1);
    EXPECT_EQ(rows[waiters.back()]["state"].s, "table-full") << "the last one adopted";
    // A handle of -1 would mean that none was given. The process beyond the table has a real one,
    // so a handle alone does not prove that a process is watched.
    EXPECT_NE(rows[waiters.back()]["handle"].n, -1) << "handed out all the same";

    // A registration through the command block when the table is full: run says so.
    std::string told = dir + "/full.out";
    pid_t full = tool_async({"run", "--name", "FULL.QVXNODE", "--", "sleep", "600"}, told);
    ASSERT_TRUE(poll_until([&] { return state_of(full) == "table-full"; }, deadline_ms))
        << "state " << state_of(full) << "; run said: " << contents(told);
    // The message goes to the output file of run and may come after the state shows in the
    // listing, so it is polled for separately.
    EXPECT_TRUE(poll_until(
        [&] {
            return contents(told).find("but not watched: the monitor's table is full") !=
                   std::string::npos;
        },
        deadline_ms))
        << contents(told);
    int exit_status = -1;
    json_object s = status(&exit_status);
    EXPECT_EQ(exit_status, 0) << "the monitor serves and watches the others";
    EXPECT_EQ(s["acbs"].n, 32);
    EXPECT_EQ(s["watched"].n, 2016);
    // The two are the waiter that was adopted last and FULL, which registered later. The count of
    // watched processes stays at 2016 through both.
    EXPECT_EQ(s["unwatched"].n, 2);

    // client_attach tells its caller the same: registered, with a handle, but not watched.
    pid_t attacher = fork_client([] {
        // Both results start with the value that would fail the check below, no handle and not
        // unwatched, so a client_attach that leaves them alone cannot pass.
        uint32_t handle = qvx_no_monitor_handle;
        bool unwatched = false;
        int32_t rc =
            client_attach("SIGN.QVXNODE", static_cast<int32_t>(getpid()), &handle, &unwatched);
        bool says = std::strstr(client_why(), "is registered (monitor handle ") != nullptr &&
                    std::strstr(client_why(), "but not watched") != nullptr;
        // The child can pass on only one number. 1 means that every condition held; otherwise -1 -
        // rc carries the return code, so rc 0 with a wrong handle or message reports -1, and rc 5
        // reports -6.
        return rc == 0 && handle != qvx_no_monitor_handle && unwatched && says ? 1 : -1 - rc;
    });
    EXPECT_EQ(read_report(attacher), 1) << "registered, and told that nothing watches it";
}

TEST_F(qvxnode_views, status_exits_0_only_while_a_monitor_serves_and_watches) {
    // Every key that status --help documents is there, and no other.
    const std::vector<std::string> keys = {"node",
                                           "monitor",
                                           "pid",
                                           "keeper",
                                           "ended_pid",
                                           "ended",
                                           "ended_value",
                                           "processes",
                                           "sdl",
                                           "queued",
                                           "serving",
                                           "shut_down",
                                           "shut_down_at",
                                           "started_at",
                                           "uptime_s",
                                           "starts",
                                           "damage",
                                           "keeper_end",
                                           "acbs",
                                           "watched",
                                           "unwatched",
                                           "waiting",
                                           "ended_entries",
                                           "registrations",
                                           "refused",
                                           "cleanups",
                                           "failed_cleanups",
                                           "journal_bytes",
                                           "log_bytes",
                                           "write_failures",
                                           "last_write_failure",
                                           "last_write_failure_file",
                                           "journal",
                                           "log",
                                           "nib_holder",
                                           "nib_held_s"};
    // The help text wraps its lines, so a key may stand at the start or end of one. With line
    // breaks turned into spaces, the pattern below needs to allow only for spaces, commas and
    // parentheses around a key.
    std::string help = tool({"status", "--help"}).out;
    std::replace(help.begin(), help.end(), '\n', ' ');
    int exit_status = -1;
    json_object none = status(&exit_status);
    EXPECT_EQ(exit_status, 3);
    // The equal size together with the presence of each key in the loop shows that there is no
    // further key: an added one fails here even though the loop would not notice it.
    EXPECT_EQ(none.size(), keys.size());
    for (const std::string& key : keys) {
        EXPECT_EQ(none.count(key), 1u) << key;
        // The characters required on both sides keep one key from being found inside another:
        // ended is not matched by ended_pid, since an underscore is not among them. The keys hold
        // only letters and underscores, so they need no escaping in the pattern.
        EXPECT_TRUE(std::regex_search(help, std::regex("[ (]" + key + "[ ,)]"))) << key;
    }
    EXPECT_FALSE(none["serving"].b);
    // -1 says that there is no uptime, which a monitor started within the last second, with an
    // uptime of 0, must not be confused with.
    EXPECT_EQ(none["uptime_s"].n, -1);

    pid_t monitor = start_monitor();
    pid_t client = run_client("CLIENT.QVXNODE");
    // run_client returns before the registration is done, so the counts below are compared only
    // once the monitor reports the client as watched.
    ASSERT_TRUE(poll_until([&] { return status()["watched"].n == 1; }, deadline_ms));
    json_object serving = status(&exit_status);
    EXPECT_EQ(exit_status, 0);
    EXPECT_TRUE(serving["serving"].b);
    EXPECT_EQ(serving["pid"].n, monitor);
    EXPECT_EQ(serving["starts"].n, 1);
    EXPECT_EQ(serving["acbs"].n, 1);
    EXPECT_GE(serving["uptime_s"].n, 0);
    EXPECT_EQ(serving["started_at"].kind, json_value::text);
    tool_result text = tool({"status"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("watching    1 process in 1 of 32 ACBs\n"), std::string::npos)
        << text.out;

    // The client has to end, and be cleaned up, before command 3 is given. After it the monitor
    // watches nothing, and the count of cleanups would not reach 1.
    end_process(client);
    ASSERT_TRUE(poll_until([&] { return status()["cleanups"].n == 1; }, deadline_ms));
    ASSERT_EQ(tool({"cmd", "3", "0", "--force"}).status, 0);
    json_object shut = status(&exit_status);
    EXPECT_EQ(exit_status, 3);
    // The key monitor and the key serving answer different questions. The first tells whether the
    // monitor process attends to the command block, the second whether it also watches; the exit
    // status follows the second, hence 3 here.
    EXPECT_EQ(shut["monitor"].s, "serving") << "it serves the command block still";
    EXPECT_TRUE(shut["shut_down"].b);
    EXPECT_FALSE(shut["serving"].b);
    EXPECT_EQ(shut["shut_down_at"].kind, json_value::text);
    text = tool({"status"});
    EXPECT_EQ(text.status, 3);
    EXPECT_NE(text.out.find("SHUT DOWN by command 3"), std::string::npos) << text.out;

    stop_monitor();
    json_object stopped = status(&exit_status);
    EXPECT_EQ(exit_status, 3);
    EXPECT_EQ(stopped["monitor"].s, "none");
    // The monitor was stopped in the ordinary way, so its end is reported as an exit. The shutdown
    // by command 3 belonged to that monitor, and shut_down is false again once it is gone.
    EXPECT_EQ(stopped["ended"].s, "exit");
    EXPECT_FALSE(stopped["shut_down"].b);
}

TEST_F(qvxnode_views, status_words_quiet_a_paused_monitor_and_several_nodes) {
    pid_t monitor = start_monitor();
    run_client("COUNTED.QVXNODE");
    // A registration of a pid that no process has: the monitor cannot open it and refuses.
    EXPECT_EQ(tool({"cmd", "1", "999999999"}).status, 1);
    // The number of refusals is read from the node's status, apart from the exit status of cmd, so
    // the refusal has to be counted by the monitor as well as reported to the caller.
    ASSERT_TRUE(poll_until([&] { return status()["refused"].n == 1; }, deadline_ms));
    tool_result text = tool({"status"});
    EXPECT_NE(text.out.find("so far      1 registration accepted, 1 refused; 0 cleanups, 0 "
                            "failed\n"),
              std::string::npos)
        << text.out;
    // With -q the exit status is the whole answer. Both output streams are joined, so a line on
    // either of them fails the check.
    tool_result quiet = tool({"status", "-q"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");

    // A monitor held still watches nothing: paused, exit 3, with and without words.
    hold(monitor);
    int exit_status = -1;
    // The process still exists, so finding its pid alive is not enough to call it serving. The
    // state T in the text below is what Linux shows for a process stopped by a signal.
    EXPECT_EQ(status(&exit_status)["monitor"].s, "paused");
    EXPECT_EQ(exit_status, 3);
    text = tool({"status"});
    EXPECT_EQ(text.status, 3);
    EXPECT_NE(text.out.find("monitor     paused, pid " + std::to_string(monitor)),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("is stopped (state T)"), std::string::npos) << text.out;
    quiet = tool({"status", "--quiet"});
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.out, "");
    // The monitor has to run again before the checks with several nodes, which count on this node
    // as the one that serves.
    let_go(monitor);
    EXPECT_EQ(tool({"status", "-q"}).status, 0);

    // Several nodes, each in turn, as systemctl status of several units: 3 when one does not
    // serve, 1 when one cannot be read.
    std::string other = dir + "/other";
    ASSERT_EQ(tool_on(other, {"init"}).status, 0);
    // tool() names this test's node first.
    tool_result both = tool({"status", "-D", other});
    EXPECT_EQ(both.status, 3) << both.err;
    // The first block has no blank line before it and the second has one, so the two patterns
    // differ. Comparing the positions then shows that the nodes come out in the order in which
    // they were named.
    size_t first = both.out.find("node        " + node_dir + "\n");
    size_t second = both.out.find("\n\nnode        " + other + "\n");
    EXPECT_NE(first, std::string::npos) << both.out;
    EXPECT_NE(second, std::string::npos) << both.out;
    EXPECT_LT(first, second);
    tool_result as_json = tool({"status", "--json", "-D", other});
    std::vector<json_object> objects = json_lines(as_json.out);
    ASSERT_EQ(objects.size(), 2u) << as_json.out;
    EXPECT_EQ(objects[0]["monitor"].s, "serving");
    EXPECT_EQ(objects[1]["monitor"].s, "none");
    // This names the same node twice, since tool() has already put it first. It serves both times,
    // so the combined status is 0.
    EXPECT_EQ(tool({"status", "-q", "-D", node_dir}).status, 0);
    // Three nodes with three results: one serves, one has no monitor, which alone would give 3,
    // and one does not exist, which gives 1. The failure to read outweighs the 3, and its message
    // is printed in spite of -q.
    tool_result missing = tool({"status", "-q", "-D", other, "-D", dir + "/none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no node in"), std::string::npos) << missing.err;
}

TEST_F(qvxnode_views, ps_lists_a_raw_registration_and_start_times_as_precise_as_known) {
    start_monitor();
    pid_t client = run_client("LISTED.QVXNODE");
    pid_t plain = spawn_sleeper();
    // Command 1 registers the bare pid with the monitor and makes no entry in the node. The
    // listing has to take such a process from what the monitor watches, and so has no name to show
    // for it.
    ASSERT_EQ(tool({"cmd", "1", std::to_string(plain)}).status, 0);
    json_object raw = row_of(plain);
    ASSERT_FALSE(raw.empty()) << "a registration without an entry is listed";
    EXPECT_EQ(raw["state"].s, "watched");
    // The name is null and not an empty text, which tells a missing name from an empty one; the
    // key entry says the same outright.
    EXPECT_EQ(raw["name"].kind, json_value::null);
    EXPECT_FALSE(raw["entry"].b);
    EXPECT_GE(raw["handle"].n, 0);
    tool_result text = tool({"ps"});
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n +" + std::to_string(plain) +
                                                       " .* watched .* \\(no entry: cmd 1\\) ")))
        << text.out;
    // Linux counts a start in clock ticks, 100 a second: two digits of the second.
    EXPECT_TRUE(
        std::regex_match(row_of(client)["started"].s, std::regex("[0-9-]+T[0-9:]+\\.[0-9]{2}Z")))
        << row_of(client)["started"].s;
    // The outputs of two separate runs are compared in full. This holds only because no process
    // starts or ends between them.
    EXPECT_EQ(tool({"ps", "-o", "json"}).out, tool({"ps", "--json"}).out);
}

TEST_F(qvxnode_views, enlist_takes_only_a_client_of_the_node_unless_forced) {
    pid_t plain = spawn_sleeper();
    tool_result refused = tool({"enlist", std::to_string(plain)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is no client of this node"), std::string::npos) << refused.err;
    EXPECT_TRUE(row_of(plain).empty());
    // Pid 1 belongs to a running process too, so what refuses it is not that the pid is unknown.
    EXPECT_EQ(tool({"enlist", "1"}).status, 1);
    ASSERT_EQ(tool({"enlist", std::to_string(plain), "--force"}).status, 0);
    // No monitor runs in this test. Enlisting only writes the entry, which is why it waits, and
    // the same goes for CHILD below.
    EXPECT_EQ(row_of(plain)["state"].s, "waiting");
    // A child of this test that attached the node: a client.
    pid_t child = fork_client([] { return node_attach(false) != nullptr ? 0 : 1; });
    // The report comes after node_attach has returned in the child, so reading it first makes sure
    // that the child has the node mapped when enlist looks at it.
    ASSERT_EQ(read_report(child), 0);
    tool_result taken = tool({"enlist", std::to_string(child), "--name", "CHILD.QVXNODE"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(row_of(child)["name"].s, "CHILD.QVXNODE");
}

TEST_F(qvxnode_views, destroy_warns_of_the_entries_of_running_clients) {
    start_monitor();
    pid_t client = run_client("LEFT.QVXNODE");
    // run registers its command in the background of this test: watched before the stop.
    ASSERT_TRUE(poll_until([&] { return state_of(client) == "watched"; }, deadline_ms));
    stop_monitor();
    // Stopping the monitor takes no entry away from a client that still runs. Without this check
    // the warning below could be missing for the simple reason that nothing was left to warn of.
    ASSERT_FALSE(row_of(client).empty());
    tool_result r = tool({"destroy"});
    // Entries of running clients do not hold destroy back; it removes the node, succeeds, and
    // names their pids on standard error.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: 1 entry of running clients (pid " + std::to_string(client) +
                         ") removed with the node"),
              std::string::npos)
        << r.err;
}

TEST_F(qvxnode_views, after_a_monitor_dies_entries_wait_until_the_next_one_adopts_them) {
    pid_t monitor = start_monitor();
    pid_t client = run_client("STAYS.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return state_of(client) == "watched"; }, deadline_ms));
    // SIGKILL cannot be caught, so the monitor gets no chance to release its handles or note its
    // end. What status and ps show next has to be worked out from the fact that its process is
    // gone.
    ASSERT_EQ(kill(monitor, SIGKILL), 0);
    ASSERT_TRUE(poll_until([&] { return status()["monitor"].s == "none"; }, deadline_ms));
    EXPECT_EQ(state_of(client), "waiting") << "its handle was the dead monitor's";
    int exit_status = -1;
    EXPECT_EQ(status(&exit_status)["acbs"].n, 0);
    EXPECT_EQ(exit_status, 3);

    start_monitor();
    // Read without polling: the adoption is expected to be over once start_monitor returns. The
    // client itself did nothing and was not restarted.
    EXPECT_EQ(state_of(client), "watched") << "adopted by the new monitor";
    json_object s = status(&exit_status);
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(s["starts"].n, 2);
    EXPECT_EQ(s["acbs"].n, 1);
    EXPECT_EQ(s["watched"].n, 1);
    end_process(client);
    // That the state reads watched is one thing; ending the client proves that the new monitor
    // really notices the end of a process that registered with the one before.
    ASSERT_TRUE(poll_until([&] { return status()["cleanups"].n == 1; }, deadline_ms));
    EXPECT_EQ(status()["watched"].n, 0);
}

TEST_F(qvxnode_views, cmd_prints_the_answer_with_its_meaning_and_exits_1_when_refused) {
    pid_t monitor = start_monitor();
    pid_t plain = spawn_sleeper();
    tool_result registered = tool({"cmd", "1", std::to_string(plain)});
    EXPECT_EQ(registered.status, 0) << registered.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(registered.out, m,
                                 std::regex("(-?[0-9]+) registered: pid " + std::to_string(plain) +
                                            " is watched under monitor handle (-?[0-9]+)\n")))
        << registered.out;
    // The number in front is the raw answer left in the command block and the second one is the
    // same handle put into words, so the two have to be equal.
    EXPECT_EQ(m[1], m[2]);
    std::string handle = m[1];
    struct answer {
        std::vector<std::string> words;
        int status;
        std::string out;
    };
    // The cases run in this order against one monitor, and the first two depend on it: the handle
    // is closed by the first and is therefore unknown to the second, which gets the same number
    // back with status 1. Handle -1 is answered with success, as there is nothing to close. The
    // monitor refuses its own pid, and that answer carries no logged message.
    const answer answers[] = {
        {{"cmd", "2", handle},
         0,
         handle + " deregistered: the monitor closed monitor handle " + handle},
        {{"cmd", "2", handle},
         1,
         handle + " not deregistered: the monitor holds no monitor handle " + handle +
             " (the monitor logged: 603 an operating-system call failed: CLOSEHANDLE_MSG, 6)"},
        {{"cmd", "2", "-1"}, 0, "-1 nothing to deregister: -1 is no monitor handle"},
        {{"cmd", "1", "999999999"},
         1,
         "-1 refused: the monitor does not watch pid 999999999 (the monitor logged: 603 an "
         "operating-system call failed: OpenProcess, 87)"},
        {{"cmd", "1", std::to_string(monitor)},
         1,
         "-1 refused: the monitor does not watch pid " + std::to_string(monitor)},
        {{"cmd", "7", "5"},
         1,
         "5 not a command: the argument is left as it was (the monitor logged: 36 no command "
         "code of the command block: 7)"},
    };
    for (const answer& a : answers) {
        tool_result r = tool(a.words);
        EXPECT_EQ(r.status, a.status) << a.words[1] << " " << a.words[2] << ": " << r.err;
        EXPECT_EQ(r.out, a.out + "\n");
    }
    // The JSON form splits the printed line into its parts: the command's code, the argument as it
    // was left, the meaning, and the logged message without the words around it.
    tool_result json = tool({"cmd", "7", "5", "--json"});
    EXPECT_EQ(json.status, 1);
    json_object o = json_lines(json.out).at(0);
    EXPECT_EQ(o["code"].n, 7);
    EXPECT_EQ(o["answer"].n, 5);
    EXPECT_EQ(o["meaning"].s, "refused");
    EXPECT_EQ(o["logged"].s, "36 no command code of the command block: 7");
}

// One sample line of the text exposition format: name, labels, value.
struct sample {
    // The labels are kept without the node label, in braces, or as an empty string when there are
    // no others. Name and labels joined are the key under which a value is looked up below.
    std::string name, labels;
    double value;
};

TEST_F(qvxnode_views, metrics_parse_back_in_the_text_exposition_format) {
    start_monitor();
    pid_t client = run_client("METRIC.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return status()["watched"].n == 1; }, deadline_ms));
    end_process(client);
    // One client registered, ended and cleaned up gives the counters known values. Both polls are
    // needed: ending the client before it was watched would leave no cleanup to count.
    ASSERT_TRUE(poll_until([&] { return status()["cleanups"].n == 1; }, deadline_ms));
    tool_result r = tool({"metrics"});
    ASSERT_EQ(r.status, 0) << r.err;

    // Maps each metric family to its type. It is filled while the lines are parsed, then used to
    // match samples to families and, at the end, to compare the written file with this output.
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::vector<sample> samples;
    std::istringstream lines(r.out);
    const std::regex help_line("# HELP ([a-z0-9_]+) [^\n]+");
    const std::regex type_line("# TYPE ([a-z0-9_]+) (counter|gauge|histogram)");
    // Every sample names its node first (the directory's name without init --name).
    const std::regex sample_line(R"(([a-z0-9_]+)\{node="node"(,[a-z]+="[^"]*")?\} (\S+))");
    // Each line has to be of one of the three kinds; any other, a blank one included, is reported
    // as a failure. The sets also catch a family that is announced twice, since insert and emplace
    // tell whether the name was new.
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help_line)) {
            EXPECT_TRUE(helped.insert(m[1]).second) << "HELP twice: " << line;
        } else if (std::regex_match(line, m, type_line)) {
            EXPECT_EQ(helped.count(m[1]), 1u) << "TYPE before its HELP: " << line;
            EXPECT_TRUE(types.emplace(m[1], m[2]).second) << line;
        } else if (std::regex_match(line, m, sample_line)) {
            std::string text = m[3];
            char* end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            // strtod stops at the first character that it cannot use, so an end pointer at the
            // terminator means that the whole field was a number.
            EXPECT_EQ(*end, '\0') << line;
            std::string label = m[2];
            // The captured label still has the comma that parted it from the node label. Dropping
            // that first character turns ,state="watched" into {state="watched"}.
            samples.push_back({m[1], label.empty() ? "" : "{" + label.substr(1) + "}", v});
        } else {
            ADD_FAILURE() << "not a line of the format: " << line;
        }
    }
    std::map<std::string, double> value;
    std::vector<double> buckets;
    for (const sample& s : samples) {
        // A histogram is announced under one name but gives samples under three. The name
        // qvx_cleanup_latency_seconds_bucket is cut back to qvx_cleanup_latency_seconds to find
        // its type.
        std::string family = s.name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            size_t at = family.rfind(suffix);
            // The position plus the suffix length has to reach the end of the name, so a suffix in
            // the middle does not count. The name is cut only when what remains is a known
            // histogram; an ordinary metric that happens to end in _count keeps its full name.
            if (at != std::string::npos && at + std::strlen(suffix) == family.size() &&
                types.count(family.substr(0, at)) != 0 &&
                types[family.substr(0, at)] == "histogram") {
                family = family.substr(0, at);
            }
        }
        EXPECT_EQ(types.count(family), 1u) << "a sample of no family: " << s.name;
        if (types[family] == "counter") {
            EXPECT_EQ(s.name.substr(s.name.size() - 6), "_total") << s.name;
        }
        // The buckets are collected in the order in which they were printed. The map below sorts
        // its keys as text, which is not the numeric order of the bounds, so it could not serve
        // for the cumulative check.
        if (s.name == "qvx_cleanup_latency_seconds_bucket") {
            buckets.push_back(s.value);
        }
        value[s.name + s.labels] = s.value;
    }
    EXPECT_EQ(value["qvx_registrations_total"], 1);
    EXPECT_EQ(value["qvx_cleanups_total"], 1);
    EXPECT_EQ(value["qvx_cleanups_failed_total"], 0);
    EXPECT_EQ(value["qvx_monitor_up"], 1);
    EXPECT_EQ(value["qvx_monitor_starts_total"], 1);
    EXPECT_EQ(value["qvx_monitor_restarts_total"], 0);
    std::string version = tool({"version"}).out; // "qvxnode 0.1.0\n"
    // The prefix with its space is 8 characters and the line break 1, so 9 are taken off the
    // length: of the 14 characters in the example, 5 remain, which is 0.1.0.
    version = version.substr(8, version.size() - 9);
    EXPECT_EQ(value["qvx_build_info{version=\"" + version + "\"}"], 1) << version;
    // The start time is in seconds since the epoch and has to lie within the last ten minutes. One
    // second of leeway ahead allows for std::time cutting off the fraction.
    double started = value["qvx_monitor_start_time_seconds"];
    EXPECT_GT(started, static_cast<double>(std::time(nullptr) - 600));
    EXPECT_LE(started, static_cast<double>(std::time(nullptr) + 1));
    // Absence is tested with count because indexing the map would add the name with the value 0
    // and so could not tell a missing sample from a zero one.
    EXPECT_EQ(value.count("qvx_monitor_uptime_seconds"), 0u) << "a start time in its place";
    EXPECT_EQ(value["qvx_watch_places"], 2016);
    // The ACB stays in use after its only process has been cleaned up, while the number of
    // processes watched goes back to 0.
    EXPECT_EQ(value["qvx_acbs_in_use"], 1);
    EXPECT_EQ(value["qvx_processes_watched"], 0);
    EXPECT_EQ(value["qvx_entries{state=\"watched\"}"], 0);
    ASSERT_FALSE(buckets.empty());
    // Each bucket of this format also holds the observations of the smaller ones, so the values
    // may not fall from one to the next. The last, +Inf, holds them all and therefore equals the
    // count of 1.
    for (size_t i = 1; i < buckets.size(); ++i) {
        EXPECT_GE(buckets[i], buckets[i - 1]) << "buckets count cumulatively";
    }
    EXPECT_EQ(value["qvx_cleanup_latency_seconds_bucket{le=\"+Inf\"}"], 1);
    EXPECT_EQ(value["qvx_cleanup_latency_seconds_count"], 1);
    double last = value["qvx_cleanup_latency_last_seconds"];
    EXPECT_GT(last, 0);
    EXPECT_LT(last, 10);
    EXPECT_EQ(value["qvx_cleanup_latency_p99_seconds"], last) << "one cleanup: its own p99";

    // --write: the same families, put in place by rename, readable by the collector.
    std::string target = dir + "/qvx.prom";
    // The target exists beforehand so that its inode can be compared. The old file is still there
    // while its replacement is made, so the two cannot share an inode number; an equal number
    // would mean that the old file was overwritten.
    std::ofstream(target) << "old\n";
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    tool_result written = tool({"metrics", "--write", target});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    struct stat after;
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, not written in place";
    // Owner may write, everybody may read: a collector that runs as another user needs this,
    // whatever mode a temporary file starts with.
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    std::string file = contents(target);
    // Only the TYPE lines are compared with the first run. Values may differ between two runs, but
    // the families and their types may not.
    for (const auto& [family, type] : types) {
        EXPECT_NE(file.find("# TYPE " + family + " " + type + "\n"), std::string::npos) << family;
    }
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        left.push_back(e.path().filename());
    }
    EXPECT_EQ(std::count_if(
                  left.begin(), left.end(),
                  [](const std::string& n) { return n.find("qvx.prom.") != std::string::npos; }),
              0)
        << "no file of the write left beside it";
    tool_result nowhere = tool({"metrics", "--write", dir + "/missing/qvx.prom"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("cannot write beside"), std::string::npos) << nowhere.err;

    // "-" is standard output; a name the textfile collector would not read is refused.
    tool_result to_stdout = tool({"metrics", "--write", "-"});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_NE(to_stdout.out.find("# TYPE qvx_monitor_up gauge\n"), std::string::npos);
    // The name would be taken relative to the working directory, so that is where a file made by
    // mistake would appear.
    EXPECT_FALSE(fs::exists("-"));
    // Three ways to miss: another ending, .prom not at the end, and .prom with no name before it.
    // Each is refused before a file is made, so nothing with that name may exist afterwards.
    for (const std::string& unread : {dir + "/qvx.txt", dir + "/qvx.prom.1", dir + "/.prom"}) {
        tool_result refused = tool({"metrics", "--write", unread});
        EXPECT_EQ(refused.status, 2) << unread;
        EXPECT_NE(refused.err.find(".prom"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(unread)) << unread;
    }
}

TEST_F(qvxnode_views, the_name_given_at_init_labels_every_sample) {
    // The directory is called something other than the name given to init, so a label taken from
    // the directory would be noticed.
    std::string named = dir + "/other-dir";
    ASSERT_EQ(tool_on(named, {"init", "--name", "edge-7.site_b"}).status, 0);
    tool_result r = tool_on(named, {"metrics"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    int samples = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line[0] != '#') {
            ++samples;
            // The first brace of a sample line has to be the one that opens the node label. If
            // both searches give the same position, the label is there and comes before any other.
            EXPECT_EQ(line.find("{node=\"edge-7.site_b\""), line.find('{')) << line;
        }
    }
    // Without a lower bound the loop would pass on an output that has no samples at all.
    EXPECT_GT(samples, 20);
    // As a unit's init before every start: the same name is no failure, another one is.
    EXPECT_EQ(tool_on(named, {"init", "--name", "edge-7.site_b"}).status, 0);
    // The message has to name the name that the node already has, so that the operator sees what
    // is in the way.
    tool_result renamed = tool_on(named, {"init", "--name", "edge-8"});
    EXPECT_EQ(renamed.status, 1);
    EXPECT_NE(renamed.err.find("with the name edge-7.site_b"), std::string::npos) << renamed.err;
    // The refused names are an empty one, one with a space, one with a quote, one with a slash and
    // one of 64 characters. They count as wrong use, status 2, whereas a valid name that differs
    // from the node's own gives 1.
    for (const std::string& bad : {std::string(), std::string("two words"), std::string("a\"b"),
                                   std::string("x/y"), std::string(64, 'n')}) {
        EXPECT_EQ(tool_on(dir + "/refused", {"init", "--name", bad}).status, 2) << bad;
    }
    EXPECT_FALSE(fs::exists(dir + "/refused")) << "refused before anything is made";
}

TEST_F(qvxnode_views, top_shows_the_acbs_and_times_the_deaths_it_sees) {
    start_monitor();
    pid_t first = run_client("FIRST.QVXNODE");
    pid_t second = run_client("SECOND.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return status()["watched"].n == 2; }, deadline_ms));
    tool_result once = tool({"top", "--once"});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_NE(once.out.find("ACBs      1 of 32 in use, 2 processes"), std::string::npos)
        << once.out;
    // Both processes share the first ACB, so its place shows 2 and the other seven in the row show
    // a dot. The row 24-31 is checked as well to see that unused ACBs are drawn up to the last of
    // the 32.
    EXPECT_NE(once.out.find("\n   0-7      2   .   .   .   .   .   .   .\n"), std::string::npos)
        << once.out;
    EXPECT_NE(once.out.find("\n  24-31     .   .   .   .   .   .   .   .\n"), std::string::npos)
        << once.out;
    EXPECT_NE(once.out.find("rates     0.0 registrations/s"), std::string::npos) << once.out;
    // -n frames a -d apart, then top ends; the header in local time with its offset.
    setenv("TZ", "XST-1", 1);
    // The tool inherits the time zone from this process, which is why it is set around the call
    // and removed afterwards. The sign in such a zone string counts westward, so XST-1 lies one
    // hour east of UTC and the header ends in +01:00.
    tool_result two = tool({"top", "-n", "2", "-d", "0.2", "-b"});
    unsetenv("TZ");
    EXPECT_EQ(two.status, 0) << two.err;
    std::regex header("qvxnode top  [^ ]+  [0-9-]+T[0-9:]+\\+01:00\n");
    // Every frame begins with the header, so the number of matches is the number of frames.
    EXPECT_EQ(std::distance(std::sregex_iterator(two.out.begin(), two.out.end(), header),
                            std::sregex_iterator()),
              2)
        << two.out;
    EXPECT_EQ(tool({"top", "-d", "0"}).status, 2);

    // top has to have drawn a frame before the client ends, or it would not see the death happen.
    // The poll for the heading of the deaths makes sure of that.
    std::string frames = dir + "/top.out";
    pid_t top = tool_async({"top"}, frames);
    ASSERT_TRUE(poll_until(
        [&] { return contents(frames).find("last deaths") != std::string::npos; }, deadline_ms));
    end_process(first);
    // A frame after the death: its row with what top measured itself (it saw the end, and the
    // cleanup that followed it) beside what the node measured.
    const std::regex seen(
        "pid +" + std::to_string(first) +
        "  FIRST.QVXNODE +([0-9.]+ (us|ms|s)|cleaned first) +[0-9.]+ (us|ms|s)\n");
    // The first of the two times is top's own. It may read cleaned first, as the cleanup can be
    // over before top gets to see the process end; the second comes from the node and has to be a
    // time in either case.
    EXPECT_TRUE(poll_until([&] { return std::regex_search(contents(frames), seen); }, deadline_ms))
        << contents(frames);
    ASSERT_EQ(kill(top, SIGINT), 0);
    EXPECT_EQ(wait_child(top, 5000), 0) << "an interrupted top ends at once, with status 0";
    (void)second;
}

// The journal's and the error log's lines as the node writes them (node/records.h).
std::string journal_line(const std::string& time, int pid, const std::string& event,
                         const std::string& fields) {
    // The fields bring their own tabs in front, a name and a value in turn. A value begins with a
    // letter for its kind: s before a text and n before a number, so \tfor\tn300 is shown as
    // for=300 and \tname\tsA.QVXNODE as a quoted name.
    return "J\t" + time + "\t" + std::to_string(pid) + "\t" + event + fields + "\n";
}

// Writes whole seconds in the form of the records, with the fraction fixed at zero: 0 becomes
// 1970-01-01T00:00:00.000000Z. gmtime_r keeps the result independent of the time zone that a test
// sets.
std::string utc(time_t seconds) {
    tm t{};
    gmtime_r(&seconds, &t);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &t);
    return text;
}

TEST_F(qvxnode_views, journal_log_and_events_filter_cut_and_merge_by_time) {
    const std::string day = "2026-01-01T";
    // Opening the files this way replaces what the node wrote itself, so the listings hold exactly
    // the records given here. The older file has the earliest record and has to be read before the
    // current one.
    std::ofstream(path("journal.1"))
        << journal_line(day + "09:00:00.000000Z", 100, "CREATED", "\tnode\ts/x");
    // One record lies an hour before the run so that relative times such as 2h and 30 min ago have
    // something to include and to leave out; the others have fixed times.
    time_t now = std::time(nullptr);
    // The line that is no record has to be skipped without ending the listing, as there are
    // records after it. The CLEANUP of A comes 100 microseconds after its DELSDL, close enough to
    // fall into the same printed second and still be told apart by a limit.
    std::ofstream(path("journal"))
        << journal_line(day + "10:00:00.000000Z", 100, "STARTED", "\tmonitor\tn200\tkeeper\tn100")
        << journal_line(day + "10:10:00.000000Z", 200, "DELSDL", "\tname\tsA.QVXNODE")
        << journal_line(day + "10:10:00.000100Z", 200, "CLEANUP",
                        "\tfor\tn300\tname\tsA.QVXNODE\trc\tn0")
        << "not a record\n"
        << journal_line(day + "10:59:30.000000Z", 400, "DELSDL", "\tname\tsB.QVXNODE")
        << journal_line(day + "11:00:00.000000Z", 400, "CLEANUP",
                        "\tfor\tn500\tname\tsB.QVXNODE\trc\tn0")
        << journal_line(utc(now - 3600), 600, "DELSDL", "\tname\tsRECENT.QVXNODE");
    std::ofstream(path("errorlog"))
        << "L\t" + day +
               "10:05:00.000000Z\t200\t0\t36\tE\t7\tQVXHLM01.QVXNODE\tQVXHLM01.QVXNODE"
               "\tQVXHLM01.QVXNODE\n"
        << "L\t" + day + "10:30:00.000000Z\t200\t1\t603\tE\t87\tN\tN\tM\t87\tOpenProcess\n";

    // Each case: the words, and the times (hh:mm:ss, with the source for events) printed.
    const std::string recent = utc(now - 3600).substr(11, 8);
    struct view_case {
        std::vector<std::string> words;
        std::vector<std::string> times;
    };
    // Both limits are inclusive and compared to the microsecond. The seconds 1767262199.5 and
    // 1767265200 are 10:09:59.5 and 11:00:00 on that day in UTC, so the record at 11:00:00 is in.
    // With --until 10:10:00Z the DELSDL of A is shown but not its CLEANUP 100 microseconds later.
    // A zone in the text is applied first: 11:00+01:00 means 10:00 UTC.
    const view_case cases[] = {
        {{"journal"},
         {"09:00:00", "10:00:00", "10:10:00", "10:10:00", "10:59:30", "11:00:00", recent}},
        {{"journal", "-n", "2"}, {"11:00:00", recent}},
        {{"journal", "-r", "-n", "3"}, {recent, "11:00:00", "10:59:30"}},
        {{"journal", "--since", "@1767262199.5", "--until", "@1767265200"},
         {"10:10:00", "10:10:00", "10:59:30", "11:00:00"}},
        {{"journal", "--since", "tomorrow"}, {}},
        {{"journal", "--since", "yesterday", "--until", "tomorrow"}, {recent}},
        {{"journal", "--lines=0"}, {}},
        {{"journal", "--since", "2026-01-01T10:10:00Z", "--until", "2026-01-01T10:59:00Z"},
         {"10:10:00", "10:10:00"}},
        {{"journal", "--until", "2026-01-01T10:10:00Z"}, {"09:00:00", "10:00:00", "10:10:00"}},
        {{"journal", "--since", "2026-01-01T11:00+01:00", "-n", "1", "--until",
          "2026-01-01"
          "T10:00:00.5Z"},
         {"10:00:00"}},
        {{"journal", "--since", "2h"}, {recent}},
        {{"journal", "--since", "30 min ago"}, {}},
        // --pid keeps the DELSDL of the selected process's CLEANUP, and several select all.
        {{"journal", "--pid", "300"}, {"10:10:00", "10:10:00"}},
        {{"journal", "--pid", "300", "--pid", "500"},
         {"10:10:00", "10:10:00", "10:59:30", "11:00:00"}},
        {{"journal", "--pid", "500", "-n", "1"}, {"11:00:00"}},
        {{"journal", "--pid", "200"}, {"10:00:00", "10:10:00", "10:10:00"}},
        {{"log", "-p", "err"}, {"10:05:00", "10:30:00"}},
        {{"log", "--priority=2"}, {}},
        {{"events", "-p", "err", "-r"}, {"10:30:00 log", "10:05:00 log"}},
        {{"log", "--pid", "200", "-n", "1"}, {"10:30:00"}},
        {{"events", "--until", "2026-01-02"},
         {"09:00:00 journal", "10:00:00 journal", "10:05:00 log", "10:10:00 journal",
          "10:10:00 journal", "10:30:00 log", "10:59:30 journal", "11:00:00 journal"}},
        {{"events", "-n", "3", "--since", "2026-01-01T10:00:00Z", "--until",
          "2026-01-01T11:00:00Z"},
         {"10:30:00 log", "10:59:30 journal", "11:00:00 journal"}},
    };
    // The filters work before the cut by -n: --pid 500 picks a DELSDL and its CLEANUP, and -n 1
    // leaves the later one. -r turns the order round after the cut, so it shows the same newest
    // records. --pid 200 finds the records written by that process and also the STARTED record
    // that names it as the monitor.
    for (const view_case& c : cases) {
        std::vector<std::string> words = c.words;
        words.push_back("--json");
        tool_result r = tool(words);
        std::string shown;
        for (const std::string& w : c.words) {
            shown += " " + w;
        }
        ASSERT_EQ(r.status, 0) << shown << ": " << r.err;
        std::vector<std::string> times;
        for (json_object& o : json_lines(r.out)) {
            // Takes hh:mm:ss out of the time: 8 characters from position 11, so
            // 2026-01-01T10:05:00.000000Z gives 10:05:00. The order of the list is part of the
            // check, which for events shows the two files merged by time.
            std::string t = o["time"].s.substr(11, 8);
            if (c.words[0] == "events") {
                t += " " + o["source"].s;
            }
            times.push_back(t);
        }
        EXPECT_EQ(times, c.times) << shown;
    }
    // A time of day alone is today's: the same as today's midnight.
    EXPECT_EQ(tool({"journal", "--since", "00:00", "--json"}).out,
              tool({"journal", "--since", "today", "--json"}).out);

    // People's listings in local time with its offset, or UTC with --utc; JSON in UTC. The log
    // in words, the same name three times shown once.
    setenv("TZ", "XST-1", 1); // one hour east of UTC, with no summer time
    // The record at 10:05 UTC is shown as 11:05+01:00. A name is left out when it repeats an
    // earlier one of the same record: N, N and M become N, M.
    tool_result words = tool({"log"});
    EXPECT_EQ(words.out,
              "2026-01-01T11:05:00.000000+01:00  pid 200  QVXHLM01.QVXNODE  E 36 no command code "
              "of the command block: 7\n"
              "2026-01-01T11:30:00.000000+01:00  pid 200  N, M  E 603 an operating-system call "
              "failed: OpenProcess, 87\n");
    EXPECT_EQ(tool({"log", "--utc", "-n", "1"}).out,
              "2026-01-01T10:30:00.000000Z  pid 200  N, M  E 603 an operating-system call failed: "
              "OpenProcess, 87\n");
    // TZ is still set here, and the JSON form has to give UTC all the same.
    EXPECT_EQ(json_lines(tool({"log", "-o", "json", "-n", "1"}).out).at(0)["time"].s,
              "2026-01-01T10:30:00.000000Z");
    // A time without a zone is local, or UTC with --utc.
    EXPECT_EQ(tool({"log", "--since", "2026-01-01 11:30", "--json"}).out,
              tool({"log", "--utc", "--since", "2026-01-01 10:30", "--json"}).out);
    // The comparison above would also hold for two empty outputs. One line shows that 11:30 was
    // really taken as local time, as no record is that late in UTC.
    EXPECT_EQ(json_lines(tool({"log", "--since", "2026-01-01 11:30", "--json"}).out).size(), 1u);
    tool_result merged = tool({"events", "-n", "2", "--until", "2026-01-01T10:30:00Z"});
    EXPECT_EQ(merged.out,
              "2026-01-01T11:10:00.000100+01:00  journal  pid 200  CLEANUP  for=300  "
              "name=\"A.QVXNODE\"  rc=0\n"
              "2026-01-01T11:30:00.000000+01:00  log      pid 200  N, M  E 603 an operating-system "
              "call failed: OpenProcess, 87\n");
    // A Windows path in a text shows as it is; JSON escapes its backslashes.
    std::ofstream(path("journal"), std::ios::app)
        << journal_line(utc(now - 60), 700, "REJECT", "\tcall\tsopen\twhy\tsC:\\\\node\\\\x \"y\"");
    // The journal file holds each backslash doubled, and reading the record undoes that. The
    // listing then puts a backslash before the inner quotes, because it shows the text in quotes
    // itself.
    tool_result rejected = tool({"journal", "-n", "1"});
    EXPECT_NE(rejected.out.find("REJECT  call=\"open\"  why=\"C:\\node\\x \\\"y\\\"\"\n"),
              std::string::npos)
        << rejected.out;
    EXPECT_EQ(json_lines(tool({"journal", "-n", "1", "--json"}).out).at(0)["why"].s,
              "C:\\node\\x \"y\"");
    unsetenv("TZ");

    // An unreadable file is a failure that names it, never an empty listing.
    fs::remove(path("errorlog"));
    // A directory in place of the file cannot be read by any user. Taking away the read permission
    // would not do, since it does not stop root.
    fs::create_directory(path("errorlog"));
    tool_result unreadable = tool({"log"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("cannot read " + path("errorlog") + ": Is a directory"),
              std::string::npos)
        << unreadable.err;
}

TEST_F(qvxnode_views, follow_prints_new_lines_as_they_come_across_a_rotation) {
    std::string out = dir + "/follow.out";
    pid_t follower = tool_async({"events", "-f", "-n", "1"}, out);
    // Bounded below the test's own time-out, so that a follower that prints nothing is reported.
    ASSERT_TRUE(
        poll_until([&] { return contents(out).find("CREATED") != std::string::npos; }, 5000))
        << contents(out);
    // Called in this test's own process, which thereby becomes a writer of the journal and keeps
    // its file open. The rotation below depends on that.
    ASSERT_EQ(QVX_DELSDL("FIRST.QVXNODE"), 0);
    EXPECT_TRUE(
        poll_until([&] { return contents(out).find("FIRST") != std::string::npos; }, deadline_ms));
    const char* n = node_monitor_resource;
    ASSERT_EQ(logerror(0, 36, qvx_severity_error, 9, n, n, n, 0), 0);
    EXPECT_TRUE(poll_until(
        [&] {
            // The error was logged by this process too, so the line carries the test's pid. The
            // resource name was passed three times and is shown once.
            return contents(out).find("log      pid " + std::to_string(getpid()) + "  " + n +
                                      "  E 36 no command code of the command block: 9") !=
                   std::string::npos;
        },
        deadline_ms))
        << contents(out);

    // A rotation as the node makes it: the journal becomes journal.1, a new one begins.
    fs::rename(path("journal"), path("journal.1"));
    ASSERT_EQ(QVX_DELSDL("SECOND.QVXNODE"), 0);
    EXPECT_TRUE(
        poll_until([&] { return contents(out).find("SECOND") != std::string::npos; }, deadline_ms))
        << contents(out);
    // SECOND went to the renamed file, and this process's writer then made the new one.
    ASSERT_EQ(QVX_DELSDL("THIRD.QVXNODE"), 0);
    EXPECT_TRUE(
        poll_until([&] { return contents(out).find("THIRD") != std::string::npos; }, deadline_ms))
        << contents(out);
    // A writer in another process that wrote just before it saw the rotation: its line lands
    // in the renamed file after the follower has gone on to the new one.
    std::string renamed = contents(path("journal.1"));
    // Cuts out the last line. The search for a line break starts at the last character but one,
    // which skips the break that ends the file: in a\nb\n it finds position 1 and the line starts
    // at 2. If there is just one line, nothing is found and adding 1 gives 0, the start of the
    // text.
    std::string late = renamed.substr(renamed.rfind('\n', renamed.size() - 2) + 1);
    ASSERT_NE(late.find("SECOND"), std::string::npos) << renamed;
    // The replacement has six letters like the original, and everything else in the record stays
    // valid. Its time is that of SECOND, so the follower has to print it although it is older than
    // THIRD.
    late.replace(late.find("SECOND"), 6, "LATEST");
    std::ofstream(path("journal.1"), std::ios::app) << late;
    EXPECT_TRUE(
        poll_until([&] { return contents(out).find("LATEST") != std::string::npos; }, 10000))
        << contents(out);
    std::string text = contents(out);
    // The six are CREATED, FIRST, the logged error, SECOND, THIRD and LATEST. A line read again
    // after the switch of files would raise the number.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << "each line once:\n" << text;
    ASSERT_EQ(kill(follower, SIGINT), 0);
    EXPECT_EQ(wait_child(follower, 5000), 0);
}

TEST_F(qvxnode_views, journal_follow_says_when_the_node_goes_away_and_comes_back) {
    std::string out = dir + "/follow.out";
    pid_t follower = tool_async({"journal", "-f"}, out);
    ASSERT_TRUE(
        poll_until([&] { return contents(out).find("CREATED") != std::string::npos; }, 5000))
        << contents(out);
    // No monitor runs here, so destroy is not refused; a follower does not hold it back.
    ASSERT_EQ(tool({"destroy"}).status, 0);
    EXPECT_TRUE(poll_until(
        [&] {
            return contents(out).find("qvxnode: journal: " + path("journal") +
                                      " has gone away: the node was removed") != std::string::npos;
        },
        deadline_ms))
        << contents(out);
    ASSERT_EQ(tool({"init"}).status, 0);
    EXPECT_TRUE(poll_until(
        [&] {
            std::string text = contents(out);
            // CREATED is already in the output from the first node, so it is searched for only
            // after the message about the new file. The position is tested before it is used as a
            // starting point.
            size_t appeared = text.find("has appeared: following the new file");
            return appeared != std::string::npos &&
                   text.find("CREATED", appeared) != std::string::npos;
        },
        deadline_ms))
        << contents(out);
    ASSERT_EQ(kill(follower, SIGINT), 0);
    EXPECT_EQ(wait_child(follower, 5000), 0);
}

// qvxnode with a terminal as its standard output (a pseudo-terminal of the test's): what it
// printed there.
std::string on_terminal(const std::string& node_dir, const std::vector<std::string>& args) {
    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error, and the parent
    // holds the other end in terminal.
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        setenv("QVX_NODE_DIR", node_dir.c_str(), 1);
        // execv takes pointers to non-const characters but does not change the strings, so the
        // casts are sound. The strings belong to the caller's vector and live until the program is
        // replaced.
        std::vector<char*> argv{const_cast<char*>(qvxnode_program)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(qvxnode_program, argv.data());
        // Reached only when execv fails. _exit ends the child at once, so that it neither goes on
        // with the tests nor writes out buffers copied from the parent.
        _exit(127);
    }
    std::string text;
    char buffer[4096];
    // On Linux, reading from this end fails with an error once the child has closed the terminal,
    // instead of reporting end of file. The loop therefore takes both 0 and a negative result as
    // the end.
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(terminal);
    int status = 0;
    // Waits only after everything was read. The other way round, a child with more output than the
    // terminal buffers would block on writing and never end.
    waitpid(child, &status, 0);
    return text;
}

TEST_F(qvxnode_views, an_empty_listing_on_a_terminal_says_no_entries) {
    for (const char* command : {"journal", "log", "events"}) {
        // The terminal turns each line break into a carriage return and a line break, hence \r\n.
        // No record is as late as tomorrow, so each of the three listings is empty.
        EXPECT_EQ(on_terminal(node_dir, {command, "--since", "tomorrow"}), "-- No entries --\r\n")
            << command;
        EXPECT_EQ(tool({command, "--since", "tomorrow"}).out, "") << "not on a pipe";
    }
    // The journal has at least the record of the node's creation, so this listing has a line and
    // the note about an empty one must not appear.
    EXPECT_EQ(on_terminal(node_dir, {"journal", "-n", "1"}).find("-- No entries --"),
              std::string::npos);
}

} // namespace
