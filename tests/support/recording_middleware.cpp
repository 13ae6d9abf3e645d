// The recording middleware: every call of middleware/qvx.h, recorded, over plain memory and
// in-process semaphores. Runs on whichever thread calls it; one mutex guards all its state.
#include "tests/support/recording_middleware.h"

#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace recording {
namespace {

// What a semaphore call returns when it gives up after its time-out, and when the calling
// thread asks again for a semaphore that it holds already.
constexpr int32_t timed_out = 4319;
constexpr int32_t refused = 4320;

constexpr int max_entries = 64;

struct event_semaphore {
    bool created = false;
    bool posted = false;
};

struct mutex_semaphore {
    bool held = false;
    std::thread::id holder;
};

struct queued_take {
    qvx_request_message* message;
    int32_t result;
};

struct state {
    std::mutex mutex;
    // Notified on every change that a wait may be for: a call, a post, a give-back, a message.
    std::condition_variable changed;

    std::vector<call> calls;
    std::vector<log_record> log;
    std::vector<ack_record> acks;
    std::vector<std::string> misuses;

    std::map<std::string, std::deque<int32_t>> results;
    std::map<std::pair<std::string, const void*>, std::deque<int32_t>> results_at;
    bool sysack_clears = false;
    bool sysack_overwrites = false;
    bool node_data_withheld = false;
    int32_t own_pid = 0;

    qvx_node_data node{};
    qvx_nib_segment nib{};
    qvx_rd_record rd{};
    qvx_process_entry entries[max_entries]{};
    int entry_count = 0;

    std::deque<queued_take> queue;
    std::vector<std::unique_ptr<qvx_request_message>> messages;
    std::vector<qvx_request_message*> freed;

