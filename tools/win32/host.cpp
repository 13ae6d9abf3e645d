// Windows: what qvxnode asks of the system beyond the node runtime, over kernel32: file
// attributes, process handles opened by pid, change notifications and the console's control
// handler.
#include "tools/host.h"

#include <io.h>
#include <windows.h>

#include <psapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node/layout.h"
#include "node/process.h"
#include "node/files.h"
#include "node/win32/access.h"
#include "node/win32/command_line.h"
#include "node/win32/reason.h"

namespace {

// Answers each question about the system with a few Win32 calls and turns a failure into a return
// value, often with a reason in *why. This helper writes that reason and returns false, so a
// caller can return its result directly or ignore it and give a value of its own. Two pieces of
// state outlive a call: interrupt_flag, set before the control handler is registered, and
// follow_change, opened by host_follow_begin and waited on by host_follow_wait. A watch is a
// process handle that the caller holds from host_watch_end until host_unwatch.
bool failed(std::string* why, const char* what, const char* path, DWORD error) {
    char text[1024];
    win32_reason(text, sizeof text, what, path, error);
    *why = text;
    return false;
}

// Windows tells a missing last name from a missing directory on the way to it; callers here treat
// both as nothing there.
bool missing_error(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// 100 ns units from 1601 to 1970.
constexpr int64_t unix_epoch_filetime = 116444736000000000LL;

// Gives null for a pid of 0 or less without asking the system, so callers have one failure to test
// for. The caller closes the handle.
HANDLE open_process(int32_t pid, DWORD rights) {
    return pid > 0 ? OpenProcess(rights, FALSE, static_cast<DWORD>(pid)) : nullptr;
}

// The path of the process's program; empty when it cannot be read.
std::string image_of(int32_t pid) {
    HANDLE process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (process == nullptr) {
        return "";
    }
    char path[MAX_PATH * 2];
    // Goes in as the room in path and comes back as the length without the closing zero, which is
    // what the string is built from.
    DWORD size = sizeof path;
    bool known = QueryFullProcessImageNameA(process, 0, path, &size) != 0;
    CloseHandle(process);
    return known ? std::string(path, size) : "";
}

volatile sig_atomic_t* interrupt_flag = nullptr;

// Ctrl-C and Ctrl-Break end the loop that waits; a console's close (and a log-off or shutdown)
// as well, and then the default handler ends the process, as the system does after such an
// event whatever a handler returns.
BOOL WINAPI on_control(DWORD event) {
    *interrupt_flag = 1;
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

HANDLE follow_change = INVALID_HANDLE_VALUE; // a change notification on the node directory

} // namespace

bool host_absolute_path(const char* path, std::string* out, std::string* why) {
    char full[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    // When the buffer is too small, the call returns the size it needs instead of the length, so a
    // result that does not fit counts as a failure.
    if (n == 0 || n >= sizeof full) {
        return failed(why, "cannot tell the full path of", path, GetLastError());
    }
    *out = full;
    return true;
}

void host_set_environment(const char* name, const char* value) {
    // Both the C runtime's copy, which getenv reads, and the process's, which children inherit.
    SetEnvironmentVariableA(name, value);
    _putenv_s(name, value);
}

// A directory that this user may add files to: a handle opened for adding files passes the
// access check of the directory's own security.
host_directory_check host_check_directory(const char* dir, std::string* why) {
    DWORD attributes = GetFileAttributesA(dir);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (missing_error(error)) {
            return host_directory_missing;
        }
        failed(why, "cannot examine", dir, error);
        return host_directory_unknown;
    }
    char reason[MAX_PATH + 400];
    if (!os_check_directory(dir, reason, sizeof reason)) {
        *why = reason;
        return host_directory_refused;
    }
    HANDLE handle =
        CreateFileA(dir, FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return host_directory_refused;
    }
    CloseHandle(handle);
    return host_directory_ours;
}

bool host_make_directory(const char* dir, bool* made, std::string* why) {
    // For this user alone, as the node makes it.
    *made = CreateDirectoryA(dir, win32_private_attributes()) != 0;
    return *made || GetLastError() == ERROR_ALREADY_EXISTS ||
           failed(why, "cannot create", dir, GetLastError());
}

// CREATE_NEW tests and creates in one step: of two processes that try the same path, one gets the
// file and the other fails. The file is left empty.
bool host_create_new_file(const char* path, std::string* why) {
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return failed(why, "cannot create", path, GetLastError());
    }
    CloseHandle(file);
    return true;
}

host_file_kind host_file_at(const char* path, std::string* why) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (missing_error(error)) {
            return host_nothing;
        }
        failed(why, "cannot read", path, error);
        return host_unknown_file;
    }
    // The attributes are those of the path itself, so a symbolic link counts as another kind of
    // file, whatever it points to.
    bool other = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                FILE_ATTRIBUTE_DEVICE)) != 0;
    return other ? host_other_file : host_regular_file;
}

