// Linux: the Windows kernel calls that the monitor uses, implemented by us over pidfds,
// eventfds and pthreads (platform/posix/*.cpp). Names, types, constants and error numbers are
// Windows' own; behaviour follows what the monitor relies on, pinned down by the contract tests
// that run the same cases against Wine.
#pragma once

#include <cstdint>

#include "platform/posix/last_error.h"
#include "platform/posix/types.h"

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

// Memory: the region of pages that holds the address (types.h). Fills info and returns its size,
// or 0 with ERROR_INVALID_PARAMETER when length is too small for it.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length);

// GetLastError and SetLastError, the calling thread's last error, come from last_error.h.

void Sleep(DWORD milliseconds);

// The run-time library's thread start and end. The stack size is rounded up to the platform's
// minimum; the result is (uintptr_t)-1 when no thread could be started.
std::uintptr_t _beginthread(void (*start_address)(void*), unsigned stack_size, void* arglist);
void _endthread(void);

// The calls this layer gives the monitor: the twelve declared above and the last-error pair.
// Whoever adds a call counts it here; platform/calls.cpp then fails to build until its
// fault-injection table routes the new call too.
constexpr unsigned kernel_call_count = 14;
