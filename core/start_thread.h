// The one way the monitor starts a thread.
#pragma once

#include <cstdint>

// The stack size that the monitor asks for, for the control thread and every watcher.
constexpr uint16_t thread_stack_size = 4096;

// Starts routine(argument) on a new thread with the given stack size: 0, or
// message_thread_not_started (1045) when the run-time library could not start it. Nobody keeps
// the thread's handle or waits for its end.
int32_t start_thread(void (*routine)(void*), uint16_t stack_size, void* argument);
