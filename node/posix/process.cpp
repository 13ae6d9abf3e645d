// Linux: process identity and liveness, from kill(pid, 0) and /proc/PID/stat.
#include "node/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int32_t node_own_pid() {
    return static_cast<int32_t>(getpid());
}

bool process_alive(int32_t pid) {
    if (pid <= 0) {
        return false;
    }
    if (kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    // A zombie has ended: only its exit status waits for its parent.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno != ENOENT;
    }
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return true;
    }
    text[n] = '\0';
    const char* end_of_name = std::strrchr(text, ')');
    if (end_of_name == nullptr || end_of_name[1] == '\0') {
        return true;
    }
    char state = end_of_name[2];
    return state != 'Z' && state != 'X';
}
