// The error log in words. The monitor writes few message numbers (middleware/qvxhlm01.h names
// them; node/records.h writes them as it passes them to logerror); each has a line of text here. A
// number that is one of the node's return codes stands for a middleware call that failed, and the
// entry's first argument tells which.
#include "tools/log_words.h"

#include "middleware/qvxhlm01.h"
#include "node/rc.h"

namespace {

// An index past the entry's inserts gives "?", so a record with fewer inserts than its text
// expects still makes a whole line and is never read out of range.
std::string insert(const log_record& r, size_t i) {
    return i < r.inserts.size() ? r.inserts[i] : std::string("?");
}

std::string all_inserts(const log_record& r) {
    std::string out;
    for (const std::string& text : r.inserts) {
        out += (out.empty() ? "" : ", ") + text;
    }
    return out;
}

// The text of a message number; empty when the number is none the monitor writes.
std::string text_of(const log_record& r) {
    std::string reason = std::to_string(r.reason);
    switch (r.message) {
    case message_failure:
        // The text needs both inserts and puts the second first: inserts {"87", "OpenProcess"}
        // read "OpenProcess, 87". With fewer than two, only the reason number is left to show.
        if (r.inserts.size() >= 2) {
            return "an operating-system call failed: " + insert(r, 1) + ", " + insert(r, 0);
        }
        return "an operating-system call failed, error " + reason;
    case message_impossible_result:
        return "an operating-system call returned what it never returns: " + insert(r, 1) + ", " +
               insert(r, 2);
    case message_acknowledgement_failed:
        return "a request message could not be acknowledged: from " + insert(r, 0) +
               ", sysack returned " + insert(r, 1);
    case message_creation_failed:
        // Reason 0 carries no error number, so the text leaves the number out.
        return r.reason != 0 ? "a semaphore or mutex could not be created, error " + reason
                             : "a semaphore or mutex could not be created";
    case message_event_semaphore_failed:
        return "an event-semaphore call failed: " + insert(r, 0) + " " + insert(r, 1) +
               ", return code " + reason;
    case message_unknown_command:
        return "no command code of the command block: " + reason;
    case message_resource_not_found:
        return "the resource's record was not found: " + insert(r, 0) + ", return code " + reason;
    case message_segment_not_located:
        return "the NIB segment or the node data segment could not be located, return code " +
               reason;
    case message_thread_not_started:
        return r.inserts.empty() ? "a thread could not be started"
                                 : "a thread could not be started: " + insert(r, 0);
    default:
        break;
    }
    // The text for -1 stands for a number that is no return code, so any other text marks a known
    // one. Wrapping one side in std::string compares the characters, not two pointers. Numbers up
    // to node_ok are kept out and end in the empty text below.
    if (r.message > node_ok && std::string(node_rc_text(r.message)) != node_rc_text(-1)) {
        const char* call = r.first == 1    ? "the start message could not be taken"
                           : r.first == 58 ? "QVX_STOP_RES failed"
                           : r.first == 32 ? "QVX_PURGE_RES failed"
                                           : "a middleware call failed";
        return std::string(call) + ": " + node_rc_text(r.message);
    }
    // Empty is the signal to log_words to build its general text, so no case above may return an
    // empty string.
    return "";
}

} // namespace

// An entry of unknown number loses nothing: with inserts "a" and "b" and reason 5, its number is
// followed by "message of no known text: a, b, reason 5". The number leads in both cases, so a
// line can be matched to the raw record.
std::string log_words(const log_record& r) {
    std::string text = text_of(r);
    if (text.empty()) {
        text = "message of no known text";
        if (!r.inserts.empty()) {
            text += ": " + all_inserts(r);
        }
        text += ", reason " + std::to_string(r.reason);
    }
    return std::to_string(r.message) + " " + text;
}

// Each name is compared with all the names before it, not just its neighbour, so A, B, A gives "A,
// B". Empty names are dropped and leave no stray separator.
std::string log_names(const log_record& r) {
    std::string out;
    for (int i = 0; i < 3; ++i) {
        bool seen = false;
        for (int j = 0; j < i; ++j) {
            seen = seen || r.names[j] == r.names[i];
        }
        if (!seen && !r.names[i].empty()) {
            out += (out.empty() ? "" : ", ") + r.names[i];
        }
    }
    return out;
}

std::string log_line(const log_record& r, const std::string& time) {
    return time + "  pid " + std::to_string(r.pid) + "  " + log_names(r) + "  " + r.severity + " " +
           log_words(r);
}

std::string acb_table_words() {
    return std::to_string(acb_count) + " ACBs of " + std::to_string(acb_processes) + " processes";
}

std::string log_line_json(const log_record& r) {
    std::string out = log_json(r);
    // This relies on log_json returning an object that ends in its brace, with nothing after it,
    // and that has at least one member; otherwise the comma added next would make invalid JSON.
    out.pop_back(); // the closing brace
    return out + ",\"text\":" + json_string(log_words(r)) + "}";
}