    std::map<const void*, event_semaphore> events;
    std::map<const void*, mutex_semaphore> locks;
    std::set<std::string> gates;
};

int32_t process_id() {
#if defined(_WIN32)
    return static_cast<int32_t>(GetCurrentProcessId());
#else
    return static_cast<int32_t>(getpid());
#endif
}

// Never destroyed: monitor threads may still be blocked in a call when the program ends.
state& st() {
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

intptr_t number(const void* address) {
    return reinterpret_cast<intptr_t>(address);
}

std::string bounded_text(const char* text, size_t limit) {
    if (text == nullptr) {
        return {};
    }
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

void misuse(std::string what) {
    st().misuses.push_back(std::move(what));
}

// Waits on the state's condition until ready() holds; timeout −1 is no limit. False on time-out.
template <typename Ready> bool wait_until(lock& held, int32_t timeout, Ready ready) {
    state& s = st();
    if (timeout < 0) {
        s.changed.wait(held, ready);
        return true;
    }
    return s.changed.wait_for(held, std::chrono::milliseconds(timeout), ready);
}

int32_t finish(size_t index, int32_t result) {
    st().calls[index].result = result;
    return result;
}

std::vector<uint8_t> init_bytes(const qvx_init_record* init) {
    if (init == nullptr) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(init);
    return std::vector<uint8_t>(bytes, bytes + sizeof *init);
}

int32_t init_call(const char* name, qvx_init_record* init) {
    lock held(st().mutex);
    size_t index = record(held, name, {number(init)});
    st().calls[index].bytes = init_bytes(init);
    return finish(index, scripted(name, nullptr));
}

int32_t take(const void* semaphore, int32_t timeout, lock& held) {
    mutex_semaphore& m = st().locks[semaphore];
    std::thread::id self = std::this_thread::get_id();
    if (m.held && m.holder == self) {
        misuse("QVX_REQ_SEM: taken again by the thread that holds it");
        return refused;
    }
    if (!wait_until(held, timeout, [&] { return !m.held; })) {
        return timed_out;
    }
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
    st().changed.notify_all();
    return true;
}

// An event semaphore that the monitor uses, with the state locked.
event_semaphore& event_used(const void* semaphore, const char* by) {
    event_semaphore& e = st().events[semaphore];
    if (!e.created) {
        misuse(std::string(by) + ": event semaphore used before it was created");
    }
    return e;
}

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

} // namespace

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
    q.insert(q.end(), results.begin(), results.end());
}

void close_gate(const char* name) {
    lock held(st().mutex);
    st().gates.insert(name);
}

void open_gate(const char* name) {
    lock held(st().mutex);
    st().gates.erase(name);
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
    if (s.entry_count == max_entries) {
        misuse("add_process_entry: more than 64 entries");
        return s.entries[max_entries - 1];
    }
    qvx_process_entry& e = s.entries[s.entry_count];
    std::strncpy(e.resource_name, resource_name, sizeof e.resource_name - 1);
    e.next = nullptr;
    e.monitor_handle = 0x0BADF00Du;
    e.pid = pid;
    if (s.entry_count == 0) {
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
    std::memset(m.get(), 0, sizeof *m);
    std::strncpy(m->requester_name, requester_name, sizeof m->requester_name - 1);
    std::strncpy(m->second_name, second_name, sizeof m->second_name - 1);
    m->request_code = request_code;
    qvx_request_message* message = m.get();
    s.messages.push_back(std::move(m));
    s.queue.push_back({message, 0});
    s.changed.notify_all();
    return message;
}

void queue_failed_take(int32_t result) {
    lock held(st().mutex);
    st().queue.push_back({nullptr, result});
    st().changed.notify_all();
}

std::vector<qvx_request_message*> freed_messages() {
    lock held(st().mutex);
    return st().freed;
}

// --- What happened -------------------------------------------------------------------------

std::vector<call> calls() {
    lock held(st().mutex);
    return st().calls;
}

size_t call_count() {
    lock held(st().mutex);
    return st().calls.size();
}

std::vector<call> calls_since(size_t first) {
    lock held(st().mutex);
    const std::vector<call>& all = st().calls;
    return std::vector<call>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

std::vector<call> calls_named(const char* name) {
    lock held(st().mutex);
    std::vector<call> named;
    for (const call& c : st().calls) {
        if (c.name == name) {
            named.push_back(c);
        }
    }
    return named;
}

std::vector<log_record> log_entries() {
    lock held(st().mutex);
    return st().log;
}

size_t entry_count() {
    lock held(st().mutex);
    return st().log.size();
}

std::vector<log_record> log_entries_since(size_t first) {
    lock held(st().mutex);
    const std::vector<log_record>& all = st().log;
    return std::vector<log_record>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

std::vector<ack_record> acks() {
    lock held(st().mutex);
    return st().acks;
}

bool wait_for_call(const char* name, size_t n, std::chrono::milliseconds limit) {
    lock held(st().mutex);
    return st().changed.wait_for(held, limit, [&] {
        size_t count = 0;
        for (const call& c : st().calls) {
            count += c.name == name ? 1 : 0;
        }
        return count >= n;
    });
}

bool wait_for_call_on(const char* name, const void* first_argument, size_t n,
                      std::chrono::milliseconds limit) {
    lock held(st().mutex);
    return st().changed.wait_for(held, limit, [&] {
        size_t count = 0;
        for (const call& c : st().calls) {
            count +=
                c.name == name && !c.args.empty() && c.args[0] == number(first_argument) ? 1 : 0;
        }
        return count >= n;
    });
}

const std::string R = "QVXHLM01.QVXNODE";

std::string entry_text(const log_record& e) {
    std::string text = std::to_string(e.first) + " | " + std::to_string(e.message) + " | " +
                       std::to_string(e.severity) + " | " + std::to_string(e.reason) + " | " +
                       e.name1 + " | " + e.name2 + " | " + e.name3;
    for (const std::string& insert : e.inserts) {
        text += " | " + insert;
    }
    return text;
}

std::string entry(int32_t first, int32_t message, int32_t severity, int32_t reason,
                  const std::string& name2, const std::string& name3,
                  const std::vector<std::string>& inserts) {
    log_record e;
    e.first = first;
    e.message = message;
    e.severity = severity;
    e.reason = reason;
    e.name1 = R;
    e.name2 = name2;
    e.name3 = name3;
    e.inserts = inserts;
    return entry_text(e);
}

std::vector<std::string> entry_texts() {
    std::vector<std::string> texts;
    for (const log_record& e : log_entries()) {
        texts.push_back(entry_text(e));
    }
    return texts;
}

std::string entries_dump(const std::vector<std::string>& entries) {
    if (entries.empty()) {
        return "entries: none\n";
    }
    std::string text;
    for (const std::string& e : entries) {
        text += "entry: " + e + "\n";
    }
    return text;
}

std::vector<std::string> misuses() {
    lock held(st().mutex);
    return st().misuses;
}

// --- The test as a client ------------------------------------------------------------------

void take_semaphore(void* semaphore) {
    lock held(st().mutex);
    take(semaphore, qvx_no_limit, held);
}

void give_semaphore(void* semaphore) {
    lock held(st().mutex);
    give(semaphore, "give_semaphore");
}

void post_event(void* semaphore) {
    lock held(st().mutex);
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

int32_t exchange(int32_t code, int32_t argument, std::chrono::milliseconds limit) {
    qvx_command_block& block = st().node.command;
    take_semaphore(st().nib.semaphore);
    block.code = code;
    block.argument = argument;
    bool served = false;
    {
        lock held(st().mutex);
        st().events[&block.done_semaphore].posted = false;
        st().events[&block.request_semaphore].posted = true;
        st().changed.notify_all();
        event_semaphore& done = st().events[&block.done_semaphore];
        served = st().changed.wait_for(held, limit, [&] { return done.posted; });
        if (!served) {
            misuse("exchange: the done semaphore was not posted");
        }
    }
    int32_t afterwards = block.argument;
    give_semaphore(st().nib.semaphore);
    return served ? afterwards : exchange_timed_out;
}

} // namespace recording

// --- The middleware's calls ----------------------------------------------------------------

using namespace recording;

extern "C" {

int32_t QVX_INIT(qvx_init_record* init) {
    return init_call("QVX_INIT", init);
}

int32_t QVX_STOP_RES(qvx_init_record* init) {
    return init_call("QVX_STOP_RES", init);
}

int32_t QVX_PURGE_RES(qvx_init_record* init) {
    return init_call("QVX_PURGE_RES", init);
}

int32_t QVX_SRCH_RD(const char* resource_name, int32_t zero, qvx_rd_record** rd_record) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_SRCH_RD", {number(resource_name), zero, number(rd_record)});
    st().calls[index].text = bounded_text(resource_name, qvx_name_size);
    if (resource_name != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(resource_name);
        st().calls[index].bytes.assign(bytes, bytes + qvx_name_size);
    }
    int32_t r = scripted("QVX_SRCH_RD", nullptr);
    if (r == 0 && rd_record != nullptr) {
        *rd_record = &st().rd;
    }
    return finish(index, r);
}

int32_t QVX_LOCNIB_SEG(int32_t thirty_two, qvx_nib_segment** nib_segment) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_LOCNIB_SEG", {thirty_two, number(nib_segment)});
    int32_t r = scripted("QVX_LOCNIB_SEG", nullptr);
    if (r == 0 && nib_segment != nullptr) {
        *nib_segment = &st().nib;
    }
    return finish(index, r);
}

int32_t QVX_GETDSEG(qvx_node_data** node) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_GETDSEG", {number(node)});
    int32_t r = scripted("QVX_GETDSEG", nullptr);
    if (r == 0 && node != nullptr) {
        *node = st().node_data_withheld ? nullptr : &st().node;
    }
    return finish(index, r);
}

int32_t QVX_DELMSG(qvx_request_message** message, qvx_rd_record* rd_record, int32_t zero,
                   int32_t timeout) {
    lock held(st().mutex);
    state& s = st();
    size_t index = record(held, "QVX_DELMSG", {number(message), number(rd_record), zero, timeout});
    int32_t r = scripted("QVX_DELMSG", nullptr);
    if (r != 0) {
        return finish(index, r);
    }
    if (rd_record != &s.rd) {
        misuse("QVX_DELMSG: not the monitor's RD record");
    }
    mutex_semaphore& queue_lock = s.locks[s.rd.queue_semaphore];
    if (!queue_lock.held || queue_lock.holder != std::this_thread::get_id()) {
        misuse("QVX_DELMSG: queue semaphore not held");
    }
    if (!wait_until(held, timeout, [&] { return !s.queue.empty(); })) {
        return finish(index, timed_out);
    }
    queued_take next = s.queue.front();
    s.queue.pop_front();
    if (next.result == 0 && message != nullptr) {
        *message = next.message;
    }
    return finish(index, next.result);
}

int32_t QVX_FREEMAIN(void* message) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_FREEMAIN", {number(message)});
    auto* m = static_cast<qvx_request_message*>(message);
    if (!known_message(m)) {
        misuse("QVX_FREEMAIN: not a message of the queue");
    } else if (freed_already(m)) {
        misuse("QVX_FREEMAIN: message released twice");
    } else {
        st().freed.push_back(m);
    }
    return finish(index, scripted("QVX_FREEMAIN", nullptr));
}

int32_t QVX_REQ_SEM(void* semaphore, int32_t timeout) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_REQ_SEM", {number(semaphore), timeout});
    int32_t r = scripted("QVX_REQ_SEM", semaphore);
    if (r != 0) {
        return finish(index, r);
    }
    r = take(semaphore, timeout, held);
    return finish(index, r);
}

