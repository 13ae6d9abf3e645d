// Test fixture: the one recorder of kernel calls. Fills the fault-injection table
// (platform/calls.h) with recording fakes. Each fake records the call (thread, arguments,
// result, last error, and how many calls the recording middleware had seen by then) and, unless
// a test asked otherwise, makes the system's own call. Faults fail the N-th call of a name, once
// or from then on; scripts give the results that the kernel cannot be made to give on demand;
// holds and pauses stop a thread at a chosen call until the test lets it go on.
//
// install() is called on the test's main thread before the code under test starts any thread.
// The entries are not put back at the end (platform_calls_reset() does that when a test wants
// it): threads of the monitor may still run until the process ends, and each test case runs in
// a process of its own. The fixture's state is never destroyed.
//
//     seam::install();
//     seam::fail_call("CreateEventA", 2, ERROR_NOT_ENOUGH_MEMORY); // the second from now fails
//     ... run the code under test ...
//     EXPECT_EQ(seam::calls("CreateEventA").size(), 2u);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace seam {

struct kernel_call {
    std::string name; // "CloseHandle", "SetEvent", "Sleep", "CreateEventA", "CreateMutexA",
                      // "ReleaseMutex", "WaitForSingleObject", "WaitForMultipleObjects",
                      // "OpenProcess", "_beginthread", "_endthread"
    std::thread::id thread;
    HANDLE handle = nullptr;     // the handle acted on, or the one created or opened
    DWORD value = 0;             // waits: the time-out; Sleep: the pause; _beginthread: the stack
                                 // size; OpenProcess: the pid
    std::vector<HANDLE> handles; // WaitForMultipleObjects: the handles, count of them
    DWORD access = 0;            // OpenProcess: the rights asked for
    bool inherit = false;        // OpenProcess: the handle is inheritable
    bool manual_reset = false;   // CreateEventA
    bool initially_set = false;  // CreateEventA: signalled when created; CreateMutexA: owned
    DWORD result = 0;            // waits: the result; others: 1 for success, 0 for failure
    DWORD error = 0;             // the last error right after the call
    bool returned = false;       // the call has returned (a wait may still be blocked)
    bool faulted = false;        // failed by fail_call, without reaching the system
    size_t middleware_calls = 0; // recording-middleware calls when this call returned (for a
                                 // ReleaseMutex: when it was made)
    void (*routine)(void*) = nullptr; // _beginthread: the routine it was given
    void* argument = nullptr;         // _beginthread
};

// Patches every entry of platform_calls with its recording fake; the calling thread becomes
// "the test's thread" of calls_by, pause_after and the like.
void install();

// Sleep returns at once, recorded, without a real pause: for tests that look at the request,
// not at the time. Without it Sleep pauses for real.
void skip_pauses();

// Forgets every record, fault, script, hold and pause, and counts calls from zero again, as
// right after install (the entries stay patched, skip_pauses stays as it is): for a harness that
// runs many inputs in one process. Only while no other thread of the program runs.
void reset();

// --- Faults: the shape "fail the N-th call of X, once or from then on" -----------------------

enum fault_span { once, from_then_on };

// The n-th call of that name from now (1: the next) fails with this error, and with
// from_then_on every later one too; a failing call does not reach the system. What failing
// means is the call's own: a null handle (OpenProcess, CreateEventA, CreateMutexA), FALSE
// (CloseHandle, SetEvent, ReleaseMutex), WAIT_FAILED (the waits), (uintptr_t)-1 with errno
// EAGAIN (_beginthread); each sets the last error. Sleep and _endthread cannot fail.
void fail_call(const char* name, size_t n, DWORD error, fault_span span = once);
// Ends every fault of that name; its calls reach the system again.
void heal(const char* name);

// --- Scripted results and replacements -------------------------------------------------------

// Results for the next WaitForMultipleObjects calls, in order, instead of a real wait; a
// scripted call does not wait. The last error is set to error.
void script_wait(DWORD result, DWORD error = 0);

// WaitForSingleObject(handle, 0), a probe, gives this result and error, each time.
void script_probe(HANDLE handle, DWORD result, DWORD error);

// _beginthread starts this routine instead of the one it is given (which is still recorded),
// with the same stack size and argument.
void replace_thread_routine(void (*routine)(void*));

// The test thread's next wait without time-out on an object that is no mutex (a handle that no
// CreateMutexA gave) is made only after some thread has entered a WaitForMultipleObjects; it
// then waits at most the patience.
void delay_event_wait_until_multi_wait();

// --- Holding threads -------------------------------------------------------------------------

// The n-th WaitForMultipleObjects (1 for the first after install) waits at its entry, or after
// it has its result and before it returns (a call already waiting may be held so), until
// release_wait(), which lets the call held now go on (with none held, the one still to be
// held). wait_until_held() returns once the chosen call waits there (false after the patience).
enum hold_point { at_entry, at_return };
void hold_wait(size_t n, hold_point where = at_entry);
bool wait_until_held();
void release_wait();

// The n-th call of that name from now made by a thread other than the test's stops after the
// call has returned from the system, until resume(); wait_until_paused() returns once it is
// stopped there (false after the patience).
void pause_after(const char* name, size_t n);
bool wait_until_paused();
void resume();

// --- What happened ---------------------------------------------------------------------------

std::vector<kernel_call> calls(const char* name = nullptr);
// How many calls have been recorded, and those from the first-th on (0: all), without copying
// the others.
size_t call_count();
std::vector<kernel_call> calls_since(size_t first);
// Those of one thread.
std::vector<kernel_call> calls_by(const char* name, std::thread::id thread);
std::thread::id test_thread();

// Waits until n calls of that name have been made (entered, for a wait). False after the
// recording middleware's patience.
bool wait_for(const char* name, size_t n);

// Waits until the latest WaitForMultipleObjects is one on that many handles and still blocked:
// a watcher has taken every change and waits. False after the patience.
bool wait_for_blocked_wait(size_t handles);
// How many WaitForMultipleObjects have been entered.
size_t wait_calls();

// Waits until n threads have ended through _endthread, and are gone. False after the patience.
bool wait_for_thread_ends(size_t n);

// Calls of the recording middleware, other than logerror, that a thread which waited in
// WaitForMultipleObjects made while it held this mutex, by name.
std::vector<std::string> middleware_calls_under(HANDLE mutex);

// Every call recorded so far, one a line, for a failure's message.
std::string describe();

// A handle value that is no open handle of this process; the n-th of them.
HANDLE fake_handle(uint32_t n);

} // namespace seam
