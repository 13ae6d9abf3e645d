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
static const int reap_wait_ms = 10000;

// Starts the program with the given arguments, a pipe as its standard input and the file at
// output (else /dev/null) as its output. Both ends of the pipe are close-on-exec, so no other
// child inherits the test's end and its close always reaches this helper; the test's own output
// is not the helper's, so a helper never holds the pipe that ctest reads until its end.
static bool spawn(test_child& child, const char* program, char* const* argv,
                  const char* output = nullptr) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    if (output != nullptr) {
        posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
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
    return spawn(child, test_child_program, argv);
}

bool start_exiting_child(test_child& child, int status) {
    char status_text[12];
    std::snprintf(status_text, sizeof status_text, "%d", status);
    char* argv[] = {const_cast<char*>(test_child_program), const_cast<char*>("exit"), status_text,
                    nullptr};
    return spawn(child, test_child_program, argv);
}

bool start_program(test_child& child, const char* program,
                   const std::vector<std::string>& arguments, const char* output) {
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return spawn(child, program, argv.data(), output);
}

void close_input(test_child& child) {
    if (child.input >= 0) {
        close(static_cast<int>(child.input));
        child.input = -1;
    }
}

bool end_child(test_child& child) {
    if (child.pid == 0 || kill(static_cast<pid_t>(child.pid), SIGKILL) != 0) {
        return false;
    }
    child.ended = true;
    return true;
}

int wait_child(test_child& child, int limit_ms) {
    if (child.pid == 0) {
        return -2;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    pid_t reaped;
    for (;;) {
        reaped = waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
        if (reaped != 0 && !(reaped < 0 && errno == EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return child_running;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close_input(child);
    child.pid = 0;
    if (reaped < 0) {
        return -2;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return child.ended && WIFSIGNALED(status) ? child_ended : -2;
}

int reap_child(test_child& child) {
    int result = wait_child(child, reap_wait_ms);
    if (result == child_running) {
        // A helper that did not end in time is ended here, so that no test leaves one behind.
        kill(static_cast<pid_t>(child.pid), SIGKILL);
        wait_child(child, reap_wait_ms);
        return -2;
    }
    return result;
}

test_child::~test_child() {
    if (pid != 0) {
        if (!ended) {
            end_child(*this);
        }
        reap_child(*this);
    }
}