int32_t QVX_REL_SEM(void* semaphore) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_REL_SEM", {number(semaphore)});
    int32_t r = scripted("QVX_REL_SEM", semaphore);
    if (r == 0) {
        give(semaphore, "QVX_REL_SEM");
    }
    return finish(index, r);
}

int32_t QVX_CREATE_EVENT_SEM(void* semaphore) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_CREATE_EVENT_SEM", {number(semaphore)});
    int32_t r = scripted("QVX_CREATE_EVENT_SEM", semaphore);
    if (r == 0) {
        // A new event semaphore is not posted: a post made before its creation is lost.
        st().events[semaphore] = event_semaphore{true, false};
    }
    return finish(index, r);
}

int32_t QVX_RESET_EVENT_SEM(void* semaphore) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_RESET_EVENT_SEM", {number(semaphore)});
    int32_t r = scripted("QVX_RESET_EVENT_SEM", semaphore);
    if (r == 0) {
        event_used(semaphore, "QVX_RESET_EVENT_SEM").posted = false;
    }
    return finish(index, r);
}

int32_t QVX_POST_EVENT_SEM(void* semaphore) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_POST_EVENT_SEM", {number(semaphore)});
    int32_t r = scripted("QVX_POST_EVENT_SEM", semaphore);
    if (r == 0) {
        event_used(semaphore, "QVX_POST_EVENT_SEM").posted = true;
        st().changed.notify_all();
    }
    return finish(index, r);
}

