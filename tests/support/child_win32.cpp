// Test fixture, Windows: helper processes started with CreateProcessA, ended with
// TerminateProcess through a handle opened by their pid, and reaped by waiting on the handle
// that CreateProcessA gave. Runs on the test's main thread. Calls kernel32 directly, never
// through the fault-injection table, so a test that patches the table still has its fixture.
#include "tests/support/child.h"

#include <cstdio>
#include <windows.h>

const char* const test_child_program = QVX_TEST_CHILD_PROGRAM;

// The exit code that end_child gives a helper, so that reap_child can tell it apart.
static const UINT ended_exit_code = 0xC0DE;

// Starts the helper with the given arguments and a pipe as its standard input. Only the
// helper's end of the pipe is inheritable, so the test's end closes when the test ends.
static bool spawn_helper(test_child& child, const char* arguments) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE input_read = nullptr;
    HANDLE input_write = nullptr;
    if (!CreatePipe(&input_read, &input_write, &inheritable, 0)) {
        return false;
    }
    SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    char command_line[MAX_PATH + 64];
    std::snprintf(command_line, sizeof command_line, "\"%s\"%s", test_child_program, arguments);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_read;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    BOOL started = CreateProcessA(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &info);
    CloseHandle(input_read);
    if (!started) {
        CloseHandle(input_write);
        return false;
    }
    CloseHandle(info.hThread);
    child.pid = info.dwProcessId;
    child.process = info.hProcess;
    child.input = reinterpret_cast<std::intptr_t>(input_write);
    child.ended = false;
    return true;
}

bool start_child(test_child& child) {
    return spawn_helper(child, "");
}

bool start_exiting_child(test_child& child, int status) {
    char arguments[24];
    std::snprintf(arguments, sizeof arguments, " exit %d", status);
    return spawn_helper(child, arguments);
}

bool end_child(test_child& child) {
    if (child.pid == 0) {
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, child.pid);
    if (process == nullptr) {
        return false;
    }
    BOOL terminated = TerminateProcess(process, ended_exit_code);
    CloseHandle(process);
    if (!terminated) {
        return false;
    }
    child.ended = true;
    return true;
}

int reap_child(test_child& child) {
    if (child.pid == 0) {
        return -2;
    }
    HANDLE process = static_cast<HANDLE>(child.process);
    DWORD exit_code = 0;
    bool reaped = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
                  GetExitCodeProcess(process, &exit_code);
    CloseHandle(process);
    CloseHandle(reinterpret_cast<HANDLE>(child.input));
    child.process = nullptr;
    child.input = -1;
    child.pid = 0;
    if (!reaped) {
        return -2;
    }
    if (child.ended && exit_code == ended_exit_code) {
        return child_ended;
    }
    return static_cast<int>(exit_code);
}

test_child::~test_child() {
    if (pid != 0) {
        if (!ended) {
            end_child(*this);
        }
        reap_child(*this);
    }
}
