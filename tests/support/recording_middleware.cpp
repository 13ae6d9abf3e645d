// The recording middleware's recorder and its scripting: the one state of every middleware
// call, what the tests script (results, gates, how sysack behaves), the memory the calls hand
// out, the request queue, and the test acting as a client. Runs on whichever thread calls it;
// one mutex guards all its state.
#include "tests/support/recording_middleware.h"
#include "tests/support/recording_state.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace recording {
namespace internal {

int32_t process_id() {
#if defined(_WIN32)
    return static_cast<int32_t>(GetCurrentProcessId());
#else
    return static_cast<int32_t>(getpid());
#endif
}

// Never destroyed: monitor threads may still be blocked in a call when the program ends.
state& st() {
    // The initialiser of a local static runs once, even when several threads make their first call
    // together.
    static state* s = [] {
        state* fresh = new state;
        fresh->own_pid = process_id();
        return fresh;
    }();
    return *s;
}

// The pid that this thread's last QVX_SETPID named.
thread_local int32_t pid_set = 0;

using lock = std::unique_lock<std::mutex>;

// Pointers and integers are recorded as words of one type, so a test can compare a pointer
// argument by its value.
intptr_t number(const void* address) {
    return reinterpret_cast<intptr_t>(address);
}

std::string bounded_text(const char* text, size_t limit) {
    if (text == nullptr) {
        return {};
    }
    // strnlen stops at the limit, so a field without a NUL is cut there instead of being read past
    // its end.
    return std::string(text, strnlen(text, limit));
}

// Records the call, with the state locked, then holds the caller while a gate for its name is
// closed; returns the call's index.
size_t record(lock& held, const char* name, std::vector<intptr_t> args) {
    state& s = st();
    call c;
    c.name = name;
    c.args = std::move(args);
    c.thread = std::this_thread::get_id();
    s.calls.push_back(std::move(c));
    s.changed.notify_all();
    size_t index = s.calls.size() - 1;
    s.changed.wait(held, [&] { return s.gates.empty() || s.gates.count(name) == 0; });
    return index;
}

// The next scripted result of the call, with the state locked: the queue for its first
// argument first, then the one for its name; 0 when both are empty.
int32_t scripted(const char* name, const void* first_argument) {
    state& s = st();
    // Most calls have no script: no key is made for them.
    if (s.results_at.empty() && s.results.empty()) {
        return 0;
    }
    auto at = s.results_at.find({name, first_argument});
    if (at != s.results_at.end() && !at->second.empty()) {
        int32_t r = at->second.front();
        at->second.pop_front();
        return r;
    }
    auto named = s.results.find(name);
    if (named != s.results.end() && !named->second.empty()) {
        int32_t r = named->second.front();
        named->second.pop_front();
        return r;
    }
    return 0;
}

// Only notes the breach; the caller decides how to go on. The mutex must be held already, and
// locking it here would block the thread on itself.
void misuse(std::string what) {
    st().misuses.push_back(std::move(what));
}

// Called last, with the state locked. A test woken by wait_for_call() can see the call before this
// has stored its result.
int32_t finish(size_t index, int32_t result) {
    st().calls[index].result = result;
    return result;
}

std::vector<uint8_t> init_bytes(const qvx_init_record* init) {
    if (init == nullptr) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(init);
    // A copy of the bytes, since the caller may change or drop its record once the call has
    // returned.
    return std::vector<uint8_t>(bytes, bytes + sizeof *init);
}

int32_t init_call(const char* name, qvx_init_record* init) {
    lock held(st().mutex);
    size_t index = record(held, name, {number(init)});
    // Copied after record() has returned, so the bytes are those that the record holds once an
    // open gate lets the call through.
    st().calls[index].bytes = init_bytes(init);
    return finish(index, scripted(name, nullptr));
}

int32_t take(const void* semaphore, int32_t timeout, lock& held) {
    // The first use of an address enters it as a semaphore that nobody holds, so mutex semaphores
    // need no creation.
    mutex_semaphore& m = st().locks[semaphore];
    std::thread::id self = std::this_thread::get_id();
    // Checked before the wait, because a thread that holds the semaphore would otherwise wait for
    // itself, without end when there is no time limit.
    if (m.held && m.holder == self) {
        misuse("QVX_REQ_SEM: taken again by the thread that holds it");
        return refused;
    }
    if (!wait_until(held, timeout, [&] { return !m.held; })) {
        return timed_out;
    }
    // The mutex stays locked from the successful look at m.held to this point, so two waiters
    // cannot both take the semaphore.
    m.held = true;
    m.holder = self;
    return 0;
}

bool give(const void* semaphore, const char* by) {
    mutex_semaphore& m = st().locks[semaphore];
    if (!m.held || m.holder != std::this_thread::get_id()) {
        misuse(std::string(by) + ": given back by a thread that does not hold it");
        return false;
    }
    m.held = false;
    // All waits share one condition variable. Waking a single thread might reach one that waits
    // for something else, and the thread waiting for this semaphore would sleep on.
    st().changed.notify_all();
    return true;
}

// An event semaphore that the monitor uses, with the state locked.
event_semaphore& event_used(const void* semaphore, const char* by) {
    event_semaphore& e = st().events[semaphore];
    // An unknown semaphore is noted but still returned, so the call goes on. created stays false,
    // and each further use is noted again until QVX_CREATE_EVENT_SEM succeeds.
    if (!e.created) {
        misuse(std::string(by) + ": event semaphore used before it was created");
    }
    return e;
}

// Compares addresses and never looks into the message, so any pointer can be asked about; null is
// not known.
bool known_message(const qvx_request_message* message) {
    for (const auto& m : st().messages) {
        if (m.get() == message) {
            return true;
        }
    }
    return false;
}

bool freed_already(const qvx_request_message* message) {
    for (const qvx_request_message* m : st().freed) {
        if (m == message) {
            return true;
        }
    }
    return false;
}

} // namespace internal