int32_t QVX_WAIT_EVENT_SEM(void* semaphore, int32_t timeout) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_WAIT_EVENT_SEM", {number(semaphore), timeout});
    int32_t r = scripted("QVX_WAIT_EVENT_SEM", semaphore);
    if (r != 0) {
        return finish(index, r);
    }
    event_semaphore& e = event_used(semaphore, "QVX_WAIT_EVENT_SEM");
    if (!wait_until(held, timeout, [&] { return e.posted; })) {
        return finish(index, timed_out);
    }
    return finish(index, 0);
}

int32_t QVX_GETPID(int32_t* pid) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_GETPID", {number(pid)});
    int32_t r = scripted("QVX_GETPID", nullptr);
    if (r == 0 && pid != nullptr) {
        *pid = st().own_pid;
    }
    return finish(index, r);
}

int32_t QVX_SETPID(int32_t pid) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_SETPID", {pid});
    int32_t r = scripted("QVX_SETPID", nullptr);
    if (r == 0) {
        pid_set = pid;
    }
    return finish(index, r);
}

int32_t QVX_CLEANUP(void) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_CLEANUP", {});
    st().calls[index].pid = pid_set;
    return finish(index, scripted("QVX_CLEANUP", nullptr));
}

int32_t QVX_DELSDL(const char* resource_name) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_DELSDL", {number(resource_name)});
    if (resource_name == nullptr) {
        misuse("QVX_DELSDL: no name");
    } else if (strnlen(resource_name, qvx_name_size) == qvx_name_size) {
        misuse("QVX_DELSDL: name without its NUL within 17 bytes");
    }
    st().calls[index].text = bounded_text(resource_name, qvx_name_size);
    if (resource_name != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(resource_name);
        st().calls[index].bytes.assign(bytes, bytes + qvx_name_size);
    }
    return finish(index, scripted("QVX_DELSDL", nullptr));
}

