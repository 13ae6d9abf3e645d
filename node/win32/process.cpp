// Windows: process identity and liveness, from a process handle opened by pid. A handle opened
// for a moment keeps the process object, not the process: an ended process's handle is
// signalled.
#include "node/process.h"

#include <windows.h>

int32_t node_own_pid() {
    return static_cast<int32_t>(GetCurrentProcessId());
}

bool process_alive(int32_t pid) {
    if (pid <= 0) {
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(pid));
    if (process == nullptr) {
        // A process of another user exists but does not open; a pid of none fails with 87.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD state = WaitForSingleObject(process, 0);
    CloseHandle(process);
    return state == WAIT_TIMEOUT;
}