using namespace internal;

void reset() {
    lock held(st().mutex);
    state& s = st();
    s.calls.clear();
    s.log.clear();
    s.acks.clear();
    s.misuses.clear();
    s.results.clear();
    s.results_at.clear();
    s.sysack_clears = false;
    s.sysack_overwrites = false;
    s.node_data_withheld = false;
    s.own_pid = process_id();
    s.node = {};
    s.nib = {};
    s.rd = {};
    for (qvx_process_entry& e : s.entries) {
        e = {};
    }
    s.entry_count = 0;
    s.queue.clear();
    s.messages.clear();
    s.freed.clear();
    s.events.clear();
    s.locks.clear();
    s.gates.clear();
    pid_set = 0;
}

// --- Results -------------------------------------------------------------------------------

void script(const char* name, std::vector<int32_t> results, const void* first_argument) {
    lock held(st().mutex);
    std::deque<int32_t>& q = first_argument == nullptr
                                 ? st().results[name]
                                 : st().results_at[{std::string(name), first_argument}];
    // New results go behind those not used yet: scripting {1} and then {2} gives 1 and then 2.
    q.insert(q.end(), results.begin(), results.end());
}

// Holds calls that reach record() from now on; a call that has passed its gate goes on. Nobody is
// notified, since closing a gate can end no wait.
void close_gate(const char* name) {
    lock held(st().mutex);
    st().gates.insert(name);
}

void open_gate(const char* name) {
    lock held(st().mutex);
    st().gates.erase(name);
    // Calls held in record() sleep on this condition and would not look at the gates again without
    // it.
    st().changed.notify_all();
}

void set_sysack_clears(bool clears) {
    lock held(st().mutex);
    st().sysack_clears = clears;
}

void set_sysack_overwrites(bool overwrites) {
    lock held(st().mutex);
    st().sysack_overwrites = overwrites;
}

void withhold_node_data() {
    lock held(st().mutex);
    st().node_data_withheld = true;
}

void set_own_pid(int32_t pid) {
    lock held(st().mutex);
    st().own_pid = pid;
}

int32_t configured_own_pid() {
    lock held(st().mutex);
    return st().own_pid;
}

// --- Memory --------------------------------------------------------------------------------

qvx_node_data& node_data() {
    // The same object that QVX_GETDSEG hands out, so what the test writes here is what its caller
    // reads. The mutex does not cover accesses through the reference.
    return st().node;
}

qvx_nib_segment& nib() {
    return st().nib;
}

qvx_rd_record& rd() {
    return st().rd;
}