int32_t logerror(int32_t first, ...) {
    lock held(st().mutex);
    state& s = st();
    log_record entry;
    entry.first = first;
    entry.thread = std::this_thread::get_id();
    std::vector<intptr_t> words{first};

    va_list ap;
    va_start(ap, first);
    entry.message = va_arg(ap, int32_t);
    entry.severity = va_arg(ap, int32_t);
    entry.reason = va_arg(ap, int32_t);
    const char* names[3];
    for (const char*& name : names) {
        name = va_arg(ap, const char*);
    }
    int32_t count = va_arg(ap, int32_t);
    words.insert(words.end(), {entry.message, entry.severity, entry.reason, number(names[0]),
                               number(names[1]), number(names[2]), count});
    for (const char* name : names) {
        if (name == nullptr) {
            misuse("logerror: a name missing");
        }
    }
    // A second or third name may be wider than a resource name (a message's second name).
    entry.name1 = bounded_text(names[0], 64);
    entry.name2 = bounded_text(names[1], 64);
    entry.name3 = bounded_text(names[2], 64);
    // The insert count says how many words follow: read no more than it names, and no insert
    // at all when it is out of the range that the monitor uses.
    if (count < 0 || count > 3) {
        misuse("logerror: insert count " + std::to_string(count));
    } else {
        for (int32_t i = 0; i < count; ++i) {
            int32_t type = va_arg(ap, int32_t);
            const char* text = va_arg(ap, const char*);
            words.insert(words.end(), {type, number(text)});
            if (type != qvx_insert_text) {
                misuse("logerror: insert type " + std::to_string(type));
            }
            entry.inserts.push_back(bounded_text(text, 256));
        }
    }
    va_end(ap);

    size_t index = record(held, "logerror", std::move(words));
    s.log.push_back(std::move(entry));
    return finish(index, scripted("logerror", nullptr));
}

int32_t sysack(qvx_request_message** message_reference, int32_t return_code) {
    lock held(st().mutex);
    state& s = st();
    ack_record ack;
    ack.return_code = return_code;
    ack.thread = std::this_thread::get_id();
    bool usable = false;
    if (message_reference == nullptr) {
        misuse("sysack: no message reference");
    } else {
        ack.message = *message_reference;
        if (!known_message(ack.message)) {
            misuse("sysack: not a message of the queue");
        } else if (freed_already(ack.message)) {
            misuse("sysack: message released already");
        } else {
            ack.requester_name =
                bounded_text(ack.message->requester_name, sizeof ack.message->requester_name);
            usable = true;
        }
    }
    size_t index = record(held, "sysack", {number(message_reference), return_code});
    ack.result = scripted("sysack", nullptr);
    if (s.sysack_overwrites && usable) {
        std::memset(ack.message, 0xEE, sizeof *ack.message);
    }
    if (ack.result == 0 && s.sysack_clears && message_reference != nullptr) {
        *message_reference = nullptr;
        ack.cleared = true;
    }
    s.acks.push_back(ack);
    return finish(index, ack.result);
}

} // extern "C"
