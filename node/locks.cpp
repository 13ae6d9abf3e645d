// The node's mutex semaphores over the platform half's locks: who holds one (its holder word,
// which tells the journal whose death a recovery repaired), and the node lock.
#include "node/locks.h"

#include <atomic>

#include "node/process.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/sync.h"

int32_t robust_take(node_os_lock* lock, int32_t* holder, const char* name, int32_t timeout_ms,
                    bool* recovered) {
    *recovered = false;
    bool abandoned = false;
    int32_t rc = os_lock_take(lock, timeout_ms, &abandoned);
    if (rc != node_ok) {
        return rc;
    }
    std::atomic_ref<int32_t> held_by(*holder);
    if (abandoned) {
        // The holder died with it: the data it guards is ours to repair, the lock is ours.
        int32_t dead = held_by.load();
        held_by.store(node_own_pid());
        node_journal("RECOVER", {{"sem", name}, {"holder", dead}});
        *recovered = true;
        return node_ok;
    }
    held_by.store(node_own_pid());
    return node_ok;
}

int32_t robust_give(node_os_lock* lock, int32_t* holder) {
    int32_t was = std::atomic_ref<int32_t>(*holder).exchange(0);
    if (!os_lock_give(lock)) {
        std::atomic_ref<int32_t>(*holder).store(was);
        return node_rc_not_holder;
    }
    return node_ok;
}

void node_lock(node_segment* seg) {
    bool recovered = false;
    robust_take(&seg->header.lock.mutex, &seg->header.lock.holder, "NODE", -1, &recovered);
}

void node_unlock(node_segment* seg) {
    robust_give(&seg->header.lock.mutex, &seg->header.lock.holder);
}
