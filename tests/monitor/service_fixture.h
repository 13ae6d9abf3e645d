// Test fixture for the service side: runs the monitor against the recording middleware and the
// kernel-call recorder, and renders what it did as short texts that tests compare whole.
//
// A running monitor's main thread is a detached thread of the test; the test waits for its
// return with the recording middleware's patience. Paths that end the process run the monitor
// on the test's own thread inside a death test (run_to_exit), which writes the calls, the log
// entries and the command block to standard error at the exit, for the matcher.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/recording_middleware.h"

namespace service_fixture {

// Argument 0 of the monitor's command line in these tests: not the name the monitor falls back
// on, so that a test sees which one it uses.
extern const char* const program_argument;

// A call as text: its name, and in parentheses its first argument when that is one of the
// monitor's semaphores or records ("queue", "nib", "done", "request", "rd").
std::string call_text(const recording::call& c);
// The calls of one thread, as texts.
std::vector<std::string> call_texts_of(std::thread::id thread);
// The index of the first call at or after from that has this text, or -1.
int index_of(const std::string& text, size_t from = 0, std::thread::id thread = {});

// The thread that made the first call of that name (the control thread: "QVX_GETPID").
std::thread::id thread_of(const char* name);

// What the process's exit status is when the monitor ends it with this value: the platform keeps
// 32 bits on Windows, the low 8 on Linux.
int exit_status(int32_t value);

// Starts monitor_main on a thread of its own; the id of that thread.
std::thread::id start_monitor();
// Waits for monitor_main to return; false when it did not within the patience.
bool monitor_returned(int& status);
// Waits until the control thread has acknowledged the start message and waits for a command.
bool serving();

// For a death test: runs monitor_main on this thread, and at the process's exit writes what
// happened to standard error: "main: <call texts>\n" of the main thread, "control: <call
// texts>\n" of the control thread, "entry: <entry text>\n" for each entry (or "entries:
// none\n"), "command: <code> <argument>\n" and "rd flags: <hex>\n".
void run_to_exit();
// Likewise, with a command line of no arguments at all.
void run_to_exit_without_arguments();
// Likewise, but monitor_main runs on a thread of its own, as start_monitor does.
void start_monitor_to_exit();
// For a death test whose exit comes from a thread of the monitor: waits for it.
[[noreturn]] void wait_for_exit();
// The texts that the dump writes.
std::string calls_dump(const std::vector<std::string>& main_calls,
                       const std::vector<std::string>& control_calls = {});
std::string rd_flags_dump(uint32_t flags);

// Test base: installs the kernel-call recorder; every test expects the recording middleware to
// have seen no misuse.
class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace service_fixture
