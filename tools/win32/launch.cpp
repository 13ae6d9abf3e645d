// Windows: the processes that qvxnode starts, by CreateProcess. The keeper is qvxnode.exe once
// more, detached, started with a command line that only qvxnode makes; the monitor a child of
// the keeper; run's command a child of run, made suspended, registered and then let go, since
// Windows cannot replace a process's program. Each child inherits exactly the handles it is
// given (a handle list), never another handle of its parent: a pipe that a caller reads until
// its end must not stay open in a keeper that outlives the tool.
#include "tools/launch.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node/directory.h"
#include "node/monitor.h"
#include "node/segment.h"
#include "node/win32/access.h"
#include "node/win32/reason.h"
#include "node/win32/command_line.h"

namespace {

std::string reason(DWORD error) {
    char text[512];
    win32_reason(text, sizeof text, "", "", error);
    return text + 3; // past " : ", the empty what and path
}

// Starts the program with the command line and these standard handles, which it inherits and
// no other. Null handles stay unset.
bool spawn(const std::string& program, std::string command_line, HANDLE in, HANDLE out, HANDLE err,
           DWORD flags, PROCESS_INFORMATION* info, DWORD* error) {
    HANDLE inherited[3];
    DWORD count = 0;
    for (HANDLE h : {in, out, err}) {
        bool seen = false;
        for (DWORD i = 0; i < count; ++i) {
            seen = seen || inherited[i] == h;
        }
        if (h != nullptr && h != INVALID_HANDLE_VALUE && !seen) {
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            inherited[count++] = h;
        }
    }
    alignas(8) char list_buffer[64];
    SIZE_T list_size = sizeof list_buffer;
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer);
    bool started = false;
    *error = 0;
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        *error = GetLastError();
        return false;
    }
    if (count == 0 ||
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  count * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXA startup = {};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = in;
        startup.StartupInfo.hStdOutput = out;
        startup.StartupInfo.hStdError = err;
        startup.lpAttributeList = count > 0 ? list : nullptr;
        started = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, count > 0,
                                 flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &startup.StartupInfo, info) != 0;
    }
    if (!started) {
        *error = GetLastError();
    }
    DeleteProcThreadAttributeList(list);
    return started;
}

// The null device for reading and the node's monitor.out for appending, both inheritable. A
// monitor.out that is no regular file of this user (a reparse point in its place) is left alone,
// and the output goes to the null device.
bool open_detached_stdio(HANDLE* in, HANDLE* out) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    char path[node_path_size];
    node_file(path, sizeof path, node_monitor_output_file);
    *in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                      OPEN_EXISTING, 0, nullptr);
    bool missing = false;
    char why[node_path_size + 200];
    *out = win32_open_node_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, "cannot open", &missing, why,
                                sizeof why);
    if (*out == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "qvxnode: start: %s: the monitor's output is not kept\n", why);
        *out = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    if (*out != INVALID_HANDLE_VALUE) {
        SetHandleInformation(*out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    return *in != INVALID_HANDLE_VALUE && *out != INVALID_HANDLE_VALUE;
}

void close_detached_stdio(HANDLE in, HANDLE out) {
    for (HANDLE h : {in, out}) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
}

bool has_extension(const std::string& path) {
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of("\\/:");
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// Whether the file may be run: it is there and no directory. *error when not.
bool runnable(const std::string& path, DWORD* error) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = GetLastError();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = ERROR_DIRECTORY;
        return false;
    }
    return true;
}

// The path as given, else with ".exe" when it has no extension.
bool runnable_as_command(const std::string& path, std::string* found, DWORD* error) {
    if (runnable(path, error)) {
        *found = path;
        return true;
    }
    DWORD first = *error;
    if (!has_extension(path) && runnable(path + ".exe", error)) {
        *found = path + ".exe";
        return true;
    }
    *error = first;
    return false;
}

bool missing_error(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME;
}

std::string own_program() {
    char self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    return n > 0 && n < sizeof self ? std::string(self, n) : "";
}

