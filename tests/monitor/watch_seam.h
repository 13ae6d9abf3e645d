// Test fixture for the watch side: fills the kernel-call table with recording fakes. Each fake
// records the call (thread, handles, result, last error, and how many middleware calls the
// recording middleware had seen by then) and, unless a test scripted otherwise, makes the
// system's own call. Scripts give the results that the kernel cannot be made to give on
// demand; gates stop a thread at a chosen call until the test lets it go on.
//
// install() is called on the test's main thread before the monitor starts any thread. The
// entries are not put back at the end: watcher threads may still run until the process ends,
// and each test case runs in a process of its own. The fixture's state is never destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "watch/acb_table.h"

namespace seam {

struct kernel_call {
    std::string name; // "CloseHandle", "SetEvent", "Sleep", "CreateEventA", "CreateMutexA",
                      // "ReleaseMutex", "WaitForSingleObject", "WaitForMultipleObjects",
                      // "OpenProcess", "_beginthread", "_endthread"
    std::thread::id thread;
    HANDLE handle = nullptr;          // the handle acted on, or the one created
    DWORD value = 0;                  // waits: the time-out; Sleep: the pause; _beginthread: stack
    std::vector<HANDLE> handles;      // WaitForMultipleObjects: the handles, count of them
    DWORD result = 0;                 // waits: the result; others: 1 for success, 0 for failure
    DWORD error = 0;                  // the last error right after the call
    bool returned = false;            // the call has returned (a wait may still be blocked)
    size_t middleware_calls = 0;      // middleware calls recorded when this call returned (for a
                                      // ReleaseMutex: when it was made)
    void (*routine)(void*) = nullptr; // _beginthread
    void* argument = nullptr;         // _beginthread
};

// Patches every entry of platform_calls with its recording fake; the test's thread becomes
// "the control thread" of the lock-rule check.
void install();

std::vector<kernel_call> calls(const char* name = nullptr);
// Those of one thread, or of every thread but one.
std::vector<kernel_call> calls_by(const char* name, std::thread::id thread);
std::vector<kernel_call> calls_not_by(const char* name, std::thread::id thread);
std::thread::id test_thread();

// Waits until n calls of that name have been made (entered, for a wait). False after the
// recording middleware's patience.
bool wait_for(const char* name, size_t n);

// Waits until the latest WaitForMultipleObjects is one on that many handles and still blocked:
// the watcher has taken every change and waits. False after the patience.
bool wait_for_blocked_wait(size_t handles);
// How many WaitForMultipleObjects have been entered.
size_t wait_calls();

// Waits until n threads have ended through _endthread, and are gone. False after the patience.
bool wait_for_thread_ends(size_t n);

// The n-th WaitForMultipleObjects (1 for the first after install) waits at its entry, or after
// it has its result and before it returns (a call already waiting may be held so), until
// release_wait(), which lets the call held now go on (with none held, the one still to be
// held). wait_until_held() returns once the chosen call waits there (false after the patience).
enum hold_point { at_entry, at_return };
void hold_wait(size_t n, hold_point where = at_entry);
bool wait_until_held();
void release_wait();

// Results for the next WaitForMultipleObjects calls, in order, instead of a real wait; a
// scripted call does not wait. The last error is set to error.
void script_wait(DWORD result, DWORD error = 0);

// WaitForSingleObject(handle, 0), the probe, gives this result and error, each time.
void script_probe(HANDLE handle, DWORD result, DWORD error);

// The next wait on the table mutex fails (WAIT_FAILED) with this error and does not take it.
void fail_mutex_wait(DWORD error);

// The n-th CreateEventA from now (1: the next) fails with this error.
void fail_create_event(int n, DWORD error);
// Every CreateMutexA fails with this error.
void fail_create_mutex(DWORD error);
// The next _beginthread fails ((uintptr_t)-1), starting nothing.
void fail_begin_thread();

// _beginthread starts a stand-in for the watcher instead of the routine it is given: it waits
// 20 ms, reads the ACB index, copies its ACB into stub_copies, marks it in stub_copied, gives
// the start handshake and sleeps until the process ends. For tests of the table alone.
void stub_watchers();
extern acb stub_copies[acb_count];
extern std::atomic<bool> stub_copied[acb_count];

// The test thread's wait for the start handshake is made only after a watcher has entered its
// first WaitForMultipleObjects; it then waits at most the patience.
void delay_handshake_until_watcher_waits();

// The n-th ReleaseMutex of the table mutex by a thread other than the test's stops after the
// release until resume(); wait_until_paused() returns once it is stopped there.
void pause_release(size_t n);
bool wait_until_paused();
void resume();

// Calls of the recording middleware made by a watcher thread (one that waited in
// WaitForMultipleObjects) while it held the table mutex, other than logerror, by name. The
// lock rules allow none.
std::vector<std::string> middleware_calls_under_mutex();

// Every call recorded so far, one a line, for a failure's message.
std::string describe();

// A handle value that is no open handle of this process; the n-th of them.
HANDLE fake_handle(uint32_t n);

} // namespace seam
