// Linux: the calling thread's last error, with Windows' numbers (kernel.h gives the pair to the
// monitor), and the Windows number for an errno value, which only platform/posix/ uses. Any
// thread; each thread has its own last error. The handle table and the calls both set it, so
// it lies below them both.
#pragma once

#include "platform/posix/types.h"

// The calling thread's last error; each thread starts with ERROR_SUCCESS, as on Windows.
DWORD GetLastError(void);
void SetLastError(DWORD error);

// Windows' number for what errno says; ESRCH and EINVAL (no such process) give 87.
DWORD windows_error(int error);
