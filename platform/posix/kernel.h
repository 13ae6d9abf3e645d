// Linux: the Windows kernel calls that the monitor uses, implemented by us over pidfds,
// eventfds and pthreads (platform/posix/*.cpp). Names, types, constants and error numbers are
// Windows' own; behaviour follows what the monitor relies on, pinned down by the contract tests
// that run the same cases against Wine.
#pragma once

#include <cstdint>

#define WINAPI
#define __cdecl
#define VOID void

typedef void* HANDLE;
typedef unsigned long DWORD; // 32 bits on i386, as on Windows
typedef int BOOL;
typedef long LONG;
typedef std::intptr_t LONG_PTR;
typedef const char* LPCSTR;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0

#define INFINITE 0xFFFFFFFFUL
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0UL
#define WAIT_ABANDONED_0 0x80UL
#define WAIT_TIMEOUT 258UL
#define WAIT_FAILED 0xFFFFFFFFUL
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define ERROR_SUCCESS 0UL
#define ERROR_TOO_MANY_OPEN_FILES 4UL
#define ERROR_ACCESS_DENIED 5UL
#define ERROR_INVALID_HANDLE 6UL
#define ERROR_NOT_ENOUGH_MEMORY 8UL
#define ERROR_NOT_SUPPORTED 50UL
#define ERROR_INVALID_PARAMETER 87UL
#define ERROR_ALREADY_EXISTS 183UL
#define ERROR_NOT_OWNER 288UL

#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL
#define SYNCHRONIZE 0x00100000UL
#define PROCESS_QUERY_INFORMATION 0x0400UL

// Processes: a handle is a pidfd, signalled from the process's end on, for good.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
BOOL CloseHandle(HANDLE object);

// Events: manual or automatic reset. An automatic-reset event's signal stays pending until
// exactly one wait takes it; a multi-object wait takes it only when it reports the event.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);

// Mutexes: re-entrant, owned by the thread that took them.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Waits: time-out in milliseconds or INFINITE; at most 64 handles; any one of them (wait_all
// FALSE); the lowest signalled position is reported.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

// The calling thread's last error, with Windows' numbers.
DWORD GetLastError(void);
void SetLastError(DWORD error);

void Sleep(DWORD milliseconds);

// The run-time library's thread start and end. The stack size is rounded up to the platform's
// minimum; the result is (uintptr_t)-1 when no thread could be started.
std::uintptr_t _beginthread(void (*start_address)(void*), unsigned stack_size, void* arglist);
void _endthread(void);
