// The node's mutex semaphores, whichever one: taking one (and recovering it from a holder that
// died), giving it back, and the node lock. Any thread of any process of the node.
#pragma once

#include <cstdint>

#include "node/layout.h"

// Takes a mutex semaphore, its lock and its holder word: timeout_ms -1 without limit, 0 a
// single try. A holder that died is recovered: the journal gets "RECOVER" with the semaphore's
// name and the dead holder's pid; *recovered tells the caller. Returns 0, node_rc_timeout, or
// node_rc_failed.
int32_t robust_take(node_os_lock* lock, int32_t* holder, const char* name, int32_t timeout_ms,
                    bool* recovered);
// Gives it back: 0, or node_rc_not_holder when the calling thread does not hold it.
int32_t robust_give(node_os_lock* lock, int32_t* holder);

// The node lock: taking it after a holder died repairs it and journals a RECOVER.
void node_lock(node_segment* seg);
void node_unlock(node_segment* seg);
