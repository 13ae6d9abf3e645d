// The service side's two threads and their hand-over: the program entry, which runs on the main
// thread, the control thread's routine, and the control thread's ready signal.
#pragma once

#include <atomic>
#include <cstdint>

// The program entry: start-up, request loop, stop. Returns the exit status.
int monitor_main(int argc, char** argv, char** envp);

// The control thread's routine; its argument is the start message's address.
void control_thread(void* start_message);

// 0 until the control thread has made the command block ready and adoption has given back the
// NIB segment's semaphore, then 1. The main thread's shutdown exchange waits for it, so that a
// stop request taken early is still served: posted earlier, command 3 would be wiped out by the
// creation or the reset of the request semaphore, and holding the NIB segment's semaphore
// earlier would stall adoption. Stored with release by the control thread, loaded with acquire
// by the main thread.
extern std::atomic<int32_t> command_block_ready;
