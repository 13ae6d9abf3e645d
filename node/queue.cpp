// The monitor's message queue: sending and answering request messages, and the two queue calls
// of the middleware, QVX_DELMSG (the monitor's main thread, blocking) and QVX_FREEMAIN.
#include "node/queue.h"

#include <atomic>
#include <cstring>

#include "node/clock.h"
#include "node/locks.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/segment.h"
#include "node/sync.h"

namespace {

std::atomic_ref<uint32_t> answer_of(node_message* slot) {
    return std::atomic_ref<uint32_t>(slot->answer);
}

// Slots whose sender has gone are nobody's: an answer that nobody reads, or a message that a
// sender gave up on by dying (it would otherwise be the next monitor's start message).
void reclaim(node_segment* seg) {
    // Caller holds the node lock. A taken slot is left alone even if its sender is gone, since the
    // monitor still works on it; node_answer frees that one.
    for (node_message& slot : seg->messages) {
        if ((slot.state == message_answered || slot.state == message_queued) &&
            !process_alive({slot.sender, slot.sender_start})) {
            slot.state = message_free;
        }
    }
}

node_message* oldest_queued(node_segment* seg) {
    node_message* oldest = nullptr;
    for (node_message& slot : seg->messages) {
        if (slot.state == message_queued &&
            (oldest == nullptr || static_cast<int32_t>(slot.sequence - oldest->sequence) < 0)) {
            oldest = &slot;
        }
    }
    return oldest;
}

} // namespace

int32_t node_send(node_segment* seg, int16_t request_code, const char* requester_name,
                  const char* second_name, node_message** out) {
    node_lock(seg);
    reclaim(seg);
    node_message* slot = nullptr;
    for (node_message& candidate : seg->messages) {
        if (candidate.state == message_free) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        node_unlock(seg);
        return node_rc_full;
    }
    // Clearing the slot resets answer to 0, or node_wait_answer would take the previous message's
    // answer for this one. It also ends both names with a zero byte, as strncpy copies at most one
    // byte less than each field holds.
    std::memset(slot, 0, sizeof *slot);
    std::strncpy(slot->message.requester_name, requester_name,
                 sizeof slot->message.requester_name - 1);
    std::strncpy(slot->message.second_name, second_name, sizeof slot->message.second_name - 1);
    slot->message.request_code = request_code;
    slot->sender = node_own_pid();
    slot->sender_start = node_own_start();
    slot->sequence = seg->header.next_sequence++;
    slot->state = message_queued;
    // Changed under the lock, together with the state: a monitor that saw an empty queue holds the
    // old value, and its wait then returns at once instead of missing this message.
    std::atomic_ref<uint32_t>(seg->header.queue_seq).fetch_add(1);
    node_unlock(seg);
    os_word_wake(&seg->header.queue_seq);
    *out = slot;
    return node_ok;
}

bool node_wait_answer(node_segment*, node_message* slot, int32_t milliseconds) {
    if (answer_of(slot).load() == 0) {
        // The wait starts only if the word is still 0, so an answer stored just after the load
        // above is not slept through.
        os_word_wait(&slot->answer, 0, milliseconds);
    }
    return answer_of(slot).load() != 0;
}

void node_drop(node_segment* seg, node_message* slot) {
    node_lock(seg);
    // The slot may have been freed and reused by another sender, whose message must stay. A taken
    // slot is not freed here either: the monitor still holds its address.
    if (slot->sender == node_own_pid() &&
        (slot->state == message_answered || slot->state == message_queued)) {
        slot->state = message_free;
    }
    node_unlock(seg);
}

node_message* node_taken_message(node_segment* seg, const void* message) {
    for (node_message& slot : seg->messages) {
        // Only addresses are compared and message is never read, so a null or foreign pointer just
        // matches no slot.
        if (&slot.message == message) {
            return slot.state == message_taken ? &slot : nullptr;
        }
    }
    return nullptr;
}

void node_answer(node_segment*, node_message* slot, bool acknowledged, int32_t return_code) {
    slot->acknowledged = acknowledged ? 1 : 0;
    slot->return_code = return_code;
    // A sender that is gone cannot give the slot back: free it here.
    slot->state =
        process_alive({slot->sender, slot->sender_start}) ? message_answered : message_free;
    // Stored after the result fields, because the sender polls this word without the node lock:
    // once it sees 1, acknowledged and return_code are complete.
    answer_of(slot).store(1);
    os_word_wake(&slot->answer);
}

int node_drop_messages_of(node_segment* seg, const node_process& process) {
    int dropped = 0;
    for (node_message& slot : seg->messages) {
        // Pid and start must both match, so messages of a later process with the same pid stay.
        // Taken ones are left to node_answer.
        if (slot.sender == process.pid && slot.sender_start == process.start &&
            (slot.state == message_queued || slot.state == message_answered)) {
            slot.state = message_free;
            ++dropped;
        }
    }
    return dropped;
}

int node_queued_count(node_segment* seg) {
    // Takes the node lock itself, unlike node_drop_messages_of, whose caller must already hold it.
    node_lock(seg);
    int n = 0;
    for (node_message& slot : seg->messages) {
        n += slot.state == message_queued ? 1 : 0;
    }
    node_unlock(seg);
    return n;
}

extern "C" {

int32_t QVX_DELMSG(qvx_request_message** message, qvx_rd_record* rd, int32_t, int32_t timeout) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    if (message == nullptr || rd != reinterpret_cast<qvx_rd_record*>(&seg->rd)) {
        return node_rc_bad_argument;
    }
    // Fixed once before the loop, so wake-ups that bring no message do not lengthen the total
    // wait.
    int64_t deadline = node_deadline(timeout);
    for (;;) {
        node_lock(seg);
        if (seg->header.monitor_pid != node_own_pid()) {
            node_unlock(seg);
            return node_rc_not_attached; // only the resource's own monitor takes its messages
        }
        // Read under the lock, before the search: a send that comes after the unlock changes the
        // word, and the wait below does not sleep on the old value.
        uint32_t seen = std::atomic_ref<uint32_t>(seg->header.queue_seq).load();
        node_message* slot = oldest_queued(seg);
        if (slot != nullptr) {
            slot->state = message_taken;
            slot->taker = node_own_pid();
            node_unlock(seg);
            *message = &slot->message;
            return node_ok;
        }
        node_unlock(seg);
        int32_t wait = node_ms_left(deadline);
        if (wait == 0) {
            return node_rc_timeout;
        }
        // The result is not needed: after a wake, a time-out or a changed word, the loop checks
        // the monitor's pid, the queue and the time left again.
        os_word_wait(&seg->header.queue_seq, seen, wait);
    }
}

int32_t QVX_FREEMAIN(void* message) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    node_lock(seg);
    // Finds only a slot still taken, so releasing a message twice, or after it was answered, gives
    // node_rc_bad_message.
    node_message* slot = node_taken_message(seg, message);
    if (slot != nullptr) {
        node_answer(seg, slot, false, 0); // released unacknowledged: the sender learns it
    }
    node_unlock(seg);
    return slot != nullptr ? node_ok : node_rc_bad_message;
}

} // extern "C"
