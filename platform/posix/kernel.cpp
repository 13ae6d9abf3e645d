// Linux: the Windows kernel calls that the monitor makes, over pidfds, eventfds and pthreads,
// in the order of kernel.h. Any thread. The objects live in the handle table (handles.cpp),
// the last error in last_error.cpp; a wait asks the kernel which of its objects' fds are ready
// (poll for one, the thread's epoll set for several: wait_set.cpp) and then takes the lowest one
// that it can. A mutex's state lives in user space: its fd only wakes the threads that sleep on
// it, so that the table mutex's usual take and release make no system call.
#include "platform/posix/kernel.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include "platform/posix/handles.h"
#include "platform/posix/last_error.h"
#include "platform/posix/wait_set.h"

namespace {

// Adds one to an eventfd's counter. A counter at its top is signalled already.
void post(int fd) {
    std::uint64_t one = 1;
    ssize_t written;
    do {
        written = write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

// Takes an eventfd's pending signal; false when another waiter took it first. The fd is
// non-blocking, so a lost race costs one failed read, never a block.
bool take_signal(int fd) {
    std::uint64_t count;
    ssize_t got;
    do {
        got = read(fd, &count, sizeof count);
    } while (got < 0 && errno == EINTR);
    return got == sizeof count;
}

std::int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// poll's time-out for what is left until the deadline: whole milliseconds rounded up, so that a
// wait never ends before its time.
int poll_timeout(std::int64_t deadline_ns) {
    std::int64_t left = deadline_ns - now_ns();
    if (left <= 0) {
        return 0;
    }
    std::int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool owned_by_caller(const kernel_object* object) {
    return object->kind == object_mutex && object->owner.load() == pthread_self();
}

// Takes a free mutex for the caller: one atomic operation. A thread that has slept on the mutex
// takes it as contended, since others may still sleep on it and would miss its next release
// otherwise (the notice that woke this thread may be the only one, and it took it).
bool try_lock(kernel_object* object, bool has_slept) {
    unsigned expected = mutex_free;
    if (!object->lock_state.compare_exchange_strong(expected,
                                                    has_slept ? mutex_contended : mutex_taken)) {
        return false;
    }
    // The release that freed it cleared owner before; this exchange orders its last write of
    // takes before the one here.
    object->owner.store(pthread_self());
    object->takes = 1;
    return true;
}

// Before the caller sleeps on a mutex that another thread owns: marks it contended, so that its
// release writes a notice. False when it is free by now: the caller looks again, not sleeps.
bool announce_wait(kernel_object* object) {
    unsigned state = object->lock_state.load();
    while (state != mutex_contended) {
        if (state == mutex_free) {
            return false;
        }
        if (object->lock_state.compare_exchange_weak(state, mutex_contended)) {
            return true;
        }
    }
    return true;
}

// Announces the caller's sleep on every mutex of the wait that it does not own; false when one
// of them is free.
bool announce_waits(DWORD count, kernel_object* const* objects) {
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->kind == object_mutex && !owned_by_caller(objects[i]) &&
            !announce_wait(objects[i])) {
            return false;
        }
    }
    return true;
}

// Takes the object if it was found signalled (or, for a mutex, is free or the caller's), and
// says whether it did. A process stays signalled and so does a manual-reset event; an
// auto-reset event's signal goes to this wait alone.
bool take(kernel_object* object, bool ready, bool has_slept) {
    if (owned_by_caller(object)) {
        ++object->takes;
        return true;
    }
    if (object->kind == object_mutex) {
        // Its state, not its fd, tells whether it is free; a notice this wait saw is spent.
        if (ready) {
            take_signal(object->fd);
        }
        return try_lock(object, has_slept);
    }
    if (!ready) {
        return false;
    }
    switch (object->kind) {
    case object_process:
        return true;
    case object_event:
        return object->manual_reset || take_signal(object->fd);
    default:
        return false;
    }
}

// Waits up to timeout milliseconds (-1: without limit) until an object is signalled and marks
// the ready ones; -1 with errno on failure. One object is polled; several go through the
// thread's epoll set, which stays registered for the next wait (wait_set.h says why).
int find_ready(DWORD count, kernel_object* const* objects, int timeout, bool* ready) {
    if (count > 1) {
        return wait_set_ready(count, objects, timeout, ready);
    }
    pollfd fd = {objects[0]->fd, POLLIN, 0};
    int found = poll(&fd, 1, timeout);
    ready[0] = found > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return found;
}

// Waits until one of the objects can be taken and takes the lowest such one. A signal that a
// lost race or a lower position left behind is found again on the next round.
DWORD wait_and_take(DWORD count, kernel_object* const* objects, DWORD milliseconds) {
    bool owns_one = false;
    for (DWORD i = 0; i < count; ++i) {
        owns_one = owns_one || owned_by_caller(objects[i]);
    }
    const bool infinite = milliseconds == INFINITE;
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(milliseconds) * 1000000;
    // A mutex at the lowest position that is free (or the caller's) is taken without asking
    // the kernel anything: the table mutex's usual case.
    if (objects[0]->kind == object_mutex && take(objects[0], false, false)) {
        return WAIT_OBJECT_0;
    }
    bool has_slept = false;
    for (;;) {
        // A mutex that the caller owns is taken at once, but a lower position may be
        // signalled too: one look without waiting tells.
        int timeout = owns_one ? 0 : infinite ? -1 : poll_timeout(deadline);
        if (timeout != 0) {
            has_slept = true;
            if (!announce_waits(count, objects)) {
                timeout = 0; // a mutex came free meanwhile: look, do not sleep
            }
        }
        bool ready[MAXIMUM_WAIT_OBJECTS] = {};
        if (find_ready(count, objects, timeout, ready) < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastError(windows_error(errno));
            return WAIT_FAILED;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (take(objects[i], ready[i], has_slept)) {
                return WAIT_OBJECT_0 + i;
            }
        }
        if (!infinite && poll_timeout(deadline) == 0) {
            return WAIT_TIMEOUT;
        }
    }
}

// Waits on handles that the caller has checked for count and array. Every handle is looked up
// before the wait, so one bad handle fails the whole wait before it takes anything.
DWORD wait_for_any(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    kernel_object* objects[MAXIMUM_WAIT_OBJECTS];
    if (!reference_objects(count, handles, object_none, objects)) {
        return WAIT_FAILED; // ERROR_INVALID_HANDLE set
    }
    DWORD result = wait_and_take(count, objects, milliseconds);
    release_objects(count, objects);
    return result;
}

// A new eventfd holding count, or -1 with the last error set.
int new_eventfd(unsigned count) {
    raise_open_file_limit();
    int fd = eventfd(count, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        SetLastError(windows_error(errno));
    }
    return fd;
}

// What the thread start hands to the new thread.
struct thread_start {
    void (*routine)(void*);
    void* argument;
};

void* run_thread(void* start_address) {
    thread_start start = *static_cast<thread_start*>(start_address);
    delete static_cast<thread_start*>(start_address);
    start.routine(start.argument);
    return nullptr;
}

// The stack for a requested size: at least the platform's minimum (sanitizers need more), in
// whole pages. Windows rounds small requests up in the same way.
std::size_t stack_size_for(unsigned requested) {
#if defined(QVX_SANITIZE)
    const std::size_t floor = 64 * 1024;
#else
    const std::size_t floor = PTHREAD_STACK_MIN;
#endif
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = requested < floor ? floor : requested;
    return (size + page - 1) / page * page;
}

} // namespace

HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id) {
    // Access rights are not kept: every handle may be waited on. Handles are never inherited.
    (void)desired_access;
    (void)inherit_handle;
    raise_open_file_limit();
    // Ids above INT_MAX would turn negative; Windows gives 87 for them as for any unknown id.
    if (process_id == 0 || process_id > INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A process that has ended but is not reaped yet still opens, already signalled.
    int fd = pidfd_open(static_cast<pid_t>(process_id), 0);
    if (fd < 0) {
        SetLastError(windows_error(errno));
        return nullptr;
    }
    return insert_object(object_process, fd, false, false);
}

BOOL CloseHandle(HANDLE object) {
    return close_handle(object) ? TRUE : FALSE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name) {
    (void)attributes;
    // Named objects are shared between processes on Windows; the monitor needs none.
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    int fd = new_eventfd(initial_state ? 1 : 0);
    if (fd < 0) {
        return nullptr;
    }
    HANDLE event = insert_object(object_event, fd, manual_reset != FALSE, false);
    if (event != nullptr) {
        SetLastError(ERROR_SUCCESS); // as Windows does for a new unnamed object
    }
    return event;
}

BOOL SetEvent(HANDLE event) {
    kernel_object* object;
    if (!reference_objects(1, &event, object_event, &object)) {
        return FALSE;
    }
    // An auto-reset event's counter may grow past 1; the one read that takes it clears it all.
    post(object->fd);
    release_objects(1, &object);
    return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
    (void)attributes;
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // The eventfd carries the release notices to threads that sleep on the mutex.
    int fd = new_eventfd(0);
    if (fd < 0) {
        return nullptr;
    }
    HANDLE mutex = insert_object(object_mutex, fd, false, initial_owner != FALSE);
    if (mutex != nullptr) {
        SetLastError(ERROR_SUCCESS);
    }
    return mutex;
}

BOOL ReleaseMutex(HANDLE mutex) {
    kernel_object* object;
    if (!reference_objects(1, &mutex, object_mutex, &object)) {
        return FALSE;
    }
    BOOL released = owned_by_caller(object) ? TRUE : FALSE;
    if (!released) {
        SetLastError(ERROR_NOT_OWNER);
    } else if (--object->takes == 0) {
        // A thread that ends while it owns a mutex keeps it for good: Windows would hand it
        // on as abandoned, which the monitor never needs.
        object->owner.store(0);
        if (object->lock_state.exchange(mutex_free) == mutex_contended) {
            post(object->fd);
        }
    }
    release_objects(1, &object);
    return released;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return wait_for_any(1, &object, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Windows faults reading a null array; a failed wait is the safe answer.
    if (handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Only waits for any one object are offered: the monitor never waits for all of them.
    if (wait_all) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return wait_for_any(count, handles, milliseconds);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield(); // Windows gives up the rest of the time slice
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) {
            pause();
        }
    }
    std::int64_t until = now_ns() + static_cast<std::int64_t>(milliseconds) * 1000000;
    timespec deadline = {static_cast<time_t>(until / 1000000000),
                         static_cast<long>(until % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

std::uintptr_t _beginthread(void (*start_address)(void*), unsigned stack_size, void* arglist) {
    if (start_address == nullptr) {
        errno = EINVAL; // as the run-time library does; the last error stays
        return static_cast<std::uintptr_t>(-1);
    }
    thread_start* start = new (std::nothrow) thread_start{start_address, arglist};
    if (start == nullptr) {
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return static_cast<std::uintptr_t>(-1);
    }
    // Nobody joins the thread, as nobody keeps a handle of a thread from _beginthread.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
        pthread_attr_setstacksize(&attributes, stack_size_for(stack_size));
    }
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, run_thread, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete start;
        errno = error;
        SetLastError(windows_error(error));
        return static_cast<std::uintptr_t>(-1);
    }
    return static_cast<std::uintptr_t>(thread);
}

void _endthread(void) {
    pthread_exit(nullptr);
}
