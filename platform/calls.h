// Fault-injection seam: every kernel call of the monitor, but the last-error pair, goes through
// one table of function pointers. Production code pays one indirect call; tests replace an
// entry to make a call give a result that the kernel cannot be made to give on demand.
//
// Tests patch entries only while no other thread of the program runs (before the monitor
// starts its threads), and put the defaults back with platform_calls_reset(). A replacement
// that wants the real behaviour calls the entry of platform_call_defaults.
#pragma once

struct platform_call_table {
    decltype(&::OpenProcess) open_process;
    decltype(&::CloseHandle) close_handle;
    decltype(&::CreateEventA) create_event;
    decltype(&::SetEvent) set_event;
    decltype(&::CreateMutexA) create_mutex;
    decltype(&::ReleaseMutex) release_mutex;
    decltype(&::WaitForSingleObject) wait_for_single_object;
    decltype(&::WaitForMultipleObjects) wait_for_multiple_objects;
    decltype(&::Sleep) sleep;
    decltype(&::_beginthread) begin_thread;
    decltype(&::_endthread) end_thread;
    decltype(&::VirtualQuery) virtual_query;
};

// The table's entries: a call added to the table is counted here, and calls.cpp checks the
// table against this count and (on Linux) against the calls that platform/posix/ declares.
constexpr unsigned platform_call_count = 12;

// The entries in force, and the system's own.
extern platform_call_table platform_calls;
extern const platform_call_table platform_call_defaults;

// Puts every entry back to the system's own.
void platform_calls_reset();

// From here on a call by its Windows name goes through the table. The macro's own name is not
// expanded again inside its expansion, so "::Name" above still names the system's function.
#define OpenProcess (platform_calls.open_process)
#define CloseHandle (platform_calls.close_handle)
#define CreateEventA (platform_calls.create_event)
#define SetEvent (platform_calls.set_event)
#define CreateMutexA (platform_calls.create_mutex)
#define ReleaseMutex (platform_calls.release_mutex)
#define WaitForSingleObject (platform_calls.wait_for_single_object)
#define WaitForMultipleObjects (platform_calls.wait_for_multiple_objects)
#define Sleep (platform_calls.sleep)
#define _beginthread (platform_calls.begin_thread)
#define _endthread (platform_calls.end_thread)
#define VirtualQuery (platform_calls.virtual_query)
