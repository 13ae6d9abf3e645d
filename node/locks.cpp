// The node's mutex semaphores over the platform half's locks: who holds one (its holder words,
// which tell the journal whose death a recovery repaired), and the node lock.
#include "node/locks.h"

#include <atomic>

#include "node/process.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/sync.h"

int32_t robust_take(const node_held_lock& sem, const char* name, int32_t timeout_ms,
                    bool* recovered, node_process* dead_holder) {
    *recovered = false;
    bool abandoned = false;
    int32_t rc = os_lock_take(sem.lock, timeout_ms, &abandoned);
    if (rc != node_ok) {
        return rc;
    }
    // The start time goes first: a reader that sees the pid sees the start time that goes
    // with it.
    std::atomic_ref<int32_t> held_by(*sem.holder);
    int32_t dead = held_by.load();
    if (dead_holder != nullptr) {
        *dead_holder = {dead, *sem.holder_start};
    }
    *sem.holder_start = node_own_start();
    held_by.store(node_own_pid());
    if (abandoned) {
        // The holder died with it: the data it guards is ours to repair, the lock is ours.
        node_journal("RECOVER", {{"sem", name}, {"holder", dead}});
        *recovered = true;
    }
    return node_ok;
}

int32_t robust_give(const node_held_lock& sem) {
    int32_t was = std::atomic_ref<int32_t>(*sem.holder).exchange(0);
    if (!os_lock_give(sem.lock)) {
        std::atomic_ref<int32_t>(*sem.holder).store(was);
        return node_rc_not_holder;
    }
    return node_ok;
}

node_held_lock node_lock_of(node_segment* seg) {
    return {&seg->header.lock.mutex, &seg->header.lock.holder, &seg->header.lock.holder_start};
}

node_held_lock nib_lock_of(node_segment* seg) {
    return {&seg->nib.semaphore, &seg->nib.holder, &seg->nib.holder_start};
}

node_held_lock queue_lock_of(node_segment* seg) {
    return {&seg->rd.queue_semaphore, &seg->rd.queue_holder, &seg->rd.queue_holder_start};
}

void node_lock(node_segment* seg) {
    bool recovered = false;
    robust_take(node_lock_of(seg), "NODE", -1, &recovered);
}

void node_unlock(node_segment* seg) {
    robust_give(node_lock_of(seg));
}
