// Waiting across the processes of the node: futex words and robust mutexes in the segment.
// Any thread may call these.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "node/layout.h"

// Waits while *word == expected, at most milliseconds (-1: no limit). Returns false on time-out.
// Shared futexes (no PRIVATE flag): the word lies in a shared file mapping.
bool futex_wait(uint32_t* word, uint32_t expected, int32_t milliseconds);
// Wakes every waiter on the word.
void futex_wake(uint32_t* word);

// Takes a robust mutex: timeout_ms -1 without limit, 0 a single try. A holder that died is
// recovered: the mutex is made consistent and the journal gets "RECOVER" with the semaphore's
// name and the dead holder's pid; *recovered tells the caller. Returns 0, node_rc_timeout, or
// node_rc_failed (node.h).
int32_t robust_take(pthread_mutex_t* mutex, int32_t* holder, const char* name, int32_t timeout_ms,
                    bool* recovered);
// Gives it back: 0, or node_rc_not_holder when the calling thread does not hold it.
int32_t robust_give(pthread_mutex_t* mutex, int32_t* holder);

// Sets up a robust, process-shared, error-checking mutex in the segment.
bool robust_init(pthread_mutex_t* mutex);
