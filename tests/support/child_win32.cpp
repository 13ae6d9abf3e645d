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

// How long reap_child waits for a helper's end before it ends the helper itself.
static const DWORD reap_wait_ms = 10000;

// Starts the helper with the given arguments, a pipe as its standard input and the NUL device
// as its output. It inherits these two handles and no other: not the test's end of the pipe,
// so that the helper sees the pipe's end when the test ends, and not the test's own output,
// which ctest reads until every holder has closed it, so that a helper that outlived its test
// would keep ctest waiting.
static bool spawn_helper(test_child& child, const char* arguments) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE input_read = nullptr;
    HANDLE input_write = nullptr;
    if (!CreatePipe(&input_read, &input_write, &inheritable, 0)) {
        return false;
    }
    SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    HANDLE output = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr);
    HANDLE inherited[2] = {input_read, output};
    alignas(8) char list_buffer[64];
    SIZE_T list_size = sizeof list_buffer;
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer);
    bool listed =
        output != INVALID_HANDLE_VALUE && InitializeProcThreadAttributeList(list, 1, 0, &list_size);
    bool started = false;
    PROCESS_INFORMATION info = {};
    if (listed) {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr)) {
            char command_line[MAX_PATH + 64];
            std::snprintf(command_line, sizeof command_line, "\"%s\"%s", test_child_program,
                          arguments);
            STARTUPINFOEXA startup = {};
            startup.StartupInfo.cb = sizeof startup;
            startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdInput = input_read;
            startup.StartupInfo.hStdOutput = output;
            startup.StartupInfo.hStdError = output;
            startup.lpAttributeList = list;
            started = CreateProcessA(nullptr, command_line, nullptr, nullptr, TRUE,
                                     EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                     &startup.StartupInfo, &info);
        }
        DeleteProcThreadAttributeList(list);
    }
    CloseHandle(input_read);
    if (output != INVALID_HANDLE_VALUE) {
        CloseHandle(output);
    }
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
    bool ended = WaitForSingleObject(process, reap_wait_ms) == WAIT_OBJECT_0;
    if (!ended) {
        // A helper that did not end in time is ended here, so that no test leaves one behind.
        TerminateProcess(process, ended_exit_code);
        WaitForSingleObject(process, reap_wait_ms);
    }
    DWORD exit_code = 0;
    bool reaped = ended && GetExitCodeProcess(process, &exit_code);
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
