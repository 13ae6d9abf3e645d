// Semaphores of the node: the middleware's mutex semaphores (QVX_REQ_SEM, QVX_REL_SEM) over
// robust process-shared mutexes, and its event semaphores (QVX_CREATE/RESET/POST/WAIT_EVENT_SEM)
// over futex words. Called from any thread of any process of the node.
#include "node/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "node/entries.h"
#include "node/node.h"
#include "node/records.h"

namespace {

// Returns the raw system call result, -1 with the cause in errno. The operations are passed
// without the private flag, so that waiters and wakers in different processes meet on the same
// shared word.
long futex_call(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    // The futex call whose time-out matches this build's struct timespec.
    if constexpr (sizeof(timespec::tv_sec) == 8) {
        return syscall(SYS_futex_time64, word, op, value, timeout, nullptr, 0);
    } else {
        return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
    }
}

std::atomic_ref<uint32_t> word_of(void* semaphore) {
    return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(semaphore));
}

// An event semaphore is a 4-byte word inside the node data segment.
uint32_t* event_word(void* semaphore) {
    // Null means either no node or a bad address; the callers ask node_attach again to tell the
    // two apart.
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return nullptr;
    }
    auto at = reinterpret_cast<uintptr_t>(semaphore);
    auto begin = reinterpret_cast<uintptr_t>(seg->data.bytes);
    // All four bytes must lie inside the data area: a word starting 4 bytes before its end passes,
    // one starting 2 bytes before it does not. The alignment is needed both by the futex call and
    // by atomic_ref.
    if (at < begin || at + 4 > begin + node_data_size || at % 4 != 0) {
        return nullptr;
    }
    return static_cast<uint32_t*>(semaphore);
}

