// Linux: the locks of the mutex semaphores are robust, process-shared, error-checking pthread
// mutexes kept in the segment; waits on words of the segment are shared futexes (no PRIVATE
// flag: the words lie in a shared file mapping).
#include "node/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "node/rc.h"

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(node_os_lock) &&
                  alignof(pthread_mutex_t) <= alignof(node_os_lock),
              "a pthread mutex fits the segment's lock");

pthread_mutex_t* mutex_of(node_os_lock* lock) {
    return reinterpret_cast<pthread_mutex_t*>(lock->bytes);
}

long futex_call(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    // The futex call whose time-out matches this build's struct timespec.
    if constexpr (sizeof(timespec::tv_sec) == 8) {
        return syscall(SYS_futex_time64, word, op, value, timeout, nullptr, 0);
    } else {
        return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
    }
}

} // namespace

bool os_lock_init(node_os_lock* lock) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(mutex_of(lock), &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

int32_t os_lock_take(node_os_lock* lock, int32_t timeout_ms, bool* abandoned) {
    *abandoned = false;
    pthread_mutex_t* mutex = mutex_of(lock);
    int r;
    if (timeout_ms < 0) {
        r = pthread_mutex_lock(mutex);
    } else if (timeout_ms == 0) {
        r = pthread_mutex_trylock(mutex);
    } else {
        // Measured on the monotonic clock: a change of the wall clock moves no time-out.
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += timeout_ms / 1000;
        until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &until);
    }
    if (r == EOWNERDEAD) {
        // The holder died with it: the mutex is ours, and consistent again from here on.
        pthread_mutex_consistent(mutex);
        *abandoned = true;
        return node_ok;
    }
    if (r == 0) {
        return node_ok;
    }
    if (r == EBUSY || r == ETIMEDOUT) {
        return node_rc_timeout;
    }
    return node_rc_failed;
}

bool os_lock_give(node_os_lock* lock) {
    return pthread_mutex_unlock(mutex_of(lock)) == 0;
}

bool os_word_wait(uint32_t* word, uint32_t expected, int32_t milliseconds) {
    timespec timeout{};
    const timespec* limit = nullptr;
    if (milliseconds >= 0) {
        timeout.tv_sec = milliseconds / 1000;
        timeout.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
        limit = &timeout;
    }
    long r = futex_call(word, FUTEX_WAIT, expected, limit);
    return !(r == -1 && errno == ETIMEDOUT);
}

void os_word_wake(uint32_t* word) {
    futex_call(word, FUTEX_WAKE, 0x7FFFFFFF, nullptr);
}

bool os_thread_on_one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

void os_thread_yield() {
    sched_yield();
}

int32_t os_lock_owner(node_os_lock* lock) {
    // A robust mutex's futex word, the first of the mutex, holds its owner's thread id (the
    // kernel's robust-futex protocol), with the waiters' and the owner-died bits above.
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(lock->bytes));
    return static_cast<int32_t>(word.load() & FUTEX_TID_MASK);
}

bool os_lock_force_free(node_os_lock* lock) {
    if (!os_lock_init(lock)) {
        return false;
    }
    futex_call(reinterpret_cast<uint32_t*>(lock->bytes), FUTEX_WAKE, 0x7FFFFFFF, nullptr);
    return true;
}
