// The middleware's mutex-semaphore calls, QVX_REQ_SEM and QVX_REL_SEM, over the two mutex
// semaphores that the node hands out: the NIB segment's and the monitor's queue's. Called from
// any thread of any process of the node.
#include <atomic>
#include <cstdint>

#include "node/cleanup.h"
#include "node/clock.h"
#include "node/exchange.h"
#include "node/holds.h"
#include "node/locks.h"
#include "node/rc.h"
#include "node/process.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

// How long the taker that recovered the NIB segment's semaphore waits for the answer to an
// exchange that the dead holder left. The monitor answers within microseconds; the limit only
// bounds a monitor that is held still.
constexpr int32_t settle_wait_ms = 5000;

// How long a taker of the NIB segment's semaphore that finds it held watches for its release
// before it sleeps on it: a hold lasts about one exchange, tens of microseconds, and a taker
// that slept costs as much again to wake. One thread of a process at a time watches; the others
// sleep at once, so that a crowd of watcher threads in a mass death does not spin. A watcher
// tries the lock a few times at most: a try is a call to the kernel on Windows (Wine: a request
// to its server), and the holder word is 0 for a moment around the lock's own hand-over too.
constexpr int64_t watch_free_us = 100;
constexpr int watch_tries = 3;
std::atomic<bool> watching_nib{false};

struct mutex_sem {
    node_held_lock held;
    const char* name;
    bool nib;
};

// The mutex semaphores that the node hands out: the NIB segment's and the queue's.
bool find_mutex_sem(void* semaphore, mutex_sem* out) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return false;
    }
    if (semaphore == &seg->nib.semaphore) {
        *out = {nib_lock_of(seg), "NIB", true};
        return true;
    }
    if (semaphore == &seg->rd.queue_semaphore) {
        *out = {queue_lock_of(seg), "QUEUE", false};
        return true;
    }
    return false;
}

// Waits for the NIB segment's semaphore in slices, with a look at its hold after each slice
// that ends without it (node/holds.h): a hold far longer than its uses is journalled, and, in a
// process that asked for it, a waiter with a time-out gives up once the hold is known to be that
// long. Any other waiter waits on, as long as it meant to.
int32_t take_looking(const mutex_sem& sem, int32_t timeout, bool* recovered, node_process* dead) {
    node_segment* seg = node_attach(false);
    int64_t deadline = node_deadline(timeout);
    bool limited = deadline >= 0;
    bool early = limited && node_hold_gives_up_early();
    bool known = early && node_hold_known_too_long(seg);
    for (;;) {
        int32_t left = node_ms_left(deadline);
        int32_t slice = known ? 0 : left < 0 || left > node_hold_look_ms ? node_hold_look_ms : left;
        int32_t rc = robust_take(sem.held, sem.name, slice, recovered, dead);
        if (rc != node_rc_timeout) {
            return rc;
        }
        bool too_long = node_hold_look(seg) || known;
        if (limited && ((early && too_long) || node_ms_left(deadline) == 0)) {
            return node_rc_timeout;
        }
    }
}

// Takes the semaphore as robust_take does; the NIB segment's is first watched for its release
// (its holder word 0) and tried then.
int32_t take(const mutex_sem& sem, int32_t timeout, bool* recovered, node_process* dead) {
    if (sem.nib && timeout != 0 && !watching_nib.exchange(true, std::memory_order_acquire)) {
        std::atomic_ref<int32_t> holder(*sem.held.holder);
        int64_t until = node_now_us() + watch_free_us;
        int32_t rc = node_rc_timeout;
        int tries = 0;
        do {
            if (holder.load() == 0) {
                rc = robust_take(sem.held, sem.name, 0, recovered, dead);
                if (rc != node_rc_timeout || ++tries == watch_tries) {
                    break;
                }
            }
            for (int i = 0; i < 16; ++i) {
                __builtin_ia32_pause();
            }
        } while (node_now_us() < until);
        watching_nib.store(false, std::memory_order_release);
        if (rc != node_rc_timeout) {
            return rc;
        }
    }
    if (!sem.nib || timeout == 0) {
        return robust_take(sem.held, sem.name, timeout, recovered, dead);
    }
    return take_looking(sem, timeout, recovered, dead);
}

} // namespace

extern "C" {

int32_t QVX_REQ_SEM(void* semaphore, int32_t timeout) {
    mutex_sem sem;
    if (!find_mutex_sem(semaphore, &sem)) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    bool recovered = false;
    node_process dead{0, 0};
    int32_t rc = take(sem, timeout, &recovered, &dead);
    if (rc == node_ok && recovered && sem.nib) {
        // The dead holder may have been a requester in the middle of an exchange (one that
        // gave up waiting is settled by the next requester, which waits as long as it may), or
        // a client that had made its entry and not yet registered it: nobody watches that one.
        node_segment* seg = node_attach(false);
        node_finish_pending(seg);
        node_settle_exchange(seg, settle_wait_ms);
        node_sweep_unwatched(seg, dead);
    }
    if (rc == node_ok && sem.nib) {
        node_hold_ended(node_attach(false));
        node_watch_nib_taken(node_attach(false));
    }
    return rc;
}

int32_t QVX_REL_SEM(void* semaphore) {
    mutex_sem sem;
    if (!find_mutex_sem(semaphore, &sem)) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    if (sem.nib && std::atomic_ref<int32_t>(*sem.held.holder).load() == node_own_pid()) {
        node_segment* seg = node_attach(false);
        if (node_watch_nib_releasing(seg)) {
            node_settle_adoption(seg);
        }
    }
    return robust_give(sem.held);
}

} // extern "C"
