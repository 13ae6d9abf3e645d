// The requester's side of the command block and its record in the NIB segment. Run by whichever
// thread holds the NIB segment's semaphore: a client attaching or detaching, a cleanup
// (QVX_CLEANUP, from the monitor's watcher threads), qvxnode, or the taker that recovered the
// semaphore from a dead holder (QVX_REQ_SEM).
#include "node/exchange.h"

#include <atomic>

#include "node/clock.h"
#include "node/entries.h"
#include "node/events.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/watching.h"

namespace {

// How long the taker that recovered the semaphore waits for the answer to a request that the
// dead holder posted. The monitor answers within microseconds; the limit only bounds the case
// where the holder died between recording the post and making it.
constexpr int32_t finish_wait_ms = 5000;
constexpr int32_t poll_ms = 200;

qvx_command_block& command(node_segment* seg) {
    return seg->data.fields.command;
}

// Waits for the done semaphore while the monitor lives; false when it ended first or, with a
// limit, when the limit ran out.
bool wait_done(node_segment* seg, int32_t monitor_pid, int32_t limit_ms) {
    int64_t deadline = node_deadline(limit_ms);
    while (node_event_wait(&command(seg).done_semaphore, poll_ms) != node_ok) {
        if (!process_alive(monitor_pid) || (deadline >= 0 && node_now_ms() >= deadline)) {
            return false;
        }
    }
    return true;
}

void apply_result(node_segment* seg, int32_t code, int32_t result, qvx_process_entry* entry) {
    if (entry == nullptr) {
        return;
    }
    if (code == qvx_command_register) {
        entry->monitor_handle = static_cast<uint32_t>(result);
    } else if (code == qvx_command_deregister) {
        node_remove_entry(seg, entry);
    }
}

} // namespace

int32_t node_exchange(node_segment* seg, int32_t code, int32_t* argument, qvx_process_entry* entry,
                      int32_t monitor_pid) {
    node_exchange_record& record = seg->nib.exchange;
    record.requester = node_own_pid();
    record.code = code;
    record.argument = *argument;
    record.entry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
    record.monitor_pid = monitor_pid;
    std::atomic_ref<uint32_t>(record.stage).store(exchange_prepared);

    command(seg).code = code;
    command(seg).argument = *argument;
    node_event_reset(&command(seg).done_semaphore);
    node_watch_exchange_posting(seg);
    std::atomic_ref<uint32_t>(record.stage).store(exchange_posted);
    node_event_post(&command(seg).request_semaphore);
    if (!wait_done(seg, monitor_pid, -1)) {
        std::atomic_ref<uint32_t>(record.stage).store(exchange_idle);
        return node_rc_no_monitor;
    }
    int32_t asked = *argument;
    *argument = command(seg).argument;
    apply_result(seg, code, *argument, entry);
    node_watch_exchange_answered(seg, code, asked, *argument, asked);
    std::atomic_ref<uint32_t>(record.stage).store(exchange_idle);
    return node_ok;
}

void node_finish_exchange(node_segment* seg) {
    node_exchange_record& record = seg->nib.exchange;
    uint32_t stage = std::atomic_ref<uint32_t>(record.stage).load();
    if (stage == exchange_idle) {
        return;
    }
    qvx_process_entry* entry =
        record.entry != 0 ? node_entry_at(seg, record.entry, record.requester) : nullptr;
    int32_t monitor = 0;
    uint32_t state = node_monitor(seg, &monitor);
    bool answered = false;
    if (stage == exchange_posted && monitor == record.monitor_pid &&
        (state == monitor_serving || state == monitor_stopping)) {
        answered = wait_done(seg, monitor, finish_wait_ms);
    }
    if (answered) {
        apply_result(seg, record.code, command(seg).argument, entry);
        node_watch_exchange_answered(seg, record.code, record.argument, command(seg).argument,
                                     record.argument);
        if (record.code == qvx_command_register && entry != nullptr &&
            entry->monitor_handle == qvx_no_monitor_handle) {
            node_remove_entry(seg, entry); // refused: nothing watches it
        }
    } else if (record.code == qvx_command_register && entry != nullptr) {
        node_remove_entry(seg, entry); // never registered, and its process is gone
    }
    node_journal(
        "EXCHANGE",
        {{"requester", record.requester}, {"code", record.code}, {"completed", answered ? 1 : 0}});
    std::atomic_ref<uint32_t>(record.stage).store(exchange_idle);
}
