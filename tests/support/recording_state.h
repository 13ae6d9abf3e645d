// The recording middleware's state and the helpers that its files share: the recorder and
// its scripting (recording_middleware.cpp), its queries (recording_queries.cpp) and the QVX_*
// calls over it (recording_calls.cpp). Internal to those files.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/recording_middleware.h"

namespace recording::internal {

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

using lock = std::unique_lock<std::mutex>;

int32_t process_id();
// The one state, never destroyed: monitor threads may still be blocked in a call when the
// program ends.
state& st();
// The pid that this thread's last QVX_SETPID named.
extern thread_local int32_t pid_set;

intptr_t number(const void* address);
std::string bounded_text(const char* text, size_t limit);
// Records the call, with the state locked, then holds the caller while a gate for its name is
// closed; returns the call's index.
size_t record(lock& held, const char* name, std::vector<intptr_t> args);
// The next scripted result of the call, with the state locked: the queue for its first
// argument first, then the one for its name; 0 when both are empty.
int32_t scripted(const char* name, const void* first_argument);
void misuse(std::string what);
int32_t finish(size_t index, int32_t result);
std::vector<uint8_t> init_bytes(const qvx_init_record* init);
int32_t init_call(const char* name, qvx_init_record* init);
int32_t take(const void* semaphore, int32_t timeout, lock& held);
bool give(const void* semaphore, const char* by);
struct event_semaphore& event_used(const void* semaphore, const char* by);
bool known_message(const qvx_request_message* message);
bool freed_already(const qvx_request_message* message);

// Waits on the state's condition until ready() holds; timeout −1 is no limit. False on time-out.
template <typename Ready> bool wait_until(lock& held, int32_t timeout, Ready ready) {
    state& s = st();
    if (timeout < 0) {
        s.changed.wait(held, ready);
        return true;
    }
    return s.changed.wait_for(held, std::chrono::milliseconds(timeout), ready);
}

} // namespace recording::internal
