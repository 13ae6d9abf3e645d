// The common services the monitor calls: logerror, which writes one error-log entry, and
// sysack, which acknowledges a request message to its sender. Called from every thread of the
// monitor.
//
// sysack takes the message over: it clears the caller's reference, and the slot goes back to
// the sender, which frees it once it has read the acknowledgement. The caller therefore has
// nothing to release after a successful sysack.
#include <cstdarg>
#include <cstring>

#include "node/locks.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/queue.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

int32_t reject(const char* why) {
    node_journal("REJECT", {{"call", "logerror"}, {"why", why}});
    return node_rc_bad_argument;
}

} // namespace

extern "C" {

// logerror(first, message, severity, reason, name1, name2, name3, n, n x (type, text)).
// A variadic call carries no count of its own: the words are read as n announces them, so n
// and every insert's type are checked before anything further is read.
int32_t logerror(int32_t first, ...) {
    if (node_attach(true) == nullptr) {
        return node_rc_no_node;
    }
    va_list words;
    va_start(words, first);
    int32_t message = va_arg(words, int32_t);
    int32_t severity = va_arg(words, int32_t);
    int32_t reason = va_arg(words, int32_t);
    const char* names[3];
    for (const char*& name : names) {
        name = va_arg(words, const char*);
    }
    int32_t count = va_arg(words, int32_t);
    if (count < 0 || count > 3) {
        va_end(words);
        return reject("insert count not 0 to 3");
    }
    const char* inserts[3] = {};
    bool types_ok = true;
    for (int32_t i = 0; i < count; ++i) {
        int32_t type = va_arg(words, int32_t);
        inserts[i] = va_arg(words, const char*);
        types_ok = types_ok && type == qvx_insert_text && inserts[i] != nullptr;
    }
    va_end(words);
    if (!types_ok) {
        return reject("an insert is not a text");
    }
    if (severity != qvx_severity_error && severity != qvx_severity_inform) {
        return reject("severity not E or I");
    }
    if (names[0] == nullptr || names[1] == nullptr || names[2] == nullptr) {
        return reject("a name is missing");
    }
    int32_t rc =
        node_log(first, message, static_cast<char>(severity), reason, names, count, inserts);
    node_watch_logged(node_attach(false), first, message, reason, count, inserts);
    return rc;
}

int32_t sysack(qvx_request_message** message_reference, int32_t return_code) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    if (message_reference == nullptr) {
        return node_rc_bad_argument;
    }
    node_lock(seg);
    node_message* slot = node_taken_message(seg, *message_reference);
    if (slot == nullptr || slot->taker != node_own_pid()) {
        node_unlock(seg);
        return node_rc_bad_message;
    }
    int32_t sender = slot->sender;
    int32_t code = slot->message.request_code;
    node_answer(seg, slot, true, return_code);
    // The monitor's first acknowledgement is that of its start message: from now on it serves
    // the command block.
    if (seg->header.monitor_pid == node_own_pid() &&
        seg->header.monitor_state == monitor_attached) {
        node_set_monitor(seg, monitor_serving, seg->header.monitor_pid);
    }
    node_unlock(seg);
    *message_reference = nullptr;
    node_journal("ACK", {{"to", sender}, {"code", code}, {"rc", return_code}});
    return node_ok;
}

} // extern "C"
