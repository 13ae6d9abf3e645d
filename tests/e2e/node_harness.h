// End-to-end harness for both targets: a node of its own in a temporary directory for each
// test, made through the runtime's API; this build's monitor started and stopped by its start
// and stop messages, as qvxnode does it; client processes (e2e_client) started, ended on their
// own or killed; the process list, the journal and the error log read back. Used from the
// test's main thread. Every process a test starts is ended by its own id in TearDown, and the
// directory is removed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/layout.h"
#include "node/listing.h"
#include "tests/support/child.h"
#include "tests/support/poll.h"

// Generous: the machines are shared, and Wine starts processes slowly. Nothing waits this long
// unless something is broken.
constexpr int limit_ms = 60000;

// Sets a variable of this process's environment, which the processes it starts inherit.
void set_environment(const char* name, const std::string& value);

// One process entry of the node.
struct entry_row {
    int32_t pid;
    std::string name;
    uint32_t handle;
};

class node_harness : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Queues the start message, starts this build's monitor, runs meanwhile (if any) and waits
    // for the start's acknowledgement: the monitor's pid, 0 (and a failure) when it did not
    // acknowledge with 0.
    int32_t start_monitor(const std::function<void()>& meanwhile = nullptr);
    // Queues the stop request, waits for its acknowledgement and for the end of the node's
    // monitor (one that this test started): its exit status, or child_running / child_ended as
    // wait_child gives them.
    int stop_monitor();
    // Starts the monitor without a start message: its pid.
    int32_t launch_monitor();
    // Starts a program of this build, output to a file of its own: its pid, 0 on failure.
    int32_t launch(const char* program, const std::vector<std::string>& arguments);

    // e2e_client MODE [NAME], its standard output and error to a file of its own: its pid.
    int32_t start_client(const std::string& mode, const std::string& name = "");
    // e2e_client with these arguments: its pid.
    int32_t start_client(const std::vector<std::string>& arguments);
    // Ends the process by its pid (kill, TerminateProcess) and reaps it.
    void kill_process(int32_t pid);
    // Ends it by its pid and reaps it only in TearDown: until then its pid still names it (a
    // zombie on Linux, a process object that the test's handle keeps on Windows).
    void kill_unreaped(int32_t pid);
    // Closes its standard input, so that it ends on its own: its exit status.
    int let_end(int32_t pid);
    // Waits for its end (bounded): its exit status, or child_running.
    int wait_end(int32_t pid);
    bool running(int32_t pid);

    std::vector<entry_row> entries();
    const entry_row* entry_of(int32_t pid, std::vector<entry_row>& rows);
    bool registered(int32_t pid);
    bool listed(int32_t pid);
    bool cleaned_up(int32_t pid);

    std::vector<journal_record> journal() const;
    std::vector<log_record> log() const;
    int count_events(const std::string& event, const std::string& key, int64_t value) const;
    int count_events(const std::string& event, const std::string& key,
                     const std::string& value) const;
    // What a monitor or client of this test wrote to its standard output and error.
    std::string output_of(int32_t pid) const;

    std::string dir;      // the temporary directory
    std::string node_dir; // the node's directory inside it
    node_segment* seg = nullptr;

  private:
    struct process {
        std::unique_ptr<test_child> child;
        bool reaped = false;
        int status = 0;     // once reaped
        std::string output; // the file of its standard output and error
    };
    // Waits at most limit for the end of a process of this test: its status, kept once reaped.
    int reap(int32_t pid, int limit);

    std::map<int32_t, process> processes; // by pid
    int outputs = 0;
};

// The programs of this build.
extern const char* const monitor_program;
extern const char* const client_program;
