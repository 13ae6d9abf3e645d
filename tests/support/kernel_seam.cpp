// The recording fakes of the kernel-call table (kernel_seam.h). Called from every thread of the
// test program; one mutex guards the fixture's state, and it is never held across a real call
// that may block.
#include "tests/support/kernel_seam.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "tests/support/recording_middleware.h"

namespace seam {
namespace {

// A wait's return value and last-error code, given to the caller in place of a kernel wait.
struct scripted_result {
    DWORD result;
    DWORD error;
};

struct fault {
    std::string name;
    size_t at; // the call of the name, counted from install, that fails first
    DWORD error;
    fault_span span;
};

// Everything below is shared by all threads and guarded by mutex. One condition variable serves
// every kind of waiter, so each change is announced with notify_all and each waiter checks its own
// condition again.
struct state {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id test_thread;
    std::vector<kernel_call> calls;
    bool skip_pauses = false;

    std::map<std::string, size_t> made; // calls of each name since install
    std::vector<fault> faults;

    // Kept equal to made["WaitForMultipleObjects"]; hold_at and released_upto are numbers on this
    // same scale, starting at 1.
    size_t wait_calls = 0; // WaitForMultipleObjects entered
    size_t hold_at = 0;    // the call to hold
    hold_point hold_where = at_entry;
    size_t held_now = 0;      // the call that is held now, 0 for none
    size_t released_upto = 0; // held calls up to this one go on
    // Taken from the front, one for each multi-wait that no fault fails. The probes below are not
    // used up: they answer for their handle until reset.
    std::deque<scripted_result> wait_results;
    std::map<HANDLE, scripted_result> probes;
    void (*thread_routine)(void*) = nullptr;
    bool delay_event_wait = false;
    // Lets the delayed event wait tell a mutex from other handles.
    std::set<HANDLE> mutexes; // what CreateMutexA gave

