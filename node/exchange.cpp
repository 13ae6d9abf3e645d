// The requester's side of the command block and its record in the NIB segment. Run by whichever
// thread holds the NIB segment's semaphore: a client attaching or detaching, a cleanup
// (QVX_CLEANUP, from the monitor's watcher threads), qvxnode, or the next taker of the
// semaphore (QVX_REQ_SEM), which settles what an earlier requester left.
#include "node/exchange.h"

#include <atomic>

#include "node/clock.h"
#include "node/entries.h"
#include "node/events.h"
#include "node/monitor.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/registrations.h"
#include "node/sweep.h"
#include "node/sync.h"
#include "node/watching.h"

namespace {

// Between two looks at the monitor's identity while waiting for its answer.
constexpr int32_t poll_ms = 200;

// How long a requester watches the done semaphore before it sleeps on it. The monitor's control
// thread answers within tens of microseconds, and a requester that slept costs as much again to
// wake; one requester at a time does this, the holder of the NIB segment's semaphore. A thread
// kept on one CPU does not: its spin would only hold off the answer, which a sleep lets run at
// once on the same warm CPU.
constexpr int64_t watch_done_us = 100;

qvx_command_block& command(node_segment* seg) {
    return seg->data.fields.command;
}

std::atomic_ref<uint32_t> stage_of(node_exchange_record& record) {
    return std::atomic_ref<uint32_t>(record.stage);
}

enum wait_result { answered, monitor_ended, out_of_time };

// Whether the done semaphore is posted within watch_done_us, as node_event_wait counts it.
bool answered_soon(node_segment* seg) {
    // Asked once a thread: a monitor is kept on its CPU before its threads start.
    thread_local const bool on_one_cpu = os_thread_on_one_cpu();
    if (on_one_cpu) {
        return false;
    }
    std::atomic_ref<uint32_t> done(command(seg).done_semaphore);
    int64_t until = node_now_us() + watch_done_us;
    do {
        for (int i = 0; i < 16; ++i) {
            if (done.load() != 0) {
                return true;
            }
            __builtin_ia32_pause();
        }
        // The control thread may be ready on this very CPU: a spin must not hold it off.
        os_thread_yield();
    } while (node_now_us() < until);
    return false;
}

// Waits for the done semaphore while the monitor lives, at most limit_ms (-1: no limit).
wait_result wait_done(node_segment* seg, const node_process& monitor, int32_t limit_ms) {
    if (limit_ms != 0 && answered_soon(seg)) {
        return answered;
    }
    int64_t deadline = node_deadline(limit_ms);
    int64_t stopped_since = -1;
    for (;;) {
        int32_t left = node_ms_left(deadline);
        int32_t slice = left < 0 || left > poll_ms ? poll_ms : left;
        if (node_event_wait(&command(seg).done_semaphore, slice) == node_ok) {
            return answered;
        }
        if (!process_alive_kept(monitor)) {
            return monitor_ended;
        }
        if (deadline >= 0 && node_now_ms() >= deadline) {
            return out_of_time;
        }
        if (node_monitor_held_still(monitor, &stopped_since, node_stopped_patience_ms)) {
            return out_of_time;
        }
    }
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

// An entry that nothing watches: cleaned up for when its process has ended, else only removed.
void drop_entry(node_segment* seg, qvx_process_entry* entry) {
    if (process_alive(node_entry_process(seg, entry))) {
        node_remove_entry(seg, entry);
    } else {
        node_sweep_entry(seg, entry);
    }
}

// The late answer to an exchange whose requester is not there to take it.
void apply_late_result(node_segment* seg, const node_exchange_record& record,
                       qvx_process_entry* entry) {
    int32_t result = command(seg).argument;
    node_process monitor{record.monitor_pid, record.monitor_start};
    if (record.code == qvx_command_register) {
        auto handle = static_cast<uint32_t>(result);
        if (entry != nullptr) {
            entry->monitor_handle = handle;
            if (handle == qvx_no_monitor_handle) {
                drop_entry(seg, entry); // refused: nothing watches it
            }
        } else if (handle != qvx_no_monitor_handle) {
            // Its requester gave up: the monitor watches the process all the same, and the
            // process's cleanup must deregister the handle.
            node_record_registration(seg, {record.argument, record.subject_start}, handle, monitor);
        }
    } else if (record.code == qvx_command_deregister) {
        if (entry != nullptr) {
            node_remove_entry(seg, entry);
        }
        node_forget_handle(seg, static_cast<uint32_t>(record.argument));
    }
}

} // namespace

bool node_monitor_held_still(const node_process& monitor, int64_t* since, int64_t patience_ms) {
    if (monitor.pid == 0 || process_state(monitor.pid, monitor.start) != process_stopped) {
        *since = -1;
        return false;
    }
    int64_t now = node_now_ms();
    if (*since < 0) {
        *since = now;
    }
    return now - *since >= patience_ms;
}

int32_t node_exchange(node_segment* seg, int32_t code, int32_t* argument, qvx_process_entry* entry,
                      const node_process& monitor, int32_t limit_ms) {
    int64_t deadline = node_deadline(limit_ms);
    if (node_settle_exchange(seg, limit_ms) != node_ok) {
        return node_rc_timeout; // the command block still waits for an earlier answer
    }
    node_exchange_record& record = seg->nib.exchange;
    node_process self = node_self();
    node_process subject{0, 0};
    if (entry != nullptr) {
        subject = node_entry_process(seg, entry);
    }
    record.requester = self.pid;
    record.requester_start = self.start;
    record.code = code;
    record.argument = *argument;
    record.subject_start = 0;
    if (code == qvx_command_register) {
        record.subject_start = entry != nullptr && subject.pid == *argument
                                   ? subject.start
                                   : process_start_time(*argument);
    }
    record.entry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
    record.entry_pid = subject.pid;
    record.entry_start = subject.start;
    record.monitor_pid = monitor.pid;
    record.monitor_start = monitor.start;
    stage_of(record).store(exchange_prepared);

    command(seg).code = code;
    command(seg).argument = *argument;
    node_event_reset(&command(seg).done_semaphore);
    node_watch_exchange_posting(seg);
    stage_of(record).store(exchange_posted);
    node_event_post(&command(seg).request_semaphore);
    switch (wait_done(seg, monitor, node_ms_left(deadline))) {
    case answered:
        break;
    case monitor_ended:
        stage_of(record).store(exchange_idle);
        return node_rc_no_monitor;
    case out_of_time:
        // The monitor may still answer (it may be held still): the next taker settles it. The
        // entry is the caller's again.
        record.entry = 0;
        stage_of(record).store(exchange_abandoned);
        return node_rc_timeout;
    }
    int32_t asked = *argument;
    *argument = command(seg).argument;
    apply_result(seg, code, *argument, entry);
    node_watch_exchange_answered(seg, code, asked, *argument, asked);
    stage_of(record).store(exchange_idle);
    return node_ok;
}

int32_t node_settle_exchange(node_segment* seg, int32_t limit_ms) {
    node_exchange_record& record = seg->nib.exchange;
    uint32_t stage = stage_of(record).load();
    if (stage == exchange_idle) {
        return node_ok;
    }
    qvx_process_entry* entry =
        record.entry != 0 ? node_entry_at(seg, record.entry, {record.entry_pid, record.entry_start})
                          : nullptr;
    node_process monitor{record.monitor_pid, record.monitor_start};
    int32_t now_pid = 0;
    uint64_t now_start = 0;
    uint32_t state = node_monitor(seg, &now_pid, &now_start);
    bool same_monitor = now_pid == monitor.pid && now_start == monitor.start &&
                        (state == monitor_serving || state == monitor_stopping);
    bool answer = false;
    if (stage != exchange_prepared && same_monitor) {
        switch (wait_done(seg, monitor, limit_ms)) {
        case answered:
            // Only an answer to this command: the main thread's command 3, written into the
            // block by hand, may have taken its place.
            answer = command(seg).code == record.code;
            break;
        case monitor_ended:
            break;
        case out_of_time:
            // A requester that gave up had posted its request, and so had one that died unless
            // it died just before the post: then a running monitor would have answered by now.
            if (stage == exchange_abandoned ||
                process_state(monitor.pid, monitor.start) == process_stopped) {
                return node_rc_timeout;
            }
            break;
        }
    }
    if (answer) {
        apply_late_result(seg, record, entry);
        node_watch_exchange_answered(seg, record.code, record.argument, command(seg).argument,
                                     record.argument);
    } else if (record.code == qvx_command_register && entry != nullptr) {
        drop_entry(seg, entry); // never registered, and its requester is gone
    }
    node_journal(
        "EXCHANGE",
        {{"requester", record.requester}, {"code", record.code}, {"completed", answer ? 1 : 0}});
    stage_of(record).store(exchange_idle);
    return node_ok;
}
