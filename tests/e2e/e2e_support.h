// End-to-end test support: a node of its own in a temporary directory for each test, qvxnode
// runs with their output, client processes, polling with deadlines, and JSON lines read back.
// Used from the test's main thread. Every process a test starts is ended by its pid in
// TearDown, the monitor and its keeper included, and the directory is removed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "node/listing.h"
#include "node/process.h"
#include "tests/support/json_line.h"
#include "tests/support/poll.h"

// Generous: the machines are shared. Nothing waits this long unless something is broken.
constexpr int deadline_ms = 30000;

struct tool_result {
    int status = -1; // exit status, or -1 when qvxnode did not exit normally
    std::string out;
    std::string err;
};

// A JSON value of one of our lines: a number, a text, a truth value or a list of texts.

// Parses one flat JSON object per line; a line that does not parse fails the test.
std::vector<json_object> json_lines(const std::string& text);

struct run_as; // the user that a tool runs as

class node_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // qvxnode --node <this node> ARGS..., waited for at most limit_ms; one that takes longer is
    // ended and its status is -2 (it hung).
    tool_result tool(const std::vector<std::string>& args, int limit_ms = deadline_ms);
    // The same as another user: the tool runs with that user's and group's ids alone (the test
    // must run as root for it).
    tool_result tool_as(uid_t uid, gid_t gid, const std::vector<std::string>& args);
    // The same on another node than this test's.
    tool_result tool_on(const std::string& node, const std::vector<std::string>& args);
    // qvxnode ... started, not waited for: its pid (kept for TearDown). Its standard output and
    // error go to out_path when one is given; else output to /dev/null, error inherited.
    pid_t tool_async(const std::vector<std::string>& args, const std::string& out_path = "");
    // Waits (bounded) for a child of ours that tool_async started: its exit status, -1 when it
    // did not exit normally or within the limit.
    int wait_child(pid_t pid, int limit_ms = deadline_ms);
    // Several qvxnode runs started at once, then each waited for at most limit_ms.
    std::vector<tool_result> tools_at_once(const std::vector<std::vector<std::string>>& runs,
                                           int limit_ms = deadline_ms);

    // `qvxnode run --name NAME -- sleep 600`: the client's pid, which becomes sleep's.
    pid_t run_client(const std::string& name);
    // A plain process that is no client: sleep 600.
    pid_t spawn_sleeper();
    // n children of this test process that only wait to be ended (and end with it).
    std::vector<pid_t> spawn_waiters(int n);
    // A forked child of this test process that runs body (with the node mapped as here) and
    // then blocks until TearDown ends it. body's result is written to the child's report pipe;
    // read_report() returns it, or INT32_MIN when none came within limit_ms.
    pid_t fork_client(const std::function<int32_t()>& body);
    int32_t read_report(pid_t child, int limit_ms = deadline_ms);

    // Holds a process still (SIGSTOP), once all its threads are, and lets it go on (SIGCONT).
    static void hold(pid_t pid);
    static void let_go(pid_t pid);

    // Kills the process and reaps it when it is ours.
    void end_process(pid_t pid);
    // True once a child of ours has ended (it is reaped then).
    bool child_ended(pid_t pid);

    // Runs argv in a child whose pid is want, which must be free (tests/soak/pid_reuse.h),
    // trying for at most deadline_ms. The child's pid, or -1.
    pid_t spawn_at(pid_t want, const std::vector<std::string>& argv);
    // A new process (/bin/sleep 600) with the pid of one that ended, and its start time once
    // the system tells it; pid -1 when the pid could not be had, start 0 when it is not told.
    node_process sleeper_at(pid_t pid);
    // Whether this process may force pids at once (it runs as root); without, tests that need
    // a reused pid are skipped rather than made to fork round the pid counter.
    static bool can_force_pids();
    // A test's directory in $TMPDIR (else /tmp), its file "owner" naming the process whose
    // test it is; "" when it cannot be made.
    static std::string make_test_directory(const node_process& owner);
    // Ends what the nodes of tests that ended without their TearDown (ctest ends a test at its
    // time-out with SIGKILL) left running, and removes their directories: the monitor and the
    // keeper, which qvxnode start detaches, by the pid and start time that each node records.
    // A directory whose owner still runs is left alone. SetUp calls it.
    static void end_abandoned_nodes();
    // Makes this process the reaper of its descendants' orphans, so that a test that kills a
    // keeper reaps its monitor and frees the monitor's pid.
    static void become_subreaper();
    // Reaps every ended child and orphan of ours.
    void reap_all();
    // The qvxnode argv that runs `run --name NAME -- sleep 600` on this node.
    std::vector<std::string> run_argv(const std::string& name) const;

    // Starts the monitor with qvxnode start: its pid.
    pid_t start_monitor();
    // Stops it with qvxnode stop and expects exit status 0.
    void stop_monitor();

    std::vector<json_object> ps();
    // The ps row of the pid, empty when it has none.
    json_object row_of(pid_t pid);
    // Whether the pid's entry holds a monitor handle.
    bool registered(pid_t pid);
    std::vector<journal_record> journal() const;
    std::vector<log_record> log() const;
    // Journal records with the event and the given number field.
    int count_events(const std::string& event, const std::string& key, int64_t value) const;
    int count_events(const std::string& event, const std::string& key,
                     const std::string& value) const;

    std::string dir;      // the temporary directory
    std::string node_dir; // the node's directory inside it

  private:
    tool_result run_tool(const std::vector<std::string>& args, const run_as& user, int limit_ms,
                         const std::string& node = "");
    std::string qvxnode_for_others();

    std::vector<pid_t> children;        // processes of ours, reaped by us
    std::map<pid_t, int> report_pipes;  // fork_client: read end of each child's report
    std::map<pid_t, int> release_pipes; // fork_client: write end that keeps each child blocked
};

// The tool and the monitor of this build.
extern const char* const qvxnode_program;
