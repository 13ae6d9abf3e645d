// qvx_pid_reuse: runs a command as a process with a given pid, for reproducing pid reuse by
// hand and in scripts: `qvx_pid_reuse PID -- CMD [ARG...]`. Waits for the command and exits
// with its exit status (128 + the signal when a signal ended it); 1 when it cannot get the pid
// within a few seconds, 2 on a usage error.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/soak/pid_reuse.h"

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: qvx_pid_reuse PID -- CMD [ARG...]\n");
        return 2;
    }
    char* end = nullptr;
    long wanted = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || wanted <= 1 || wanted > 0x3FFFFFFF) {
        std::fprintf(stderr, "qvx_pid_reuse: not a pid: %s\n", argv[1]);
        return 2;
    }
    std::fflush(nullptr);
    pid_t pid = fork_with_pid(static_cast<pid_t>(wanted), 10000);
    if (pid < 0) {
        std::fprintf(stderr, "qvx_pid_reuse: cannot get pid %ld: %s\n", wanted,
                     std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        std::fprintf(stderr, "qvx_pid_reuse: cannot run %s: %s\n", argv[3], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
