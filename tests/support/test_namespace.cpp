// qvx_test_namespace PROGRAM [ARGS...]: runs a test program in a pid namespace of its own, so
// that whatever the test starts (a keeper and its monitor that `qvxnode start` detached, clients,
// helpers in sessions of their own) ends with the test, however the test ends: its own exit, a
// crash, or ctest's kill at the time-out. The namespace's first process reaps every process
// left to it, and when the test's process ends it ends too, and the kernel then kills every
// process that is still in the namespace. If this program itself is killed (SIGKILL), that first
// process gets SIGKILL as well (PR_SET_PDEATHSIG), with the same effect.
//
// The test also gets a temporary directory of its own (TMPDIR, mode 0711 so that a tool run as
// another user can pass through it), removed when the test has ended: the pids that a test's
// files record mean something in its namespace alone.
//
// Making the namespace needs root (CAP_SYS_ADMIN). Without it the program runs as it is, and
// the test ends what it started itself, as far as it can.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

pid_t forward_to = 0; // where SIGTERM, SIGINT and SIGHUP go on

void forward(int signal) {
    if (forward_to > 0) {
        kill(forward_to, signal);
    }
}

void forward_signals() {
    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

// A wait status as an exit status: the code, or 128 and the signal.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 127;
        }
    }
    return status;
}

[[noreturn]] void run(char** argv) {
    execv(argv[0], argv);
    std::fprintf(stderr, "qvx_test_namespace: %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

// The namespace's first process: its own /proc, the test as its child, and every orphan of the
// namespace reaped until the test ends. Its exit ends the namespace.
[[noreturn]] void first_process(char** argv, int parent_alive) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above: then its end of the pipe is closed.
    pollfd check{parent_alive, POLLIN, 0};
    if (poll(&check, 1, 0) != 0) {
        _exit(127);
    }
    close(parent_alive);
    // A /proc of this namespace, in a mount namespace of its own: the tests read processes
    // there by the pids they see.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::perror("qvx_test_namespace: mount /proc");
        _exit(127);
    }
    pid_t test = fork();
    if (test < 0) {
        _exit(127);
    }
    if (test == 0) {
        run(argv);
    }
    forward_to = test;
    forward_signals();
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, 0);
        if (ended == test) {
            _exit(exit_status(status));
        }
        if (ended < 0 && errno != EINTR) {
            _exit(127);
        }
    }
}

std::string private_tmpdir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qvx-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0711) != 0) {
        return "";
    }
    return pattern;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qvx_test_namespace PROGRAM [ARGS...]\n");
        return 2;
    }
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        run(argv + 1); // not root: the test as it is
    }
    std::string tmpdir = private_tmpdir();
    if (tmpdir.empty()) {
        std::perror("qvx_test_namespace: mkdtemp");
        return 127;
    }
    setenv("TMPDIR", tmpdir.c_str(), 1);
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) {
        return 127;
    }
    pid_t first = fork();
    if (first < 0) {
        return 127;
    }
    if (first == 0) {
        close(alive[1]);
        first_process(argv + 1, alive[0]);
    }
    close(alive[0]);
    forward_to = first;
    forward_signals();
    int status = wait_for(first);
    std::error_code ignored;
    std::filesystem::remove_all(tmpdir, ignored);
    int code = exit_status(status);
    if (code > 128) {
        // The test died of a signal: so does this program, for ctest to say so.
        std::signal(code - 128, SIG_DFL);
        std::raise(code - 128);
    }
    return code;
}
