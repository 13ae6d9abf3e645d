// Forcing pid reuse (pid_reuse.h).
#include "tests/soak/pid_reuse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

bool last_fast = false;
int64_t forks = 0;

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long pid_max() {
    long value = 32768; // the kernel's default when the file cannot be read
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%ld", &value) != 1) {
            value = 32768;
        }
        std::fclose(f);
    }
    return value;
}

// A process (a zombie too) holds the pid.
bool pid_in_use(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

bool set_last_pid(int fd, pid_t last) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(last));
    return pwrite(fd, text, static_cast<size_t>(n), 0) == n;
}

// One fork: the child returns 0 only when it has the wanted pid; otherwise it ends at once and
// the parent reaps it. Returns the child's pid in the parent, 0 in the right child, -1 when
// fork failed.
pid_t fork_once(pid_t wanted) {
    ++forks;
    pid_t pid = fork();
    if (pid == 0) {
        if (getpid() != wanted) {
            _exit(0);
        }
        return 0;
    }
    if (pid > 0 && pid != wanted) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return pid;
}

} // namespace

pid_t fork_with_pid(pid_t wanted, int32_t limit_ms) {
    if (wanted <= 1 || wanted >= pid_max()) {
        errno = EINVAL;
        return -1;
    }
    int64_t deadline = now_ms() + limit_ms;
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    for (;;) {
        if (pid_in_use(wanted)) {
            if (fd >= 0) {
                close(fd);
            }
            errno = EBUSY;
            return -1;
        }
        bool fast = fd >= 0 && set_last_pid(fd, wanted - 1);
        if (!fast && fd >= 0) {
            close(fd); // not ours to write (no privilege): count the pids round instead
            fd = -1;
        }
        pid_t pid = fork_once(wanted);
        if (pid == 0) {
            if (fd >= 0) {
                close(fd);
            }
            last_fast = fast;
            return 0;
        }
        if (pid == wanted) {
            if (fd >= 0) {
                close(fd);
            }
            last_fast = fast;
            return pid;
        }
        int error = errno;
        if (pid < 0 && error != EAGAIN) {
            if (fd >= 0) {
                close(fd);
            }
            errno = error;
            return -1;
        }
        if (now_ms() >= deadline) {
            if (fd >= 0) {
                close(fd);
            }
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

bool pid_reuse_fast() {
    return last_fast;
}

int64_t pid_reuse_forks() {
    return forks;
}