int64_t host_file_size(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        return -1;
    }
    // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32:
    // high 1 and low 5 give 4294967301.
    return static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 |
                                data.nFileSizeLow);
}

// Opens the file for appending and closes it again, which leaves its contents alone; OPEN_EXISTING
// keeps the probe from creating it. A missing file counts as writable.
bool host_may_write(const char* path, std::string* why) {
    HANDLE file =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (missing_error(error)) {
            return true;
        }
        char text[512];
        win32_reason(text, sizeof text, "cannot open", path, error);
        // The caller gets the cause alone: the text up to the first ": " is cut off.
        const char* reason = std::strstr(text, ": ");
        *why = reason != nullptr ? reason + 2 : text;
        return false;
    }
    CloseHandle(file);
    return true;
}

// Writes a temporary file, flushes it and renames it over the target, so a reader finds the old
// text or the new one, not a part. The temporary lies beside the target because this rename does
// not cross volumes, and the process id keeps two processes from sharing one: "a.txt" gives
// "a.txt.412.new" in process 412.
bool host_write_atomically(const char* target, const std::string& text, std::string* why) {
    std::string temporary =
        std::string(target) + "." + std::to_string(GetCurrentProcessId()) + ".new";
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return failed(why, "cannot write beside", target, GetLastError());
    }
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(file);
    // Taken before CloseHandle and DeleteFileA, which may overwrite the last error.
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        DeleteFileA(temporary.c_str());
        return failed(why, "cannot write", temporary.c_str(), error);
    }
    if (!MoveFileExA(temporary.c_str(), target, MOVEFILE_REPLACE_EXISTING)) {
        error = GetLastError();
        DeleteFileA(temporary.c_str());
        return failed(why, ("cannot rename " + temporary + " to").c_str(), target, error);
    }
    return true;
}

// Its creation time, which node/process.h keeps as its start: 100 ns units since 1601.
int host_process_start_digits() {
    return 6;
}

// Its creation time, which node/process.h keeps as its start: 100 ns units since 1601.
int64_t host_process_started_us(int32_t pid) {
    uint64_t created = process_start_time(pid);
    if (created == 0) {
        return -1;
    }
    // Ten units of 100 ns make a microsecond: a process created 10000000 units after the start of
    // 1970 gives 1000000.
    return (static_cast<int64_t>(created) - unix_epoch_filetime) / 10;
}

// Gives the program's path without its arguments, and an empty string when the path cannot be
// read. Bytes outside printable ASCII are written as hex, so byte 0x1B becomes the four characters
// \x1B and cannot steer a terminal.
std::string host_process_command(int32_t pid) {
    std::string out;
    for (char c : image_of(pid)) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<int32_t> host_processes_mapping(const char*) {
    return {};
}

std::string host_process_name(int32_t pid) {
    return host_program_stem(image_of(pid).c_str());
}

// Keeps what follows the last separator and drops ".exe" in any case: C:\bin\Tool.EXE gives Tool.
// The colon counts too, for a path such as C:tool.exe. A name that is just ".exe" stays whole, so
// the stem does not become empty.
std::string host_program_stem(const char* program) {
    const char* base = program;
    for (const char* c = program; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/' || *c == ':') {
            base = c + 1;
        }
    }
    std::string stem = base;
    if (stem.size() > 4 && _stricmp(stem.c_str() + stem.size() - 4, ".exe") == 0) {
        stem.resize(stem.size() - 4);
    }
    return stem;
}