qvx_process_entry& add_process_entry(const char* resource_name, int32_t pid) {
    lock held(st().mutex);
    state& s = st();
    // The reference must name some entry, so a call beyond the limit gets the last one, unchanged,
    // along with a misuse for the test to find.
    if (s.entry_count == max_entries) {
        misuse("add_process_entry: more than 64 entries");
        return s.entries[max_entries - 1];
    }
    qvx_process_entry& e = s.entries[s.entry_count];
    // The last byte is never written and stays 0 from the clearing of the entry, so a name that is
    // too long is cut but still ends in a NUL.
    std::strncpy(e.resource_name, resource_name, sizeof e.resource_name - 1);
    e.next = nullptr;
    e.monitor_handle = 0x0BADF00Du;
    e.pid = pid;
    if (s.entry_count == 0) {
        // The first entry hangs on the NIB segment and each later one on the entry before it, so
        // the chain runs in the order in which they were added.
        s.nib.first_process = &e;
    } else {
        s.entries[s.entry_count - 1].next = &e;
    }
    ++s.entry_count;
    return e;
}

// --- The request queue ---------------------------------------------------------------------

qvx_request_message* queue_message(int16_t request_code, const char* requester_name,
                                   const char* second_name) {
    lock held(st().mutex);
    state& s = st();
    auto m = std::make_unique<qvx_request_message>();
    // With every byte zero first, both names end in a NUL even when the copies below fill all but
    // their last byte.
    std::memset(m.get(), 0, sizeof *m);
    std::strncpy(m->requester_name, requester_name, sizeof m->requester_name - 1);
    std::strncpy(m->second_name, second_name, sizeof m->second_name - 1);
    m->request_code = request_code;
    // Kept before the move, which leaves m empty.
    qvx_request_message* message = m.get();
    s.messages.push_back(std::move(m));
    s.queue.push_back({message, 0});
    s.changed.notify_all();
    return message;
}

// The failure takes its place in the queue, so it comes after the messages queued before it. A
// result scripted for QVX_DELMSG is returned ahead of the queue instead and uses up nothing in it.
void queue_failed_take(int32_t result) {
    lock held(st().mutex);
    st().queue.push_back({nullptr, result});
    st().changed.notify_all();
}

std::vector<qvx_request_message*> freed_messages() {
    lock held(st().mutex);
    return st().freed;
}

// --- The test as a client ------------------------------------------------------------------

void take_semaphore(void* semaphore) {
    lock held(st().mutex);
    // Goes straight to take(), so the test's own use leaves no call in the record and uses up no
    // scripted result. The semaphore belongs to this thread, which must also be the one to give it
    // back.
    take(semaphore, qvx_no_limit, held);
}

void give_semaphore(void* semaphore) {
    lock held(st().mutex);
    give(semaphore, "give_semaphore");
}

void post_event(void* semaphore) {
    lock held(st().mutex);
    // Does not pass through event_used(), so a test may post a semaphore before its creation
    // without a misuse being noted.
    st().events[semaphore].posted = true;
    st().changed.notify_all();
}

void reset_event(void* semaphore) {
    lock held(st().mutex);
    st().events[semaphore].posted = false;
}

bool is_posted(void* semaphore) {
    lock held(st().mutex);
    return st().events[semaphore].posted;
}

// Plays one whole exchange as a client: the NIB semaphore guards the command block, the request
// semaphore announces it, and the answer is read from the block's argument once the done semaphore
// is posted. The calling thread must not hold the NIB semaphore already.
int32_t exchange(int32_t code, int32_t argument, std::chrono::milliseconds limit) {
    qvx_command_block& block = st().node.command;
    take_semaphore(st().nib.semaphore);
    block.code = code;
    block.argument = argument;
    bool served = false;
    {
        // This lock must end with its scope, because give_semaphore() below locks the same mutex.
        lock held(st().mutex);
        // Cleared before the request is posted: a post left from the exchange before would end the
        // wait at once, with an answer that is not yet there.
        st().events[&block.done_semaphore].posted = false;
        st().events[&block.request_semaphore].posted = true;
        st().changed.notify_all();
        event_semaphore& done = st().events[&block.done_semaphore];
        served = st().changed.wait_for(held, limit, [&] { return done.posted; });
        if (!served) {
            misuse("exchange: the done semaphore was not posted");
        }
    }
    // Read while the NIB semaphore is still held, since the next client may overwrite the block as
    // soon as it is given back.
    int32_t afterwards = block.argument;
    give_semaphore(st().nib.semaphore);
    return served ? afterwards : exchange_timed_out;
}

} // namespace recording
