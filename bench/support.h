// Benchmark support (Linux): clocks, futex words in memory shared across fork, a progress line,
// and the processes a benchmark starts: each is remembered by its pid and ended by that pid at
// the end, on failure too. Main thread, but for the clocks and the futex words, which any
// thread or process may use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "bench/figures.h" // summaries of samples

// CLOCK_MONOTONIC in nanoseconds.
int64_t mono_ns();

// CLOCK_REALTIME minus CLOCK_MONOTONIC, in nanoseconds, from the tightest of a few paired reads.
// The journal stamps the realtime clock; this turns its times into monotonic ones.
int64_t realtime_offset_ns();

// A 32-bit futex word in a MAP_SHARED mapping (so not the private futex variant).
// word_wait returns when the word differs from expected, or after timeout_ms at most.
void word_wait(uint32_t* word, uint32_t expected, int timeout_ms);
void word_set(uint32_t* word, uint32_t value); // stores and wakes every waiter
uint32_t word_get(const uint32_t* word);

// "\r  what done/total" on standard error while a terminal shows it; else every tenth.
void progress(const char* what, int done, int total);

// The processes this benchmark started. end_process kills by pid and reaps; reap_process waits
// (at most timeout_ms) for a child that is ending anyway.
void own_process(pid_t pid);
void end_process(pid_t pid);
bool reap_process(pid_t pid, int timeout_ms);
// Kills every remembered process, then reaps them.
void end_all_processes();

// Run at a failure or an interruption, last registered first, before the processes are ended.
void on_failure(std::function<void()> step);

// Prints the message, runs the failure steps, ends every process of ours, exits with 1.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// SIGINT and SIGTERM set a flag that check_interrupt() turns into a failure; every wait of the
// benchmark is bounded and calls it.
void catch_interrupts();
void check_interrupt();
