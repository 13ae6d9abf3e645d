// Test fixture: helper processes that a test starts and ends at will, on both targets.
// Used from a test's main thread. A child is started from the program test_child_program and
// runs until ended, or exits at once with a chosen status. The helper reads its standard input,
// a pipe from the test, so a test that dies leaves no helper running: the pipe's end makes it
// exit. Its output goes to the null device: it never holds the test's output, which ctest
// reads until every holder has closed it. Every child is ended and reaped by its own pid;
// ~test_child does both for a child that the test left running, so an assertion that returns
// early leaks no process.
//
//     test_child child;
//     ASSERT_TRUE(start_child(child));
//     HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, child.pid);
//     end_child(child);                          // by its pid: kill / TerminateProcess
//     EXPECT_EQ(reap_child(child), child_ended); // waits for the end and reaps
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_child {
    std::uint32_t pid = 0;    // the operating system's process id; 0 when none runs
    void* process = nullptr;  // Windows: the process handle that keeps the exit status
    std::intptr_t input = -1; // the test's end of the helper's standard input (fd or HANDLE)
    bool ended = false;       // end_child was called
    test_child() = default;
    test_child(const test_child&) = delete;
    test_child& operator=(const test_child&) = delete;
    ~test_child();
};

// What reap_child gives for a child that end_child ended.
constexpr int child_ended = -1;

// Starts a helper that runs until end_child. False when it could not be started.
bool start_child(test_child& child);

// Starts a helper that exits at once with status (0..125). It stays a zombie (Linux) or its
// process object stays (Windows) until reap_child, so its pid still opens.
bool start_exiting_child(test_child& child, int status);

// Starts program with the arguments and, like the helper, a pipe from the test as its standard
// input; its standard output and error go to the file at output (created or truncated) when one
// is given, else to the null device. False when it could not be started.
bool start_program(test_child& child, const char* program,
                   const std::vector<std::string>& arguments, const char* output = nullptr);

// Closes the test's end of the child's standard input: a helper that reads it to its end then
// exits by itself.
void close_input(test_child& child);

// Ends the child by its pid; it is not reaped yet. False when the kill failed.
bool end_child(test_child& child);

// The helper program's path, for tests that start it themselves.
extern const char* const test_child_program;

// Waits at most limit_ms for the child's end and reaps it: its exit status, child_ended after
// end_child, or -2 when it could not be reaped; child_running when it still runs then (it is not
// reaped). Once reaped, the child's pid names no process of ours.
constexpr int child_running = -3;
int wait_child(test_child& child, int limit_ms);

// Waits up to 10 s for the child's end and reaps it. Its exit status, child_ended after
// end_child, or -2 when it did not end in time (it is ended then) or could not be reaped. The
// child's pid names no process of ours afterwards.
int reap_child(test_child& child);
