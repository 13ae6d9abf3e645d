// The recording fakes of the kernel-call table (watch_seam.h). Called from every thread of the
// test program; one mutex guards the fixture's state, and it is never held across a real
// call that may block.
#include "tests/monitor/watch_seam.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "tests/support/recording_middleware.h"

namespace seam {
namespace {

// Stands between the monitor and its kernel-call table: install() points the table's entries at
// fakes, and the functions after it are what tests use to script, stop and inspect them. A fake
// appends its call to the shared state, takes a scripted result or calls through
// platform_call_defaults, then fills in the outcome under the index it got at the start. A single
// condition variable is notified as calls are recorded, finished, held or resumed, and the waiting
// functions recheck their own condition on it. Scripts and gates act on calls that reach them
// later, so a test sets them before letting the thread go on.
struct scripted_result {
    DWORD result;
    DWORD error;
};

struct state {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id test_thread;
    std::vector<kernel_call> calls;

    size_t wait_calls = 0; // WaitForMultipleObjects entered
    size_t hold_at = 0;    // the call to hold
    hold_point hold_where = at_entry;
    // Differs from hold_at once a test chooses the next call to hold while an earlier one is still
    // stopped; release_wait() and wait_until_held() depend on telling the two apart.
    size_t held_now = 0;      // the call that is held now, 0 for none
    // Only grows, so a release given before its call arrives is remembered and that call passes
    // without stopping.
    size_t released_upto = 0; // held calls up to this one go on
    std::deque<scripted_result> wait_results;
    // Entries stay once set and answer every matching zero-time-out wait, unlike wait_results,
    // where each entry serves one call.
    std::map<HANDLE, scripted_result> probes;
    DWORD mutex_wait_error = 0;
    // Calls left until the forced failure, counting the failing one; 0 means that none is due.
    int create_event_countdown = 0;
    DWORD create_event_error = 0;
    DWORD create_mutex_error = 0;
    bool begin_thread_fails = false;
    bool stub = false;
    bool delay_handshake = false;
    size_t releases = 0; // ReleaseMutex of the table mutex by other threads
    // An absolute value of releases, not a distance from now; 0 matches nothing, since releases is
    // raised before the comparison.
    size_t pause_at = 0;
    bool paused = false;
    bool resumed = false;
};

// Allocated once and never deleted, so no destructor runs at process exit under a thread that
// still waits on the condition variable or holds the mutex.
state& st() {
    static state* s = new state;
    return *s;
}

using lock = std::unique_lock<std::mutex>;

size_t middleware_count() {
    return recording::calls().size();
}

// Records the call and gives its index.
size_t record(kernel_call c) {
    c.thread = std::this_thread::get_id();
    lock held(st().mutex);
    st().calls.push_back(std::move(c));
    st().changed.notify_all();
    return st().calls.size() - 1;
}

// Takes an index rather than a reference because other threads may append to calls while the real
// call runs, and a growing vector moves its elements. The notification lets
// wait_for_blocked_wait() see that a wait has returned.
void finish(size_t index, DWORD result, DWORD error, size_t middleware) {
    lock held(st().mutex);
    kernel_call& c = st().calls[index];
    c.result = result;
    c.error = error;
    c.returned = true;
    c.middleware_calls = middleware;
    st().changed.notify_all();
}

// The lock is given up while waiting, so the fakes can go on recording. The result is the
// condition's value at the end: false means it still did not hold when the patience ran out.
template <typename Ready> bool wait_until(lock& held, Ready ready) {
    return st().changed.wait_for(held, recording::patience, ready);
}

kernel_call named(const char* name, HANDLE handle = nullptr, DWORD value = 0) {
    kernel_call c;
    c.name = name;
    c.handle = handle;
    c.value = value;
    return c;
}

HANDLE WINAPI fake_open_process(DWORD access, BOOL inherit, DWORD pid) {
    size_t index = record(named("OpenProcess", nullptr, pid));
    HANDLE h = platform_call_defaults.open_process(access, inherit, pid);
    // Read straight after the real call and set again before returning, because the recording in
    // between may change the thread's last error, which the monitor may look at.
    DWORD error = GetLastError();
    {
        lock held(st().mutex);
        st().calls[index].handle = h;
    }
    finish(index, h != nullptr, error, middleware_count());
    SetLastError(error);
    return h;
}

BOOL WINAPI fake_close_handle(HANDLE h) {
    size_t index = record(named("CloseHandle", h));
    BOOL ok = platform_call_defaults.close_handle(h);
    DWORD error = GetLastError();
    finish(index, ok != 0, error, middleware_count());
    SetLastError(error);
    return ok;
}

HANDLE WINAPI fake_create_event(LPSECURITY_ATTRIBUTES attributes, BOOL manual, BOOL initial,
                                LPCSTR name) {
    size_t index = record(named("CreateEventA", nullptr, static_cast<DWORD>(manual)));
    bool fails = false;
    DWORD forced = 0;
    {
        lock held(st().mutex);
        // The first test keeps the countdown at 0 once it has run out. With n = 2 the next call
        // lowers it to 1 and is real, the one after lowers it to 0 and fails, and later calls are
        // real again.
        if (st().create_event_countdown > 0 && --st().create_event_countdown == 0) {
            fails = true;
            forced = st().create_event_error;
        }
    }
    HANDLE h = nullptr;
    DWORD error = forced;
    if (!fails) {
        h = platform_call_defaults.create_event(attributes, manual, initial, name);
        error = GetLastError();
    }
    {
        lock held(st().mutex);
        st().calls[index].handle = h;
    }
    finish(index, h != nullptr, error, middleware_count());
    SetLastError(error);
    return h;
}

BOOL WINAPI fake_set_event(HANDLE h) {
    size_t index = record(named("SetEvent", h));
    BOOL ok = platform_call_defaults.set_event(h);
    DWORD error = GetLastError();
    finish(index, ok != 0, error, middleware_count());
    SetLastError(error);
    return ok;
}

HANDLE WINAPI fake_create_mutex(LPSECURITY_ATTRIBUTES attributes, BOOL owner, LPCSTR name) {
    size_t index = record(named("CreateMutexA", nullptr, static_cast<DWORD>(owner)));
    DWORD forced;
    {
        lock held(st().mutex);
        // Not cleared after use, so the failure lasts until fail_create_mutex(0); 0 selects the
        // real call.
        forced = st().create_mutex_error;
    }
    HANDLE h = nullptr;
    DWORD error = forced;
    if (forced == 0) {
        h = platform_call_defaults.create_mutex(attributes, owner, name);
        // Needed on success too: CreateMutexA returns a valid handle with ERROR_ALREADY_EXISTS
        // when the named mutex exists.
        error = GetLastError();
    }
    {
        lock held(st().mutex);
        st().calls[index].handle = h;
    }
    finish(index, h != nullptr, error, middleware_count());
    SetLastError(error);
    return h;
}

BOOL WINAPI fake_release_mutex(HANDLE h) {
    kernel_call c = named("ReleaseMutex", h);
    // Counted before the release, since the next owner may make middleware calls as soon as the
    // mutex is free. finish() is not used here because it would overwrite this count with a later
    // one.
    c.middleware_calls = middleware_count();
    size_t index = record(c);
    BOOL ok = platform_call_defaults.release_mutex(h);
    DWORD error = GetLastError();
    {
        lock held(st().mutex);
        state& s = st();
        kernel_call& made = s.calls[index];
        made.result = ok != 0;
        made.error = error;
        made.returned = true;
        // The real mutex is already free here, so while this thread is stopped the test can take
        // the table mutex and change the table. The outcome is stored before the stop, and the
        // record is not touched after it, because calls may grow meanwhile.
        if (h == table_mutex && std::this_thread::get_id() != s.test_thread) {
            s.releases++;
            if (s.releases == s.pause_at) {
                s.paused = true;
                s.changed.notify_all();
                s.changed.wait(held, [&] { return s.resumed; });
                s.paused = false;
            }
        }
    }
    SetLastError(error);
    return ok;
}

DWORD WINAPI fake_wait_for_single_object(HANDLE h, DWORD timeout) {
    size_t index = record(named("WaitForSingleObject", h, timeout));
    bool scripted = false;
    scripted_result forced{0, 0};
    bool delayed = false;
    {
        lock held(st().mutex);
        state& s = st();
        // The order decides which script applies: a pending mutex failure is used up by one wait
        // on the table mutex, whatever its time-out, while a probe script applies only to a
        // time-out of 0. A wait that matches neither is real.
        if (h == table_mutex && s.mutex_wait_error != 0) {
            scripted = true;
            forced = {WAIT_FAILED, s.mutex_wait_error};
            s.mutex_wait_error = 0;
        } else if (timeout == 0 && s.probes.count(h) != 0) {
            scripted = true;
            forced = s.probes[h];
        } else if (s.delay_handshake && h != table_mutex && timeout == INFINITE &&
                   std::this_thread::get_id() == s.test_thread) {
            delayed = true;
            // Waiting here gives up the fixture's mutex, without which the watcher could not
            // record the wait that this thread is waiting for.
            wait_until(held, [&] { return s.wait_calls > 0; });
        }
    }
    DWORD result = forced.result;
    DWORD error = forced.error;
    if (!scripted) {
        // A delayed wait was asked for with INFINITE; the limit makes a handshake that never comes
        // end in a time-out instead of a hung test.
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
    s.changed.wait(held, [&] { return s.released_upto >= n; });
    s.held_now = 0;
    s.changed.notify_all();
}

DWORD WINAPI fake_wait_for_multiple_objects(DWORD count, const HANDLE* handles, BOOL all,
                                            DWORD timeout) {
    kernel_call c = named("WaitForMultipleObjects", nullptr, timeout);
    // A copy of the array as it was at entry, so later changes to the caller's array do not alter
    // the record.
    c.handles.assign(handles, handles + count);
    c.thread = std::this_thread::get_id();
    size_t index = 0;
    size_t n = 0;
    bool scripted = false;
    scripted_result forced{0, 0};
    {
        // Recorded and counted at once, so that the count always matches the record.
        lock held(st().mutex);
        state& s = st();
        s.calls.push_back(c);
        index = s.calls.size() - 1;
        n = ++s.wait_calls;
        s.changed.notify_all();
        if (n == s.hold_at && s.hold_where == at_entry) {
            hold(held, n);
        }
        // Looked at after the entry gate, so a result scripted while this call is held goes to
        // this very call. The tests use that: hold the wait, call script_wait(), then
        // release_wait().
        if (!s.wait_results.empty()) {
            scripted = true;
            forced = s.wait_results.front();
            s.wait_results.pop_front();
        }
    }
    DWORD result = forced.result;
    DWORD error = forced.error;
    if (!scripted) {
        result = platform_call_defaults.wait_for_multiple_objects(count, handles, all, timeout);
        error = GetLastError();
    }
    {
        // Decided only now, so that a test may hold a call that is already waiting.
        lock held(st().mutex);
        state& s = st();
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
    // No real pause: the tests look at the request, not at the time.
    finish(index, 1, 0, middleware_count());
}

void __cdecl stub_watcher(void* acb_index_address) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read only after the pause, so the starter's index variable must stay alive and unchanged
    // until watcher_started() has been called.
    int32_t k = *static_cast<const int32_t*>(acb_index_address);
    std::memcpy(&stub_copies[k], &thread_data[k], sizeof(acb));
    // Set after the copy is complete, so a test that sees true can read the whole ACB in
    // stub_copies[k].
    stub_copied[k] = true;
    watcher_started();
    // Blocked until the process ends, as a watcher would be: a thread still ending when the
    // process exits may hang it under Wine.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

uintptr_t __cdecl fake_begin_thread(void(__cdecl* routine)(void*), unsigned stack, void* arg) {
    kernel_call c = named("_beginthread", nullptr, stack);
    c.routine = routine;
    c.argument = arg;
    size_t index = record(c);
    bool fails;
    bool stub;
    {
        lock held(st().mutex);
        fails = st().begin_thread_fails;
        // Used up by this call, so a retry starts a thread; the stub setting, by contrast, stays
        // on.
        st().begin_thread_fails = false;
        stub = st().stub;
    }
    uintptr_t thread = static_cast<uintptr_t>(-1);
    if (!fails) {
        thread = platform_call_defaults.begin_thread(stub ? stub_watcher : routine, stack, arg);
    }
    finish(index, thread != static_cast<uintptr_t>(-1), 0, middleware_count());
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
    // Must come before the real call, which ends the thread and does not return; otherwise the
    // record would stay unfinished.
    finish(index, 1, 0, middleware_count());
    platform_call_defaults.end_thread();
}

} // namespace

acb stub_copies[acb_count];
std::atomic<bool> stub_copied[acb_count];

void install() {
    // Set before the table is patched, because the fakes compare the calling thread with it to
    // tell the test's calls from a watcher's.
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

// Returns copies, so the caller can go through them while other threads record more. It takes the
// fixture's mutex, which is not recursive, so it must not be called with that mutex held.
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

std::vector<kernel_call> calls_by(const char* name, std::thread::id thread) {
    std::vector<kernel_call> found;
    for (const kernel_call& c : calls(name)) {
        if (c.thread == thread) {
            found.push_back(c);
        }
    }
    return found;
}

std::vector<kernel_call> calls_not_by(const char* name, std::thread::id thread) {
    std::vector<kernel_call> found;
    for (const kernel_call& c : calls(name)) {
        if (c.thread != thread) {
            found.push_back(c);
        }
    }
    return found;
}

std::thread::id test_thread() {
    return st().test_thread;
}

// Counts from the start of the record, not from this call: after two Sleep calls, waiting for n =
// 2 returns at once and n = 3 needs one more.
bool wait_for(const char* name, size_t n) {
    lock held(st().mutex);
    return wait_until(held, [&] {
        size_t count = 0;
        for (const kernel_call& c : st().calls) {
            count += c.name == name ? 1 : 0;
        }
        return count >= n;
    });
}

bool wait_for_blocked_wait(size_t handles) {
    lock held(st().mutex);
    return wait_until(held, [&] {
        // Searched from the newest back, and the first match decides, so an older blocked wait
        // does not count. A call stopped at a gate has not returned either and is taken as
        // blocked.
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
    // Checks every recorded end, not just n of them. A thread handle becomes signalled when the
    // thread has terminated, which the record alone cannot show because it is written before the
    // end. The default entry is used so that these waits are not recorded.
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

void hold_wait(size_t n, hold_point where) {
    lock held(st().mutex);
    st().hold_at = n;
    st().hold_where = where;
}

bool wait_until_held() {
    lock held(st().mutex);
    // The comparison with hold_at skips an earlier call that is still stopped. With call 5 held
    // and hold_wait(6) given, this returns true only when call 6 stops.
    return wait_until(held, [] { return st().held_now != 0 && st().held_now == st().hold_at; });
}

void release_wait() {
    lock held(st().mutex);
    state& s = st();
    // The call held now; with none, the one still to be held, so that it does not stop.
    s.released_upto = std::max(s.released_upto, s.held_now != 0 ? s.held_now : s.hold_at);
    s.changed.notify_all();
}

void script_wait(DWORD result, DWORD error) {
    lock held(st().mutex);
    st().wait_results.push_back({result, error});
}

void script_probe(HANDLE handle, DWORD result, DWORD error) {
    lock held(st().mutex);
    st().probes[handle] = {result, error};
}

void fail_mutex_wait(DWORD error) {
    lock held(st().mutex);
    st().mutex_wait_error = error;
}

void fail_create_event(int n, DWORD error) {
    lock held(st().mutex);
    st().create_event_countdown = n;
    st().create_event_error = error;
}

void fail_create_mutex(DWORD error) {
    lock held(st().mutex);
    st().create_mutex_error = error;
}

void fail_begin_thread() {
    lock held(st().mutex);
    st().begin_thread_fails = true;
}

void stub_watchers() {
    lock held(st().mutex);
    st().stub = true;
}

void delay_handshake_until_watcher_waits() {
    lock held(st().mutex);
    st().delay_handshake = true;
}

void pause_release(size_t n) {
    lock held(st().mutex);
    // Counted from the releases so far: after 4 of them, n = 1 stops the fifth. Clearing resumed
    // keeps an earlier resume() from letting the new stop through.
    st().pause_at = st().releases + n;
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

std::vector<std::string> middleware_calls_under_mutex() {
    std::vector<recording::call> made = recording::calls();
    std::vector<kernel_call> kernel = calls();
    std::vector<std::thread::id> watchers;
    for (const kernel_call& k : kernel) {
        // A watcher is recognised by having entered this wait at least once, so a thread that has
        // not yet done so is left out.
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
        // The thread's hold count of the table mutex just before its call i.
        int depth = 0;
        for (const kernel_call& k : kernel) {
            // Keeps this thread's finished calls that came before middleware call i. If the mutex
            // was taken at count 2 and its release made at count 3, call 2 sees only the take,
            // giving depth 1 and a breach; call 3 sees both, giving 0.
            if (k.thread != m.thread || k.middleware_calls > i || !k.returned) {
                continue;
            }
            if (k.name == "WaitForSingleObject" && k.handle == table_mutex &&
                k.result == WAIT_OBJECT_0) {
                depth++;
            } else if (k.name == "ReleaseMutex" && k.handle == table_mutex && k.result != 0) {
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
        // Numbers threads from 0 in order of first appearance: emplace inserts the current size
        // for a new thread and leaves a known one's number as it is.
        int t = threads.emplace(c.thread, static_cast<int>(threads.size())).first->second;
        char line[160];
        // Cuts a line that is too long for the buffer instead of writing past it.
        std::snprintf(line, sizeof line,
                      "  thread %d %s handle %p value %lu count %zu %s %lu/%lu\n", t,
                      c.name.c_str(), c.handle, static_cast<unsigned long>(c.value),
                      c.handles.size(), c.returned ? "->" : "(waiting)",
                      static_cast<unsigned long>(c.result), static_cast<unsigned long>(c.error));
        text += line;
    }
    return text;
}

HANDLE fake_handle(uint32_t n) {
    // Steps of 4 keep the values multiples of four, as Windows handles are: n = 3 gives
    // 0x7F00000C.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7F000000u + 4u * n));
}

} // namespace seam
