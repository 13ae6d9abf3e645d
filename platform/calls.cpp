// The fault-injection table, with the system's own calls as its defaults.
#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#else
#include "posix/kernel.h"
#endif

// The table's type, without the macros that route calls through it.
#include "calls.h"
#undef OpenProcess
#undef CloseHandle
#undef CreateEventA
#undef SetEvent
#undef CreateMutexA
#undef ReleaseMutex
#undef WaitForSingleObject
#undef WaitForMultipleObjects
#undef Sleep
#undef _beginthread
#undef _endthread
#undef VirtualQuery

// Every entry is one function pointer, and every call of the platform but the last-error pair
// (which tests set themselves) has its entry.
static_assert(sizeof(platform_call_table) == platform_call_count * sizeof(void (*)()),
              "platform_call_count does not match the entries of platform_call_table");
#if !defined(_WIN32)
static_assert(platform_call_count + 2 == kernel_call_count,
              "a call of platform/posix/kernel.h has no entry in platform_call_table");
#endif

// Both tables are filled from the same list, each in its own initializer, so that neither
// depends on the other's initialization order.
#define SYSTEM_CALLS                                                                               \
    {                                                                                              \
        &::OpenProcess, &::CloseHandle, &::CreateEventA, &::SetEvent, &::CreateMutexA,             \
            &::ReleaseMutex, &::WaitForSingleObject, &::WaitForMultipleObjects, &::Sleep,          \
            &::_beginthread, &::_endthread, &::VirtualQuery,                                       \
    }

const platform_call_table platform_call_defaults = SYSTEM_CALLS;
platform_call_table platform_calls = SYSTEM_CALLS;

void platform_calls_reset() {
    platform_calls = platform_call_defaults;
}
