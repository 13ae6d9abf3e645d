// Windows: process identity and liveness, from a process handle opened by pid. A handle opened
// for a moment keeps the process object, not the process: an ended process's handle is
// signalled. A process's start time is its creation time (GetProcessTimes, in 100 ns units
// since 1601), which two processes that had the same pid never share.
#include "node/process.h"

#include <windows.h>

#include <atomic>

namespace {

// A handle that can tell the process's creation time and whether it has ended; null when no
// process has the pid or it cannot be opened (the last error says which).
HANDLE open_for_query(int32_t pid, DWORD more_rights) {
    if (pid <= 0) {
        return nullptr;
    }
    return OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | more_rights, FALSE,
                       static_cast<DWORD>(pid));
}

// The creation time of an open process; 0 when it cannot be read.
uint64_t creation_of(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

bool has_ended(HANDLE process) {
    return WaitForSingleObject(process, 0) != WAIT_TIMEOUT;
}

// The process that process_alive_kept looked at last, with a handle on it whose creation time
// was checked once, when it was opened (null: none). in_use lets one thread at a time use it;
// another one looks the slow way instead. The open handle also keeps the process object, so
// the pid is not reused while it is kept.
struct kept_process {
    int32_t pid;
    uint64_t start;
    HANDLE handle;
};
kept_process kept{0, 0, nullptr};
std::atomic<bool> kept_in_use{false};

} // namespace

int32_t node_own_pid() {
    return static_cast<int32_t>(GetCurrentProcessId());
}

uint64_t node_own_start() {
    static const uint64_t own = creation_of(GetCurrentProcess());
    return own;
}

uint64_t process_start_time(int32_t pid) {
    HANDLE process = open_for_query(pid, 0);
    if (process == nullptr) {
        return 0;
    }
    uint64_t start = creation_of(process);
    CloseHandle(process);
    return start;
}

process_condition process_state(int32_t pid, uint64_t start) {
    if (pid <= 0 || start == 0) {
        return process_gone;
    }
    HANDLE process = open_for_query(pid, 0);
    if (process == nullptr) {
        // A process of another user exists but does not open: its identity cannot be told, and
        // it is not taken for ended. A pid of none fails with 87.
        return GetLastError() == ERROR_ACCESS_DENIED ? process_running : process_gone;
    }
    bool same = creation_of(process) == start;
    bool ended = has_ended(process);
    CloseHandle(process);
    // Windows holds no process still the way a stopped Linux process is held.
    return same && !ended ? process_running : process_gone;
}

uint64_t node_own_key() {
    return 0; // a handle is checked against the creation time, which costs one call here
}

bool process_alive_kept(const node_process& p, uint64_t key) {
    (void)key;
    if (p.pid <= 0 || p.start == 0) {
        return false;
    }
    if (p.pid == node_own_pid() && p.start == node_own_start()) {
        return true; // the monitor's own threads ask about their process: no handle on itself
    }
    if (kept_in_use.exchange(true, std::memory_order_acquire)) {
        return process_alive(p);
    }
    bool alive;
    if (kept.handle != nullptr && kept.pid == p.pid && kept.start == p.start) {
        alive = !has_ended(kept.handle);
    } else {
        HANDLE process = open_for_query(p.pid, 0);
        if (process == nullptr) {
            alive = GetLastError() == ERROR_ACCESS_DENIED; // as process_state tells it
        } else if (creation_of(process) == p.start && !has_ended(process)) {
            if (kept.handle != nullptr) {
                CloseHandle(kept.handle);
            }
            kept = {p.pid, p.start, process};
            alive = true;
        } else {
            CloseHandle(process);
            alive = false;
        }
    }
    kept_in_use.store(false, std::memory_order_release);
    return alive;
}

bool process_kill(int32_t pid, uint64_t start) {
    HANDLE process = open_for_query(pid, PROCESS_TERMINATE);
    if (process == nullptr) {
        return false;
    }
    bool killed =
        creation_of(process) == start && !has_ended(process) && TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return killed;
}