int monitor_cpu = launch_cpu_last; // qvxnode's, passed on to its keeper's command line

// The affinity mask of the monitor's process: one CPU, or 0 to leave it as it is.
DWORD_PTR monitor_mask() {
    DWORD_PTR own = 0, system = 0;
    if (monitor_cpu == launch_cpu_off ||
        !GetProcessAffinityMask(GetCurrentProcess(), &own, &system)) {
        return 0;
    }
    if (monitor_cpu >= 0) {
        return monitor_cpu < static_cast<int>(8 * sizeof(DWORD_PTR)) ? DWORD_PTR{1} << monitor_cpu
                                                                     : 0;
    }
    for (int c = 8 * sizeof(DWORD_PTR) - 1; c >= 0; --c) {
        if ((own >> c) & 1) {
            return DWORD_PTR{1} << c;
        }
    }
    return 0;
}

} // namespace

void launch_set_monitor_cpu(int cpu) {
    monitor_cpu = cpu;
}

int launch_monitor_cpu() {
    return monitor_cpu;
}

launch_found launch_find_command(const char* cmd) {
    launch_found found;
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::string name = cmd;
    if (name.find_first_of("\\/:") != std::string::npos) {
        if (runnable_as_command(name, &found.path, &error)) {
            return found;
        }
    } else if (!name.empty()) {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "";
        DWORD found_error = ERROR_FILE_NOT_FOUND;
        for (size_t at = 0; at <= dirs.size();) {
            size_t end = dirs.find(';', at);
            end = end == std::string::npos ? dirs.size() : end;
            std::string dir = end > at ? dirs.substr(at, end - at) : ".";
            DWORD e = 0;
            if (runnable_as_command(dir + "\\" + name, &found.path, &e)) {
                return found;
            }
            if (!missing_error(e)) {
                found_error = e; // there, but not to be run: remembered as a shell does
            }
            at = end + 1;
        }
        error = found_error;
        found.command_not_found = missing_error(error);
    }
    found.status = missing_error(error) ? 127 : 126;
    found.why = reason(error);
    return found;
}

bool launch_may_run(const char* path, std::string* why) {
    DWORD error = 0;
    if (!runnable(path, &error)) {
        *why = reason(error);
        return false;
    }
    return true;
}

std::string launch_monitor_on_path() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (size_t at = 0; at < dirs.size();) {
        size_t end = dirs.find(';', at);
        end = end == std::string::npos ? dirs.size() : end;
        DWORD error = 0;
        std::string candidate = dirs.substr(at, end - at) + "\\qvxhlm01.exe";
        if (end > at && runnable(candidate, &error)) {
            return candidate;
        }
        at = end + 1;
    }
    return "";
}

