// The recording middleware's queries: what happened, as the tests read it back.
#include "tests/support/recording_middleware.h"
#include "tests/support/recording_state.h"

namespace recording {

using namespace internal;

// --- What happened -------------------------------------------------------------------------

std::vector<call> calls() {
    lock held(st().mutex);
    // The copy is made while the lock is still held, so the test gets a snapshot that threads
    // still making calls cannot change.
    return st().calls;
}

size_t call_count() {
    lock held(st().mutex);
    return st().calls.size();
}

std::vector<call> calls_since(size_t first) {
    lock held(st().mutex);
    const std::vector<call>& all = st().calls;
    // first must not exceed the number of calls. A count taken earlier with call_count() meets
    // this as long as no reset() came between. With 5 calls, first 3 gives the calls at indexes 3
    // and 4, and first 5 gives an empty vector.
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
    // The condition is checked before the first wait, so calls made earlier count and n = 0
    // returns true at once. Waiting releases the mutex and lets other threads record, which is why
    // each wake-up counts again from the start.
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
            // Calls recorded without arguments are skipped before args[0] is read.
            count +=
                c.name == name && !c.args.empty() && c.args[0] == number(first_argument) ? 1 : 0;
        }
        return count >= n;
    });
}

const std::string R = "QVXHLM01.QVXNODE";

std::string entry_text(const log_record& e) {
    // Empty names keep their separators, so a field's position never shifts: entry(1, 2, 0, 5, "",
    // "", {"x"}) gives "1 | 2 | 0 | 5 | QVXHLM01.QVXNODE |  |  | x".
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
    // Expected and recorded entries go through the same formatter, so they differ only where a
    // value does. The thread is not part of the text.
    return entry_text(e);
}

std::vector<std::string> entry_texts() {
    std::vector<std::string> texts;
    // log_entries() takes the mutex itself, and std::mutex is not recursive, so this function must
    // not hold it here.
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

} // namespace recording
