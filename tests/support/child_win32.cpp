// Test fixture, Windows: helper processes started with CreateProcessA, ended with
// TerminateProcess through a handle opened by their pid, and reaped by waiting on the handle
// that CreateProcessA gave. Runs on the test's main thread. Calls kernel32 directly, never
// through the fault-injection table, so a test that patches the table still has its fixture.
#include "tests/support/child.h"

#include <string>
#include <windows.h>
#include "node/win32/command_line.h"

const char* const test_child_program = QVX_TEST_CHILD_PROGRAM;

// The exit code that end_child gives a helper, so that reap_child can tell it apart.
static const UINT ended_exit_code = 0xC0DE;

// How long reap_child waits for a helper's end before it ends the helper itself.
static const DWORD reap_wait_ms = 10000;

// Starts the command line with a pipe as its standard input and the file at output (created or
// truncated), else the NUL device, as its output. It inherits these two handles and no other:
// not the test's end of the pipe, so that the helper sees the pipe's end when the test ends, and
// not the test's own output, which ctest reads until every holder has closed it, so that a
// helper that outlived its test would keep ctest waiting.
static bool spawn(test_child& child, std::string command_line, const char* output = nullptr) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE input_read = nullptr;
    HANDLE input_write = nullptr;
    if (!CreatePipe(&input_read, &input_write, &inheritable, 0)) {
        return false;
    }
    SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    HANDLE out = output != nullptr
                     ? CreateFileA(output, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                     : CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);
    HANDLE inherited[2] = {input_read, out};
    alignas(8) char list_buffer[64];
    SIZE_T list_size = sizeof list_buffer;
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer);
    bool listed =
        out != INVALID_HANDLE_VALUE && InitializeProcThreadAttributeList(list, 1, 0, &list_size);
    bool started = false;
    PROCESS_INFORMATION info = {};
    if (listed) {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr)) {
            STARTUPINFOEXA startup = {};
            startup.StartupInfo.cb = sizeof startup;
            startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdInput = input_read;
            startup.StartupInfo.hStdOutput = out;
            startup.StartupInfo.hStdError = out;
            startup.lpAttributeList = list;
            started = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                     EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                     &startup.StartupInfo, &info);
        }
        DeleteProcThreadAttributeList(list);
    }
    CloseHandle(input_read);
    if (out != INVALID_HANDLE_VALUE) {
        CloseHandle(out);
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

static std::string helper_line(const std::vector<std::string>& arguments) {
    std::string line;
    win32_add_argument(line, test_child_program);
    for (const std::string& argument : arguments) {
        win32_add_argument(line, argument);
    }
    return line;
}

bool start_child(test_child& child) {
    return spawn(child, helper_line({}));
}

bool start_exiting_child(test_child& child, int status) {
    return spawn(child, helper_line({"exit", std::to_string(status)}));
}

bool start_program(test_child& child, const char* program,
                   const std::vector<std::string>& arguments, const char* output) {
    std::string line;
    win32_add_argument(line, program);
    for (const std::string& argument : arguments) {
        win32_add_argument(line, argument);
    }
    return spawn(child, line, output);
}

void close_input(test_child& child) {
    if (child.input != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(child.input));
        child.input = -1;
    }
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

int wait_child(test_child& child, int limit_ms) {
    if (child.pid == 0) {
        return -2;
    }
    HANDLE process = static_cast<HANDLE>(child.process);
    DWORD waited = WaitForSingleObject(process, limit_ms < 0 ? 0 : static_cast<DWORD>(limit_ms));
    if (waited == WAIT_TIMEOUT) {
        return child_running;
    }
    DWORD exit_code = 0;
    bool reaped = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &exit_code);
    CloseHandle(process);
    close_input(child);
    child.process = nullptr;
    child.pid = 0;
    if (!reaped) {
        return -2;
    }
    if (child.ended && exit_code == ended_exit_code) {
        return child_ended;
    }
    return static_cast<int>(exit_code);
}

int reap_child(test_child& child) {
    int result = wait_child(child, reap_wait_ms);
    if (result == child_running) {
        // A helper that did not end in time is ended here, so that no test leaves one behind.
        TerminateProcess(static_cast<HANDLE>(child.process), ended_exit_code);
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