// The holder word keeps a pid beside the mutex, so that a taker can still name the process that
// died holding it.
struct mutex_sem {
    pthread_mutex_t* mutex;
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
    // Only addresses are compared. The caller's pointer is not read through, so a null or foreign
    // one just ends in false.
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

// True does not mean that the word has changed: a signal or a stray wake gives true as well, so
// callers must test the word again. A negative time waits without limit.
bool futex_wait(uint32_t* word, uint32_t expected, int32_t milliseconds) {
    timespec timeout{};
    const timespec* limit = nullptr;
    if (milliseconds >= 0) {
        timeout.tv_sec = milliseconds / 1000;
        // 2500 ms becomes 2 s and 500000000 ns.
        timeout.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
        limit = &timeout;
    }
    // The kernel compares the word with expected before it sleeps. A post that lands between the
    // caller's test and this call makes it return at once instead of being lost.
    long r = futex_call(word, FUTEX_WAIT, expected, limit);
    return !(r == -1 && errno == ETIMEDOUT);
}

void futex_wake(uint32_t* word) {
    futex_call(word, FUTEX_WAKE, 0x7FFFFFFF, nullptr);
}

// The robust attribute makes a holder's death show up as EOWNERDEAD in the next taker instead of a
// hang. Error checking makes an unlock by a thread that is not the owner fail, which robust_give
// relies on.
bool robust_init(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

int32_t robust_take(pthread_mutex_t* mutex, int32_t* holder, const char* name, int32_t timeout_ms,
                    bool* recovered) {
    *recovered = false;
    int r;
    if (timeout_ms < 0) {
        r = pthread_mutex_lock(mutex);
    } else if (timeout_ms == 0) {
        r = pthread_mutex_trylock(mutex);
    } else {
        timespec until{};
        // pthread_mutex_timedlock wants an absolute time on the realtime clock, not a duration.
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += timeout_ms / 1000;
        until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        // The nanoseconds must stay below one second or the lock call refuses the time. 1500 ms
        // added to 10.7 s gives 11 s and 1200000000 ns, carried to 12 s and 200000000 ns.
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        r = pthread_mutex_timedlock(mutex, &until);
    }
    if (r == EOWNERDEAD) {
        // The holder died with it: the data it guards is ours to repair, the lock is ours.
        pthread_mutex_consistent(mutex);
        // Read before our own pid replaces it, for the journal. It can be 0 if the holder died
        // between taking the lock and storing its pid, or between clearing the word and unlocking.
        int32_t dead = std::atomic_ref<int32_t>(*holder).load();
        std::atomic_ref<int32_t>(*holder).store(static_cast<int32_t>(getpid()));
        node_journal("RECOVER", {{"sem", name}, {"holder", dead}});
        *recovered = true;
        return node_ok;
    }
    if (r == 0) {
        std::atomic_ref<int32_t>(*holder).store(static_cast<int32_t>(getpid()));
        return node_ok;
    }
    if (r == EBUSY || r == ETIMEDOUT) {
        return node_rc_timeout;
    }
    // Among others, a thread that asks with a non-zero time-out for a lock it already holds ends
    // here, since the error-checking mutex reports a deadlock.
    return node_rc_failed;
}

int32_t robust_give(pthread_mutex_t* mutex, int32_t* holder) {
    // Cleared while the lock is still held: after the unlock the next taker may already have
    // stored its pid, and a late clear would wipe it out. If the unlock fails, the old value is
    // put back.
    int32_t was = std::atomic_ref<int32_t>(*holder).exchange(0);
    if (pthread_mutex_unlock(mutex) != 0) {
        std::atomic_ref<int32_t>(*holder).store(was);
        return node_rc_not_holder;
    }
    return node_ok;
}

extern "C" {

int32_t QVX_REQ_SEM(void* semaphore, int32_t timeout) {
    mutex_sem sem;
    if (!find_mutex_sem(semaphore, &sem)) {
        // The repeated attach maps nothing new, as the attempt is made once per process; it only
        // separates a missing node from a pointer that is no mutex semaphore.
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    bool recovered = false;
    int32_t rc = robust_take(sem.mutex, sem.holder, sem.name, timeout, &recovered);
    // The repair runs while the caller already holds the semaphore, before it learns that it has
    // it. The queue's semaphore gets no such repair here.
    if (rc == node_ok && recovered && sem.nib) {
        // The dead holder may have been a requester in the middle of an exchange.
        node_finish_exchange(node_attach(false));
    }
    return rc;
}

int32_t QVX_REL_SEM(void* semaphore) {
    mutex_sem sem;
    if (!find_mutex_sem(semaphore, &sem)) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    return robust_give(sem.mutex, sem.holder);
}

int32_t QVX_CREATE_EVENT_SEM(void* semaphore) {
    if (event_word(semaphore) == nullptr) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    word_of(semaphore).store(0);
    return node_ok;
}

int32_t QVX_RESET_EVENT_SEM(void* semaphore) {
    if (event_word(semaphore) == nullptr) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    // Sleeping waiters need no wake, since they are waiting on 0 anyway. A waiter that a post has
    // woken but that has not yet read the word again will go back to sleep.
    word_of(semaphore).store(0);
    return node_ok;
}

int32_t QVX_POST_EVENT_SEM(void* semaphore) {
    uint32_t* word = event_word(semaphore);
    if (word == nullptr) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    // The word is set before the wake, so a waiter either reads 1 or is asleep and gets woken. It
    // stays 1 until a reset: later waiters pass at once, and several posts count as one.
    word_of(semaphore).store(1);
    futex_wake(word);
    return node_ok;
}

int32_t QVX_WAIT_EVENT_SEM(void* semaphore, int32_t timeout) {
    uint32_t* word = event_word(semaphore);
    if (word == nullptr) {
        return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
    }
    // Any value but 0 counts as posted: a word that a client garbled cannot hang the waiter.
    int64_t deadline = node_deadline(timeout);
    // The word is tested before the time left, so a posted semaphore gives node_ok even when the
    // time has run out. The deadline is fixed once, so stray wakes do not lengthen the wait.
    while (word_of(semaphore).load() == 0) {
        int32_t wait = node_ms_left(deadline);
        if (wait == 0) {
            return node_rc_timeout;
        }
        futex_wait(word, 0, wait);
    }
    return node_ok;
}

} // extern "C"
