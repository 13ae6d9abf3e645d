// Test fixture, Linux: helper processes started with posix_spawn, ended with kill and reaped
// with waitpid. Runs on the test's main thread.
#include "tests/support/child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

const char* const test_child_program = QVX_TEST_CHILD_PROGRAM;

// How long reap_child waits for a helper's end before it ends the helper itself.
static const auto reap_wait = std::chrono::seconds(10);

// Starts the helper with the given arguments, a pipe as its standard input and /dev/null as
// its output. Both ends of the pipe are close-on-exec, so no other child inherits the test's
// end and its close always reaches this helper; the test's own output is not the helper's, so
// a helper never holds the pipe that ctest reads until its end.
static bool spawn_helper(test_child& child, char* const* argv) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int error = posix_spawn(&pid, test_child_program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (error != 0) {
        close(input[1]);
        return false;
    }
    child.pid = static_cast<std::uint32_t>(pid);
    child.input = input[1];
    child.ended = false;
    return true;
}

bool start_child(test_child& child) {
    char* argv[] = {const_cast<char*>(test_child_program), nullptr};
    return spawn_helper(child, argv);
}

bool start_exiting_child(test_child& child, int status) {
    char status_text[12];
    std::snprintf(status_text, sizeof status_text, "%d", status);
    char* argv[] = {const_cast<char*>(test_child_program), const_cast<char*>("exit"), status_text,
                    nullptr};
    return spawn_helper(child, argv);
}

bool end_child(test_child& child) {
    if (child.pid == 0 || kill(static_cast<pid_t>(child.pid), SIGKILL) != 0) {
        return false;
    }
    child.ended = true;
    return true;
}

// Reaps the process if it ends within reap_wait: its pid, 0 when it did not end in time, -1 on
// an error.
static pid_t wait_for_end(pid_t pid, int* status) {
    auto deadline = std::chrono::steady_clock::now() + reap_wait;
    for (;;) {
        pid_t reaped = waitpid(pid, status, WNOHANG);
        if (reaped != 0 && !(reaped < 0 && errno == EINTR)) {
            return reaped;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int reap_child(test_child& child) {
    if (child.pid == 0) {
        return -2;
    }
    pid_t pid = static_cast<pid_t>(child.pid);
    int status = 0;
    pid_t reaped = wait_for_end(pid, &status);
    bool in_time = reaped != 0;
    if (!in_time) {
        // A helper that did not end in time is ended here, so that no test leaves one behind.
        kill(pid, SIGKILL);
        reaped = wait_for_end(pid, &status);
    }
    if (child.input >= 0) {
        close(static_cast<int>(child.input));
        child.input = -1;
    }
    child.pid = 0;
    if (reaped <= 0 || !in_time) {
        return -2;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return child.ended && WIFSIGNALED(status) ? child_ended : -2;
}

test_child::~test_child() {
    if (pid != 0) {
        if (!ended) {
            end_child(*this);
        }
        reap_child(*this);
    }
}