bool host_beside_self(const char* name, std::string* path) {
    char self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    // A path that was cut short returns the full buffer size, so it is refused here and not used
    // in part.
    if (n == 0 || n >= sizeof self) {
        return false;
    }
    std::string own(self, n);
    size_t slash = own.find_last_of("\\/");
    if (slash == std::string::npos) {
        return false;
    }
    *path = own.substr(0, slash + 1) + name + ".exe";
    // *path is already set at this point, so a caller has the path that was tried even when the
    // answer is false.
    DWORD attributes = GetFileAttributesA(path->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The Microsoft gmtime_s and localtime_s take the result first and the time second, the reverse of
// the C standard's order.
void host_utc_fields(time_t seconds, tm* fields) {
    gmtime_s(fields, &seconds);
}

void host_local_fields(time_t seconds, tm* fields) {
    localtime_s(fields, &seconds);
}

time_t host_utc_to_seconds(tm* fields) {
    return _mkgmtime(fields);
}

void host_catch_interrupt(volatile sig_atomic_t* flag) {
    interrupt_flag = flag;
    // A process started in a new process group has Ctrl-C turned off until it turns it on.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_control, TRUE);
}

// A console that takes the terminal sequences with which top clears its screen: they are turned
// on where the console can take them, and a console that cannot counts as none.
bool host_output_is_terminal() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a file or a pipe, so redirected output is answered here and no mode
    // is changed.
    return GetConsoleMode(out, &mode) != 0 &&
           ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
            SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
}

// The value must not be negative: as a DWORD, -1 is INFINITE.
void host_sleep_ms(int32_t milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

void host_raise_open_file_limit() {
    // Windows sets no per-process limit on handles that a program may raise.
}

void host_follow_begin(const char* dir) {
    // FALSE leaves subdirectories out. A failure leaves INVALID_HANDLE_VALUE, which
    // host_follow_wait answers with plain sleeps. A second call would replace the handle without
    // closing the first.
    follow_change = FindFirstChangeNotificationA(
        dir, FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
}

// A notification may come late or not at all for a file that another process appends to: the
// wait is short, and the files are read again after it either way.
void host_follow_wait() {
    if (follow_change == INVALID_HANDLE_VALUE) {
        Sleep(200);
        return;
    }
    if (WaitForSingleObject(follow_change, 250) == WAIT_OBJECT_0) {
        // Arms the notification again, so that the next wait can report a later change.
        FindNextChangeNotification(follow_change);
    }
}

// A process handle, signalled from the process's end on.
host_watch host_watch_end(int32_t pid) {
    // SYNCHRONIZE is the one right that waiting needs. While the handle is open, Windows does not
    // give the pid to another process.
    HANDLE process = open_process(pid, SYNCHRONIZE);
    return process != nullptr ? reinterpret_cast<host_watch>(process) : host_no_watch;
}

void host_unwatch(host_watch watch) {
    if (watch != host_no_watch) {
        CloseHandle(reinterpret_cast<HANDLE>(watch));
    }
}

// Up to 64 handles in one wait; more are polled every 10 ms.
void host_wait_ends(const std::vector<host_watch>& watches, int32_t timeout_ms,
                    std::vector<size_t>* ended) {
    ended->clear();
    // Tests every handle without waiting and notes the positions in watches of those that have
    // ended, in ascending order. It is needed after the wait as well, because
    // WaitForMultipleObjects names one handle even when several are signalled.
    auto collect = [&]() {
        for (size_t i = 0; i < watches.size(); ++i) {
            if (WaitForSingleObject(reinterpret_cast<HANDLE>(watches[i]), 0) == WAIT_OBJECT_0) {
                ended->push_back(i);
            }
        }
        return !ended->empty();
    };
    if (watches.empty()) {
        Sleep(static_cast<DWORD>(timeout_ms));
        return;
    }
    if (watches.size() <= MAXIMUM_WAIT_OBJECTS) {
        std::vector<HANDLE> handles;
        for (host_watch w : watches) {
            handles.push_back(reinterpret_cast<HANDLE>(w));
        }
        DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                              FALSE, static_cast<DWORD>(timeout_ms));
        if (waited != WAIT_TIMEOUT) {
            collect();
        }
        return;
    }
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
    // Collecting comes before the clock is read, so a timeout of 0 still reports the processes
    // that have already ended.
    while (!collect() && GetTickCount64() < deadline) {
        Sleep(10);
    }
}

int host_run_self(const std::vector<std::string>& arguments, std::string* why) {
    char self[MAX_PATH * 2];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    if (length == 0 || length >= sizeof self) {
        failed(why, "cannot tell the path of", "qvxnode", GetLastError());
        return -1;
    }
    std::string line;
    win32_add_argument(line, self);
    for (const std::string& a : arguments) {
        win32_add_argument(line, a);
    }
    std::fflush(stdout);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &child) == 0) {
        failed(why, "cannot start", self, GetLastError());
        return -1;
    }
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}

bool host_process_maps(int32_t pid, const char* segment_path) {
    HANDLE process = open_process(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    if (process == nullptr) {
        return false;
    }
    // The mapped file's name is a device path (\Device\HarddiskVolume1\...): its directory's
    // name and its own are compared.
    char mapped[MAX_PATH * 2];
    DWORD n = GetMappedFileNameA(process, reinterpret_cast<void*>(node_base_address), mapped,
                                 sizeof mapped);
    CloseHandle(process);
    auto tail = [](const std::string& path) {
        size_t last = path.find_last_of("\\/");
        size_t before = last == std::string::npos || last == 0 ? std::string::npos
                                                               : path.find_last_of("\\/", last - 1);
        std::string t = before == std::string::npos ? path : path.substr(before + 1);
        for (char& ch : t) {
            ch = ch == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        return t;
    };
    return n != 0 && tail(std::string(mapped, n)) == tail(segment_path);
}