bool launch_keeper(const char* monitor_path, uint32_t policy, node_process* keeper,
                   std::string* why) {
    std::string program = own_program();
    std::string line;
    bool first = true;
    for (const std::string& word : keeper_words(monitor_path, policy)) {
        win32_add_argument(line, first ? program : word);
        first = false;
    }
    HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION info{};
    DWORD error = 0;
    std::fflush(nullptr);
    bool started = open_detached_stdio(&in, &out) &&
                   spawn(program, line, in, out, out, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                         &info, &error);
    if (!started && error == 0) {
        error = GetLastError();
    }
    close_detached_stdio(in, out);
    if (!started) {
        *why = "cannot start the monitor's keeper: " + reason(error);
        return false;
    }
    *keeper = {static_cast<int32_t>(info.dwProcessId), process_start_time(info.dwProcessId)};
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

namespace {

volatile LONG stop_asked_by_control = 0;

BOOL WINAPI note_control(DWORD control) {
    switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        InterlockedExchange(&stop_asked_by_control, 1);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void launch_keeper_signals() {
    SetConsoleCtrlHandler(note_control, TRUE);
}

void launch_note_stop() {
    InterlockedExchange(&stop_asked_by_control, 1);
}

int launch_stop_signal() {
    return InterlockedCompareExchange(&stop_asked_by_control, 0, 0) != 0 ? 2 : 0;
}

bool launch_is_stop_signal(int32_t) {
    return false;
}

bool launch_monitor(const char* path, launched_monitor* monitor, std::string* why) {
    std::string line;
    win32_add_argument(line, "qvxhlm01");
    HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION info{};
    DWORD error = 0;
    bool started =
        open_detached_stdio(&in, &out) &&
        spawn(path, line, in, out, out, DETACHED_PROCESS | CREATE_SUSPENDED, &info, &error);
    if (!started && error == 0) {
        error = GetLastError();
    }
    close_detached_stdio(in, out);
    if (!started) {
        *why = reason(error);
        return false;
    }
    // Kept on its CPU before its first instruction, so that every thread it starts is there.
    DWORD_PTR mask = monitor_mask();
    if (mask != 0 && !SetProcessAffinityMask(info.hProcess, mask)) {
        std::fprintf(stderr, "qvxnode: start: the monitor is not kept on one CPU: %s\n",
                     reason(GetLastError()).c_str());
        std::fflush(stderr);
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    monitor->process = {static_cast<int32_t>(info.dwProcessId),
                        process_start_time(info.dwProcessId)};
    monitor->handle = reinterpret_cast<intptr_t>(info.hProcess);
    return true;
}

// Windows has no signals: TerminateProcess gives the exit code it is told (1 from our kills).
bool launch_wait_monitor(launched_monitor& monitor, int32_t limit_ms, int32_t* kind,
                         int32_t* value) {
    HANDLE process = reinterpret_cast<HANDLE>(monitor.handle);
    if (WaitForSingleObject(process, static_cast<DWORD>(limit_ms)) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    monitor.handle = -1;
    *kind = end_exited;
    *value = static_cast<int32_t>(code);
    return true;
}

bool run_prepare(const std::string& path, const std::vector<char*>& words, run_child* child,
                 int* status, std::string* why) {
    std::string line;
    for (const char* word : words) {
        win32_add_argument(line, word);
    }
    PROCESS_INFORMATION info{};
    DWORD error = 0;
    std::fflush(nullptr);
    // Suspended: it runs no instruction before it is registered.
    if (!spawn(path, line, GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
               GetStdHandle(STD_ERROR_HANDLE), CREATE_SUSPENDED, &info, &error)) {
        *status = missing_error(error) ? 127 : 126;
        *why = reason(error);
        return false;
    }
    child->pid = static_cast<int32_t>(info.dwProcessId);
    child->process = reinterpret_cast<intptr_t>(info.hProcess);
    child->thread = reinterpret_cast<intptr_t>(info.hThread);
    return true;
}

void run_abandon(run_child& child) {
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    CloseHandle(reinterpret_cast<HANDLE>(child.thread));
    child.process = child.thread = -1;
}

int run_command(run_child& child, const std::string&, const std::vector<char*>&, int*,
                std::string*) {
    // Ctrl-C reaches every process of the console: the command takes it, qvxnode waits on.
    SetConsoleCtrlHandler(nullptr, TRUE);
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
    ResumeThread(reinterpret_cast<HANDLE>(child.thread));
    CloseHandle(reinterpret_cast<HANDLE>(child.thread));
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    child.process = child.thread = -1;
    return static_cast<int>(code);
}

const char* const launch_kill_name = "TerminateProcess";

const char* launch_help_note(const char* command) {
    if (std::strcmp(command, "run") == 0) {
        return "\nOn Windows, which cannot replace a process's program, CMD runs as a child\n"
               "process of qvxnode, made suspended, registered and then let run; qvxnode\n"
               "waits for it and exits with its exit status. Ctrl-C goes to CMD alone.\n";
    }
    if (std::strcmp(command, "stop") == 0) {
        return "\nOn Windows a monitor that has not ended in time is ended with\n"
               "TerminateProcess, in place of SIGKILL.\n";
    }
    return nullptr;
}
