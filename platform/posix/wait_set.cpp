// Linux: each thread's epoll set for its multi-object waits. Runs on the waiting thread; the
// set and its record are that thread's own and reached by nobody else.
//
// Registrations are one-shot and carry the object's generation. What stays registered for an
// object of an earlier wait (until its fd closes) therefore wakes a later wait at most once,
// with a generation that matches no object of that wait, and is passed over; so the set is
// never cleaned, only each wait's objects armed.
#include "platform/posix/wait_set.h"

#include <cerrno>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

struct registration {
    const kernel_object* object;
    unsigned generation;
    bool armed; // registered and not reported since, so it will report
};

// The calling thread's epoll fd, and the registrations of the objects of its last wait.
struct wait_set {
    int epfd = -1;
    registration known[MAXIMUM_WAIT_OBJECTS];
    DWORD known_count = 0;
    ~wait_set() {
        if (epfd >= 0) {
            close(epfd);
        }
    }
};

thread_local wait_set own;
pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

// A child of fork shares the parent's epoll set; waiting on it would take the parent's
// reports. The child, whose only thread is the one that forked, starts a set of its own.
void forget_set_in_child() {
    if (own.epfd >= 0) {
        close(own.epfd);
    }
    own.epfd = -1;
    own.known_count = 0;
}

void install_fork_handler() {
    pthread_atfork(nullptr, nullptr, forget_set_in_child);
}

bool known_at(const kernel_object* object, DWORD i) {
    return i < own.known_count && own.known[i].object == object &&
           own.known[i].generation == object->generation;
}

const registration* find_known(const kernel_object* object, DWORD position) {
    // The usual cases: the same object at the same position, or one position higher in the
    // last wait, when an object below it was taken out of the array (a watcher's cleanup).
    if (known_at(object, position)) {
        return &own.known[position];
    }
    if (known_at(object, position + 1)) {
        return &own.known[position + 1];
    }
    for (DWORD i = 0; i < own.known_count; ++i) {
        if (own.known[i].object == object && own.known[i].generation == object->generation) {
            return &own.known[i];
        }
    }
    return nullptr;
}

// Registers the object or re-arms its registration. An object of an older wait may still be
// registered although this thread's record forgot it: the kernel's answer decides.
bool arm(const kernel_object* object, bool registered) {
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = object->generation;
    int op = registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(own.epfd, op, object->fd, &event) == 0) {
        return true;
    }
    if (errno != EEXIST && errno != ENOENT) {
        return false;
    }
    op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    return epoll_ctl(own.epfd, op, object->fd, &event) == 0;
}

// Arms every object of this wait and makes them the record.
bool arm_all(DWORD count, kernel_object* const* objects) {
    registration next[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        const registration* known = find_known(objects[i], i);
        if ((known == nullptr || !known->armed) && !arm(objects[i], known != nullptr)) {
            own.known_count = 0; // the kernel's set is unsure now; the next wait asks it again
            return false;
        }
        next[i] = {objects[i], objects[i]->generation, true};
    }
    for (DWORD i = 0; i < count; ++i) {
        own.known[i] = next[i];
    }
    own.known_count = count;
    return true;
}

// One report: every position of the reported object is ready; its registration is spent.
int mark_reported(unsigned generation, DWORD count, kernel_object* const* objects, bool* ready) {
    int marked = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->generation == generation) {
            ready[i] = true;
            own.known[i].armed = false;
            ++marked;
        }
    }
    return marked;
}

} // namespace

int wait_set_ready(DWORD count, kernel_object* const* objects, int timeout, bool* ready) {
    if (own.epfd < 0) {
        pthread_once(&fork_handler_once, install_fork_handler);
        own.epfd = epoll_create1(EPOLL_CLOEXEC);
        if (own.epfd < 0) {
            return -1;
        }
    }
    if (!arm_all(count, objects)) {
        return -1;
    }
    epoll_event events[MAXIMUM_WAIT_OBJECTS];
    int reported = epoll_wait(own.epfd, events, MAXIMUM_WAIT_OBJECTS, timeout);
    if (reported < 0) {
        return -1;
    }
    int marked = 0;
    for (int i = 0; i < reported; ++i) {
        marked += mark_reported(static_cast<unsigned>(events[i].data.u64), count, objects, ready);
    }
    return marked;
}
