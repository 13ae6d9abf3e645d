// Waiting across the processes of the node, the platform half (node/posix/sync.cpp): the locks
// of the mutex semaphores, and waits on 32-bit words of the segment. Any thread of any process.
#pragma once

#include <cstdint>

#include "node/layout.h"

// Sets up the lock of a mutex semaphore in a new segment: shared by the node's processes,
// recoverable when its holder dies, and telling a release by a thread that does not hold it.
bool os_lock_init(node_os_lock* lock);

// Takes the lock: timeout_ms -1 without limit, 0 a single try. Returns 0, node_rc_timeout, or
// node_rc_failed (node/rc.h). *abandoned: the holder ended while it held the lock; the lock is
// the caller's now, and what it guards may want repair.
int32_t os_lock_take(node_os_lock* lock, int32_t timeout_ms, bool* abandoned);

// Gives the lock back; false when the calling thread does not hold it.
bool os_lock_give(node_os_lock* lock);

// Waits while *word == expected, at most milliseconds (-1: no limit). False on time-out.
bool os_word_wait(uint32_t* word, uint32_t expected, int32_t milliseconds);

// Wakes every waiter on the word.
void os_word_wake(uint32_t* word);

// Whether the calling thread may run on one CPU only, as its process's threads do when the
// monitor is kept on one CPU: then another thread's answer cannot come while it spins.
bool os_thread_on_one_cpu();

// Lets another thread that is ready to run on this CPU run first; returns at once when none is.
void os_thread_yield();

// The owner that the lock itself names, 0 when it is free: the thread id in the futex word on
// Linux, the holder's pid on Windows. Read without taking it, for reports only: clients can
// write the lock as they can write the rest of the segment.
int32_t os_lock_owner(node_os_lock* lock);

// Frees a lock that another thread holds, and wakes its waiters: for the operator's release of
// a holder that never gives it back. False where the platform cannot (a Windows mutex is given
// back only by its holder's thread).
bool os_lock_force_free(node_os_lock* lock);
