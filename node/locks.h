// The node's mutex semaphores, whichever one: taking one (and recovering it from a holder that
// died), giving it back, and the node lock. Any thread of any process of the node.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"

// A mutex semaphore's lock and the words beside it that name its holder: pid and start time.
struct node_held_lock {
    node_os_lock* lock;
    int32_t* holder;
    uint64_t* holder_start;
};

// Takes a mutex semaphore, its lock and its holder words: timeout_ms -1 without limit, 0 a
// single try. A holder that died is recovered: the journal gets "RECOVER" with the semaphore's
// name and the dead holder's pid; *recovered tells the caller, and *dead (when given) names the
// holder that the words recorded. Returns 0, node_rc_timeout, or node_rc_failed.
int32_t robust_take(const node_held_lock& sem, const char* name, int32_t timeout_ms,
                    bool* recovered, node_process* dead = nullptr);
// Gives it back: 0, or node_rc_not_holder when the calling thread does not hold it.
int32_t robust_give(const node_held_lock& sem);

// The node lock: taking it after a holder died repairs it and journals a RECOVER.
void node_lock(node_segment* seg);
void node_unlock(node_segment* seg);

// The three mutex semaphores of the segment with their holder words.
node_held_lock node_lock_of(node_segment* seg);
node_held_lock nib_lock_of(node_segment* seg);
node_held_lock queue_lock_of(node_segment* seg);
