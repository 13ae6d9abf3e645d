// The middleware's mutex-semaphore calls, QVX_REQ_SEM and QVX_REL_SEM, over the two mutex
// semaphores that the node hands out: the NIB segment's and the monitor's queue's. Called from
// any thread of any process of the node.
#include <atomic>
#include <cstdint>

#include "node/exchange.h"
#include "node/locks.h"
#include "node/rc.h"
#include "node/process.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

struct mutex_sem {
    node_os_lock* lock;
    int32_t* holder;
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
        *out = {&seg->nib.semaphore, &seg->nib.holder, "NIB", true};
        return true;
    }
    if (semaphore == &seg->rd.queue_semaphore) {
        *out = {&seg->rd.queue_semaphore, &seg->rd.queue_holder, "QUEUE", false};
        return true;
    }
    return false;
}

} // namespace

extern "C" {

int32_t QVX_REQ_SEM(void* semaphore, int32_t timeout) {
    mutex_sem sem;
    if (!find_mutex_sem(semaphore, &sem)) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    bool recovered = false;
    int32_t rc = robust_take(sem.lock, sem.holder, sem.name, timeout, &recovered);
    if (rc == node_ok && recovered && sem.nib) {
        // The dead holder may have been a requester in the middle of an exchange.
        node_finish_exchange(node_attach(false));
    }
    if (rc == node_ok && sem.nib) {
        node_watch_nib_taken(node_attach(false));
    }
    return rc;
}

int32_t QVX_REL_SEM(void* semaphore) {
    mutex_sem sem;
    if (!find_mutex_sem(semaphore, &sem)) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    if (sem.nib && std::atomic_ref<int32_t>(*sem.holder).load() == node_own_pid()) {
        node_watch_nib_releasing(node_attach(false));
    }
    return robust_give(sem.lock, sem.holder);
}

} // extern "C"
