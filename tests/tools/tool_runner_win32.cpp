// Test support, Windows: a program run by CreateProcess with exactly its three standard handles
// to inherit, waited for with a bounded wait on its handle, and ended with TerminateProcess when
// it outlives its limit. The C runtime writes "\r\n" for each line feed in text mode: the
// output is read back with "\n" alone, as on Linux.
#include <windows.h>

#include "tests/tools/tool_runner.h"
#include "node/win32/command_line.h"

// Opens the three standard streams as inheritable handles, starts the program with a handle list
// that names just these, waits for its end and reads both output files back. Each step before the
// start can fail; started then stays false and the default result, status -1 with empty output, is
// returned.
const bool windows_build = true;

namespace {

HANDLE open_output(const std::string& path, SECURITY_ATTRIBUTES* inheritable) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, inheritable,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Drops a '\r' only directly before a '\n': "a\r\n" becomes "a\n", "\r\r\n" becomes "\r\n", and a
// lone or final '\r' stays.
std::string without_carriage_returns(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

} // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& node_dir, const std::string& out_path,
                       const std::string& err_path, int limit_ms) {
    std::string line;
    win32_add_argument(line, program);
    for (const std::string& a : arguments) {
        win32_add_argument(line, a);
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE out = open_output(out_path, &inheritable);
    HANDLE err = open_output(err_path, &inheritable);
    run_result r;
    HANDLE inherited[3] = {in, out, err};
    // Room for a list of one attribute; if the system needs more, the initialization fails and
    // nothing is started.
    alignas(8) char list_buffer[64];
    SIZE_T list_size = sizeof list_buffer;
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer);
    PROCESS_INFORMATION info = {};
    bool started = false;
    // The child inherits the environment of this process, single-threaded here.
    SetEnvironmentVariableA("QVX_NODE_DIR", node_dir.c_str());
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        // The list keeps a pointer to inherited, not a copy, so the array must live until the list
        // is deleted.
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr)) {
            STARTUPINFOEXA startup = {};
            startup.StartupInfo.cb = sizeof startup;
            startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdInput = in;
            startup.StartupInfo.hStdOutput = out;
            startup.StartupInfo.hStdError = err;
            startup.lpAttributeList = list;
            // The handle list takes effect only with the extended flag and cb set to the extended
            // size, and it still needs inheritance turned on (TRUE).
            started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                                     EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                     &startup.StartupInfo, &info) != 0;
        }
        DeleteProcThreadAttributeList(list);
    }
    // A started child holds its own copies, so these are closed on success and failure alike; a
    // handle that failed to open is skipped.
    for (HANDLE h : inherited) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    if (!started) {
        return r;
    }
    CloseHandle(info.hThread);
    DWORD exit_code = 0;
    if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(limit_ms)) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 1);
        // Termination is asynchronous: this second, bounded wait lets the process end before its
        // output is read.
        WaitForSingleObject(info.hProcess, 10000);
        r.status = -2;
    } else if (GetExitCodeProcess(info.hProcess, &exit_code)) {
        // Exit codes are unsigned 32-bit values, so one from a crash turns negative: 0xC0000005
        // becomes -1073741819.
        r.status = static_cast<int>(exit_code);
    }
    CloseHandle(info.hProcess);
    r.out = without_carriage_returns(file_contents(out_path));
    r.err = without_carriage_returns(file_contents(err_path));
    return r;
}