    // Kept apart from made so that the test thread's own calls never shift the call that
    // pause_after chose.
    std::map<std::string, size_t> made_by_others; // calls of each name by other threads
    std::string pause_name;
    size_t pause_at = 0;
    bool paused = false;
    bool resumed = false;
};

// The state is allocated once and never deleted, so a thread still making calls while the program
// exits finds a live mutex.
state& st() {
    static state* s = new state;
    return *s;
}

using lock = std::unique_lock<std::mutex>;

size_t middleware_count() {
    return recording::call_count();
}

// Waits on changed with the state locked by the caller; the lock is given up while sleeping and
// held again when ready is evaluated. The wait is bounded by recording::patience, so a condition
// that never comes true gives false instead of a hang.
template <typename Ready> bool wait_until(lock& held, Ready ready) {
    return st().changed.wait_for(held, recording::patience, ready);
}

// Records the call, counts it, and tells whether a fault makes it fail (and with what error);
// gives the record's index. The count of a name always matches its records.
size_t record(kernel_call c, bool* fails = nullptr, DWORD* error = nullptr,
              size_t* number = nullptr) {
    c.thread = std::this_thread::get_id();
    lock held(st().mutex);
    state& s = st();
    // Counting starts at 1 and happens on entry, before the kernel is called, so a call that
    // blocks is already counted.
    size_t n = ++s.made[c.name];
    if (c.name == "WaitForMultipleObjects") {
        s.wait_calls = n;
    }
    if (c.thread != s.test_thread) {
        ++s.made_by_others[c.name];
    }
    // With at = 3, calls 1 and 2 pass and call 3 fails; calls 4 and later fail too only under
    // from_then_on. The loop does not stop at a match, so when several faults match, the last one
    // added gives the error.
    for (const fault& f : s.faults) {
        if (f.name == c.name && (n == f.at || (f.span == from_then_on && n > f.at))) {
            c.faulted = true;
            if (error != nullptr) {
                *error = f.error;
            }
        }
    }
    if (fails != nullptr) {
        *fails = c.faulted;
    }
    if (number != nullptr) {
        *number = n;
    }
    // Stored before the real call is made, so a test can see a call that is still blocked. The
    // caller gets an index and not a pointer, because later calls may move the vector's elements.
    s.calls.push_back(std::move(c));
    s.changed.notify_all();
    return s.calls.size() - 1;
}

// Completes the record; a call by a thread other than the test's may then stop here (pause_after).
void finish(size_t index, DWORD result, DWORD error, size_t middleware, HANDLE handle = nullptr) {
    lock held(st().mutex);
    state& s = st();
    // This reference must not be used after the pause below: the wait there unlocks the state, and
    // another thread's record may then reallocate calls.
    kernel_call& c = s.calls[index];
    c.result = result;
    c.error = error;
    c.returned = true;
    // ReleaseMutex set its own count before the release, and the 0 that its fake passes here must
    // not replace it.
    if (c.name != "ReleaseMutex") {
        c.middleware_calls = middleware;
    }
    // Only calls that create or open a handle pass one; for the others the record keeps the handle
    // they were called with.
    if (handle != nullptr) {
        c.handle = handle;
    }
    s.changed.notify_all();
    if (c.thread != s.test_thread && c.name == s.pause_name &&
        s.made_by_others[c.name] == s.pause_at) {
        s.paused = true;
        s.changed.notify_all();
        // There is no time limit here: the thread stays until resume. The record is already
        // complete, so the test can read it during the pause.
        s.changed.wait(held, [&] { return s.resumed; });
        s.paused = false;
    }
}

// Starts a record. What value means depends on the call: a process id, a timeout, a sleep time or
// a stack size.
kernel_call named(const char* name, HANDLE handle = nullptr, DWORD value = 0) {
    kernel_call c;
    c.name = name;
    c.handle = handle;
    c.value = value;
    return c;
}

// The pattern of most fakes here: record the call, make the real one unless a fault was matched,
// finish the record, then restore the last error.
HANDLE WINAPI fake_open_process(DWORD access, BOOL inherit, DWORD pid) {
    kernel_call c = named("OpenProcess", nullptr, pid);
    c.access = access;
    c.inherit = inherit != FALSE;
    bool fails = false;
    DWORD error = 0;
    size_t index = record(c, &fails, &error);
    HANDLE h = nullptr;
    if (!fails) {
        // Real calls go through platform_call_defaults; platform_calls would lead straight back
        // into this fake.
        h = platform_call_defaults.open_process(access, inherit, pid);
        // Read at once, since the locking and recording in finish may change the thread's last
        // error; SetLastError below puts it back for the caller.
        error = GetLastError();
    }
    finish(index, h != nullptr, error, middleware_count(), h);
    SetLastError(error);
    return h;
}

// A faulted close never reaches the kernel, so the handle stays open.
BOOL WINAPI fake_close_handle(HANDLE h) {
    bool fails = false;
    DWORD error = 0;
    size_t index = record(named("CloseHandle", h), &fails, &error);
    BOOL ok = FALSE;
    if (!fails) {
        ok = platform_call_defaults.close_handle(h);
        error = GetLastError();
    }
    finish(index, ok != 0, error, middleware_count());
    SetLastError(error);
    return ok;
}

HANDLE WINAPI fake_create_event(LPSECURITY_ATTRIBUTES attributes, BOOL manual, BOOL initial,
                                LPCSTR name) {
    kernel_call c = named("CreateEventA");
    c.manual_reset = manual != FALSE;
    c.initially_set = initial != FALSE;
    bool fails = false;
    DWORD error = 0;
    size_t index = record(c, &fails, &error);
    HANDLE h = nullptr;
    if (!fails) {
        h = platform_call_defaults.create_event(attributes, manual, initial, name);
        // The error is kept on success too: for a name that already exists, CreateEventA gives a
        // valid handle together with ERROR_ALREADY_EXISTS.
        error = GetLastError();
    }
    finish(index, h != nullptr, error, middleware_count(), h);
    SetLastError(error);
    return h;
}

BOOL WINAPI fake_set_event(HANDLE h) {
    bool fails = false;
    DWORD error = 0;
    size_t index = record(named("SetEvent", h), &fails, &error);
    BOOL ok = FALSE;
    if (!fails) {
        ok = platform_call_defaults.set_event(h);
        error = GetLastError();
    }
    finish(index, ok != 0, error, middleware_count());
    SetLastError(error);
    return ok;
}

HANDLE WINAPI fake_create_mutex(LPSECURITY_ATTRIBUTES attributes, BOOL owner, LPCSTR name) {
    kernel_call c = named("CreateMutexA");
    // For a mutex this field holds whether the creator asked to own it from the start.
    c.initially_set = owner != FALSE;
    bool fails = false;
    DWORD error = 0;
    size_t index = record(c, &fails, &error);
    HANDLE h = nullptr;
    if (!fails) {
        h = platform_call_defaults.create_mutex(attributes, owner, name);
        error = GetLastError();
    }
    // The lock ends with this block because finish takes the same mutex, which is not recursive.
    if (h != nullptr) {
        lock held(st().mutex);
        st().mutexes.insert(h);
    }
    finish(index, h != nullptr, error, middleware_count(), h);
    SetLastError(error);
    return h;
}

BOOL WINAPI fake_release_mutex(HANDLE h) {
    kernel_call c = named("ReleaseMutex", h);
    // Taken before the real release: once the mutex is free, another thread may get it and add
    // middleware calls to the count.
    c.middleware_calls = middleware_count();
    bool fails = false;
    DWORD error = 0;
    size_t index = record(c, &fails, &error);
    BOOL ok = FALSE;
    if (!fails) {
        ok = platform_call_defaults.release_mutex(h);
        error = GetLastError();
    }
    finish(index, ok != 0, error, 0);
    SetLastError(error);
    return ok;
}

// A wait ends in one of three ways: a fault gives WAIT_FAILED, a scripted probe answers a zero
// timeout, or the kernel is asked, possibly after a delay.
DWORD WINAPI fake_wait_for_single_object(HANDLE h, DWORD timeout) {
    bool fails = false;
    DWORD error = 0;
    size_t index = record(named("WaitForSingleObject", h, timeout), &fails, &error);
    DWORD result = WAIT_FAILED;
    bool scripted = fails;
    bool delayed = false;
    {
        lock held(st().mutex);
        state& s = st();
        // Only polls are scripted. After script_probe(h, WAIT_OBJECT_0, 0) a wait on h with
        // timeout 0 returns WAIT_OBJECT_0 without the kernel, while one with INFINITE still really
        // waits.
        if (!scripted && timeout == 0 && s.probes.count(h) != 0) {
            scripted = true;
            result = s.probes[h].result;
            error = s.probes[h].error;
        } else if (!scripted && s.delay_event_wait && timeout == INFINITE &&
                   s.mutexes.count(h) == 0 && std::this_thread::get_id() == s.test_thread) {
            // Cleared first, so one request delays one wait. The outcome of wait_until is ignored:
            // if no multi-wait comes in time, the event wait goes ahead anyway.
            s.delay_event_wait = false;
            delayed = true;
            wait_until(held, [&] { return s.wait_calls > 0; });
        }
    }
    if (!scripted) {
        // A delayed wait swaps INFINITE for a limit, so an event that is never set ends in
        // WAIT_TIMEOUT and not in a hung test.
        DWORD limit = delayed ? static_cast<DWORD>(recording::patience.count()) : timeout;
        result = platform_call_defaults.wait_for_single_object(h, limit);
        error = GetLastError();
    }
    finish(index, result, error, middleware_count());
    SetLastError(error);
    return result;
}

// Holds wait call n until the test releases it; the state is locked.
void hold(lock& held, size_t n) {
    state& s = st();
    s.held_now = n;
    s.changed.notify_all();
    // Returns at once if release_wait already covered n; otherwise it blocks without limit. The
    // state is unlocked while it waits, so other threads' calls go on.
    s.changed.wait(held, [&] { return s.released_upto >= n; });
    s.held_now = 0;
    s.changed.notify_all();
}

DWORD WINAPI fake_wait_for_multiple_objects(DWORD count, const HANDLE* handles, BOOL all,
                                            DWORD timeout) {
    kernel_call c = named("WaitForMultipleObjects", nullptr, timeout);
    // Copied because the caller's array may be gone by the time the test looks at the record.
    c.handles.assign(handles, handles + count);
    bool fails = false;
    DWORD error = 0;
    size_t n = 0;
    size_t index = record(c, &fails, &error, &n);
    DWORD result = WAIT_FAILED;
    bool scripted = fails;
    {
        lock held(st().mutex);
        state& s = st();
        // This hold comes before the scripted results are looked at, so a result that the test
        // queues during the hold can still answer this very call.
        if (n == s.hold_at && s.hold_where == at_entry) {
            hold(held, n);
        }
        // A faulted call leaves the queue alone; the next call that is not faulted takes the front
        // result.
        if (!scripted && !s.wait_results.empty()) {
            scripted = true;
            result = s.wait_results.front().result;
            error = s.wait_results.front().error;
            s.wait_results.pop_front();
        }
    }
    if (!scripted) {
        result = platform_call_defaults.wait_for_multiple_objects(count, handles, all, timeout);
        error = GetLastError();
    }
    {
        // Decided only now, so that a test may hold a call that is already waiting.
        lock held(st().mutex);
        state& s = st();
        // The result is already fixed here, but the record is not finished, so
        // wait_for_blocked_wait still sees the call as blocked.
        if (n == s.hold_at && s.hold_where == at_return) {
            hold(held, n);
        }
    }
    finish(index, result, error, middleware_count());
    SetLastError(error);
    return result;
}

VOID WINAPI fake_sleep(DWORD ms) {
    size_t index = record(named("Sleep", nullptr, ms));
    bool skip;
    {
        // The flag is copied so that the real sleep runs without the lock.
        lock held(st().mutex);
        skip = st().skip_pauses;
    }
    if (!skip) {
        platform_call_defaults.sleep(ms);
    }
    finish(index, 1, 0, middleware_count());
}

uintptr_t __cdecl fake_begin_thread(void(__cdecl* routine)(void*), unsigned stack, void* arg) {
    kernel_call c = named("_beginthread", nullptr, stack);
    c.routine = routine;
    c.argument = arg;
    bool fails = false;
    DWORD error = 0;
    size_t index = record(c, &fails, &error);
    void (*started)(void*) = routine;
    {
        // A replacement gets the original argument and stack size, and the record keeps the
        // routine that the caller passed.
        lock held(st().mutex);
        if (st().thread_routine != nullptr) {
            started = st().thread_routine;
        }
    }
    uintptr_t thread = static_cast<uintptr_t>(-1);
    if (!fails) {
        thread = platform_call_defaults.begin_thread(started, stack, arg);
        error = GetLastError();
    }
    finish(index, thread != static_cast<uintptr_t>(-1), error, middleware_count());
    // Imitates a failed _beginthread, which returns -1 and reports through errno.
    if (fails) {
        errno = EAGAIN;
        SetLastError(error);
    }
    return thread;
}

void __cdecl fake_end_thread() {
    kernel_call c = named("_endthread");
#if defined(_WIN32)
    // A handle of the ending thread itself, so that a test can wait until it is really gone:
    // a process that exits while a thread is still ending may hang under Wine.
    c.handle = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
#endif
    size_t index = record(c);
    // Finished before the real call, since _endthread does not return. The record thus means
    // "about to end", which is why wait_for_thread_ends also waits on the handle.
    finish(index, 1, 0, middleware_count());
    platform_call_defaults.end_thread();
}

} // namespace

void install() {
    // The calling thread becomes the test thread: pauses never stop it, and only its event waits
    // can be delayed.
    st().test_thread = std::this_thread::get_id();
    platform_calls.open_process = fake_open_process;
    platform_calls.close_handle = fake_close_handle;
    platform_calls.create_event = fake_create_event;
    platform_calls.set_event = fake_set_event;
    platform_calls.create_mutex = fake_create_mutex;
    platform_calls.release_mutex = fake_release_mutex;
    platform_calls.wait_for_single_object = fake_wait_for_single_object;
    platform_calls.wait_for_multiple_objects = fake_wait_for_multiple_objects;
    platform_calls.sleep = fake_sleep;
    platform_calls.begin_thread = fake_begin_thread;
    platform_calls.end_thread = fake_end_thread;
}

void skip_pauses() {
    lock held(st().mutex);
    st().skip_pauses = true;
}

// Call it only when no faked call is in progress: finish finds its record by index, which the
// clear invalidates, and a held or paused thread would lose its release. The installed fakes, the
// test thread and skip_pauses stay as they are.
void reset() {
    lock held(st().mutex);
    state& s = st();
    s.calls.clear();
    s.made.clear();
    s.faults.clear();
    s.wait_calls = 0;
    s.hold_at = 0;
    s.hold_where = at_entry;
    s.held_now = 0;
    s.released_upto = 0;
    s.wait_results.clear();
    s.probes.clear();
    s.thread_routine = nullptr;
    s.delay_event_wait = false;
    s.mutexes.clear();
    s.made_by_others.clear();
    s.pause_name.clear();
    s.pause_at = 0;
    s.paused = false;
    s.resumed = false;
}

void fail_call(const char* name, size_t n, DWORD error, fault_span span) {
    lock held(st().mutex);
    // n counts from now, 1 being the next call: after two SetEvent calls, n = 1 stores at = 3.
    st().faults.push_back({name, st().made[name] + n, error, span});
}

// Drops every fault of that name; calls that already failed keep their records.
void heal(const char* name) {
    lock held(st().mutex);
    std::vector<fault>& faults = st().faults;
    faults.erase(std::remove_if(faults.begin(), faults.end(),
                                [&](const fault& f) { return f.name == name; }),
                 faults.end());
}

void script_wait(DWORD result, DWORD error) {
    lock held(st().mutex);
    st().wait_results.push_back({result, error});
}

void script_probe(HANDLE handle, DWORD result, DWORD error) {
    lock held(st().mutex);
    st().probes[handle] = {result, error};
}

// Applies to threads started from now on; nullptr brings back the routine that each caller passes.
void replace_thread_routine(void (*routine)(void*)) {
    lock held(st().mutex);
    st().thread_routine = routine;
}

void delay_event_wait_until_multi_wait() {
    lock held(st().mutex);
    st().delay_event_wait = true;
}

// Unlike in fail_call, n is the absolute number of the wait since the last reset; 0 matches no
// call. With at_return it may name a call that is already waiting, because hold_at is read again
// after the real wait.
void hold_wait(size_t n, hold_point where) {
    lock held(st().mutex);
    st().hold_at = n;
    st().hold_where = where;
}

bool wait_until_held() {
    lock held(st().mutex);
    // The comparison with hold_at leaves out an earlier call that was released but has not yet
    // woken to clear held_now.
    return wait_until(held, [] { return st().held_now != 0 && st().held_now == st().hold_at; });
}

void release_wait() {
    lock held(st().mutex);
    state& s = st();
    // The call held now; with none, the one still to be held, so that it does not stop.
    s.released_upto = std::max(s.released_upto, s.held_now != 0 ? s.held_now : s.hold_at);
    s.changed.notify_all();
}

void pause_after(const char* name, size_t n) {
    lock held(st().mutex);
    st().pause_name = name;
    // If other threads have made 4 such calls, n = 1 stops the one that makes the fifth.
    st().pause_at = st().made_by_others[name] + n;
    // Without this, an earlier resume would let the new pause pass at once.
    st().resumed = false;
}

bool wait_until_paused() {
    lock held(st().mutex);
    return wait_until(held, [] { return st().paused; });
}

void resume() {
    lock held(st().mutex);
    st().resumed = true;
    st().changed.notify_all();
}

// Gives copies in the order the calls were entered; a null name selects all of them. It takes the
// lock itself, so it must not be called with the state locked.
std::vector<kernel_call> calls(const char* name) {
    lock held(st().mutex);
    std::vector<kernel_call> found;
    for (const kernel_call& c : st().calls) {
        if (name == nullptr || c.name == name) {
            found.push_back(c);
        }
    }
    return found;
}

size_t call_count() {
    lock held(st().mutex);
    return st().calls.size();
}

// first is an earlier call_count() and must not exceed the present count, so it is no longer valid
// after a reset.
std::vector<kernel_call> calls_since(size_t first) {
    lock held(st().mutex);
    const std::vector<kernel_call>& all = st().calls;
    return std::vector<kernel_call>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

std::vector<kernel_call> calls_by(const char* name, std::thread::id thread) {
    std::vector<kernel_call> found;
    for (const kernel_call& c : calls(name)) {
        if (c.thread == thread) {
            found.push_back(c);
        }
    }
    return found;
}

std::thread::id test_thread() {
    return st().test_thread;
}

// n is the total since the last reset, not a number of further calls, and calls that were entered
// but have not returned count too.
bool wait_for(const char* name, size_t n) {
    lock held(st().mutex);
    return wait_until(held, [&] { return st().made[name] >= n; });
}

bool wait_for_blocked_wait(size_t handles) {
    lock held(st().mutex);
    return wait_until(held, [&] {
        // Searches from the newest record back, and only the latest multi-wait decides: if it has
        // returned or has another number of handles, older ones are not considered.
        for (auto c = st().calls.rbegin(); c != st().calls.rend(); ++c) {
            if (c->name == "WaitForMultipleObjects") {
                return !c->returned && c->handles.size() == handles;
            }
        }
        return false;
    });
}

size_t wait_calls() {
    lock held(st().mutex);
    return st().wait_calls;
}

bool wait_for_thread_ends(size_t n) {
    if (!wait_for("_endthread", n)) {
        return false;
    }
#if defined(_WIN32)
    // Checks every recorded end, even beyond n. Waiting through the defaults keeps these waits out
    // of the records.
    for (const kernel_call& c : calls("_endthread")) {
        if (c.handle == nullptr ||
            platform_call_defaults.wait_for_single_object(
                c.handle, static_cast<DWORD>(recording::patience.count())) != WAIT_OBJECT_0) {
            return false;
        }
    }
#endif
    return true;
}

// Names the middleware calls that a watcher thread made while it held the mutex. A watcher is a
// thread that has called WaitForMultipleObjects; other threads' calls and logerror are left out.
std::vector<std::string> middleware_calls_under(HANDLE mutex) {
    // Copied before the kernel calls, so that the acquisitions that came before each middleware
    // call are already in the second copy.
    std::vector<recording::call> made = recording::calls();
    std::vector<kernel_call> kernel = calls();
    std::vector<std::thread::id> watchers;
    for (const kernel_call& k : kernel) {
        if (k.name == "WaitForMultipleObjects" &&
            std::find(watchers.begin(), watchers.end(), k.thread) == watchers.end()) {
            watchers.push_back(k.thread);
        }
    }
    std::vector<std::string> breaches;
    for (size_t i = 0; i < made.size(); i++) {
        const recording::call& m = made[i];
        if (m.name == "logerror" ||
            std::find(watchers.begin(), watchers.end(), m.thread) == watchers.end()) {
            continue;
        }
        // The thread's hold count of the mutex just before its call i.
        int depth = 0;
        for (const kernel_call& k : kernel) {
            // middleware_calls tells how many middleware calls came before. With an acquisition at
            // 5 and the release at 7, calls 5 and 6 are under the mutex: for call 6 the release is
            // skipped as later, for call 7 it counts and the depth is 0 again.
            if (k.thread != m.thread || k.middleware_calls > i || !k.returned) {
                continue;
            }
            if (k.name == "WaitForSingleObject" && k.handle == mutex && k.result == WAIT_OBJECT_0) {
                depth++;
            } else if (k.name == "ReleaseMutex" && k.handle == mutex && k.result != 0) {
                depth--;
            }
        }
        if (depth > 0) {
            breaches.push_back(m.name);
        }
    }
    return breaches;
}

std::string describe() {
    std::vector<kernel_call> made = calls();
    std::map<std::thread::id, int> threads;
    std::string text;
    for (const kernel_call& c : made) {
        // Numbers threads from 0 in order of first appearance; emplace leaves a known thread's
        // number unchanged.
        int t = threads.emplace(c.thread, static_cast<int>(threads.size())).first->second;
        char line[160];
        std::snprintf(
            line, sizeof line, "  thread %d %s handle %p value %lu count %zu %s %lu/%lu%s\n", t,
            c.name.c_str(), c.handle, static_cast<unsigned long>(c.value), c.handles.size(),
            c.returned ? "->" : "(waiting)", static_cast<unsigned long>(c.result),
            static_cast<unsigned long>(c.error), c.faulted ? " (fault)" : "");
        text += line;
    }
    return text;
}

// Gives distinct multiples of 4 for small n, such as 0x7F000004 for 1 and 0x7F00000C for 3.
// Nothing is opened for them, so the calls that use them need scripted results.
HANDLE fake_handle(uint32_t n) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7F000000u + 4u * n));
}

} // namespace seam
