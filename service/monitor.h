// Process-wide state of the monitor and the routines that the service and watch sides share.
// Start-up (main thread) sets the segment addresses before the control thread starts; the
// control thread sets the own pid before any watcher thread exists. All are only read after.
#pragma once

#include <atomic>
#include <cstdint>

#include "middleware/qvx.h"

// "QVXHLM01.QVXNODE": the monitor's resource name and the names of its error-log entries.
extern const char resource_name[qvx_name_size];

extern const char* program_name;
extern qvx_nib_segment* nib_segment;
extern qvx_node_data* node_data;
extern int32_t own_pid;

// 0 until the control thread has made the command block ready and adoption has given back the
// NIB segment's semaphore, then 1. The main thread's shutdown exchange waits for it, so that a
// stop request taken early is still served: posted earlier, command 3 would be wiped out by the
// creation or the reset of the request semaphore, and holding the NIB segment's semaphore
// earlier would stall adoption. Stored with release by the control thread, loaded with acquire
// by the main thread.
extern std::atomic<int32_t> command_block_ready;

// Copies a message's requester name into a buffer for one resource name: at most 16
// characters and a NUL, reading no more of the field than that.
void copy_requester_name(const qvx_request_message* message, char copy[qvx_name_size]);

// Acknowledges the message in the reference with return code 0, which may clear the reference.
// A failure writes entry 605 with the given first argument, naming the requester from its copy
// in the buffer. Returns sysack's result.
int32_t acknowledge(int32_t first, qvx_request_message** reference, char copy[qvx_name_size]);

// The program entry: start-up, request loop, stop. Returns the exit status.
int monitor_main(int argc, char** argv, char** envp);

// Starts routine(argument) on a new thread with the given stack size: 0, or 1045 when the
// run-time library could not start it. Nobody keeps the thread's handle or waits for its end.
int32_t start_thread(void (*routine)(void*), uint16_t stack_size, void* argument);
constexpr int32_t start_thread_failed = 1045;
constexpr uint16_t thread_stack_size = 4096;

// The control thread's routine; its argument is the start message's address.
void control_thread(void* start_message);
