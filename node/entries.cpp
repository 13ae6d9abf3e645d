// The process list of the NIB segment and the requester's side of the command block. Run by
// whichever thread holds the NIB segment's semaphore: a client attaching or detaching, a
// cleanup (QVX_CLEANUP, from the monitor's watcher threads), qvxnode, or the taker that
// recovered the semaphore from a dead holder.
#include "node/entries.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "node/node.h"
#include "node/records.h"

namespace {

// How long the taker that recovered the semaphore waits for the answer to a request that the
// dead holder posted. The monitor answers within microseconds; the limit only bounds the case
// where the holder died between recording the post and making it.
constexpr int32_t finish_wait_ms = 5000;
constexpr int32_t poll_ms = 200;

bool valid_entry(node_segment* seg, const qvx_process_entry* entry) {
    auto at = reinterpret_cast<uintptr_t>(entry);
    auto begin = reinterpret_cast<uintptr_t>(&seg->entries[0]);
    auto end = reinterpret_cast<uintptr_t>(&seg->entries[node_entry_count]);
    return at >= begin && at < end && (at - begin) % sizeof(qvx_process_entry) == 0;
}

qvx_process_entry** link_to(node_segment* seg, qvx_process_entry* wanted) {
    qvx_process_entry** link = &seg->nib.first_process;
    for (int steps = 0; steps < node_entry_count && *link != nullptr; ++steps) {
        if (!valid_entry(seg, *link)) {
            return nullptr;
        }
        if (*link == wanted) {
            return link;
        }
        link = &(*link)->next;
    }
    return wanted == nullptr && *link == nullptr ? link : nullptr;
}

qvx_command_block& command(node_segment* seg) {
    return seg->data.fields.command;
}

// Waits for the done semaphore while the monitor lives; false when it ended first or, with a
// limit, when the limit ran out.
bool wait_done(node_segment* seg, int32_t monitor_pid, int32_t limit_ms) {
    int64_t deadline = node_deadline(limit_ms);
    while (QVX_WAIT_EVENT_SEM(&command(seg).done_semaphore, poll_ms) != node_ok) {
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

qvx_process_entry* node_find_entry(node_segment* seg, int32_t pid) {
    qvx_process_entry* entry = seg->nib.first_process;
    for (int steps = 0; steps < node_entry_count && entry != nullptr; ++steps) {
        if (!valid_entry(seg, entry)) {
            return nullptr;
        }
        if (entry->pid == pid) {
            return entry;
        }
        entry = entry->next;
    }
    return nullptr;
}

int node_list_entries(node_segment* seg, qvx_process_entry** out, int max) {
    int n = 0;
    qvx_process_entry* entry = seg->nib.first_process;
    while (n < max && n < node_entry_count && entry != nullptr && valid_entry(seg, entry)) {
        out[n++] = entry;
        entry = entry->next;
    }
    return n;
}

qvx_process_entry* node_add_entry(node_segment* seg, const char* name, int32_t pid) {
    qvx_process_entry** tail = link_to(seg, nullptr);
    if (tail == nullptr) {
        tail = &seg->nib.first_process; // a broken list: start it again rather than fail
        *tail = nullptr;
    }
    for (qvx_process_entry& entry : seg->entries) {
        if (entry.reserved0 == node_entry_in_use) {
            continue;
        }
        std::memset(&entry, 0, sizeof entry);
        std::strncpy(entry.resource_name, name, qvx_name_size - 1);
        entry.monitor_handle = qvx_no_monitor_handle;
        entry.pid = pid;
        entry.next = nullptr;
        entry.reserved0 = node_entry_in_use;
        *tail = &entry;
        return &entry;
    }
    return nullptr;
}

void node_remove_entry(node_segment* seg, qvx_process_entry* entry) {
    qvx_process_entry** link = link_to(seg, entry);
    if (link != nullptr) {
        *link = entry->next;
    }
    if (valid_entry(seg, entry)) {
        entry->reserved0 = 0;
        entry->next = nullptr;
    }
}

int32_t node_exchange(node_segment* seg, int32_t code, int32_t* argument, qvx_process_entry* entry,
                      int32_t monitor_pid) {
    node_exchange_record& record = seg->nib.exchange;
    record.requester = static_cast<int32_t>(getpid());
    record.code = code;
    record.argument = *argument;
    record.entry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
    record.monitor_pid = monitor_pid;
    std::atomic_ref<uint32_t>(record.stage).store(exchange_prepared);

    command(seg).code = code;
    command(seg).argument = *argument;
    QVX_RESET_EVENT_SEM(&command(seg).done_semaphore);
    std::atomic_ref<uint32_t>(record.stage).store(exchange_posted);
    QVX_POST_EVENT_SEM(&command(seg).request_semaphore);
    if (!wait_done(seg, monitor_pid, -1)) {
        std::atomic_ref<uint32_t>(record.stage).store(exchange_idle);
        return node_rc_no_monitor;
    }
    *argument = command(seg).argument;
    apply_result(seg, code, *argument, entry);
    std::atomic_ref<uint32_t>(record.stage).store(exchange_idle);
    return node_ok;
}

void node_finish_exchange(node_segment* seg) {
    node_exchange_record& record = seg->nib.exchange;
    uint32_t stage = std::atomic_ref<uint32_t>(record.stage).load();
    if (stage == exchange_idle) {
        return;
    }
    auto* entry = reinterpret_cast<qvx_process_entry*>(static_cast<uintptr_t>(record.entry));
    if (entry != nullptr && (!valid_entry(seg, entry) || entry->reserved0 != node_entry_in_use ||
                             entry->pid != record.requester)) {
        entry = nullptr;
    }
    int32_t monitor = 0;
    uint32_t state = node_monitor(seg, &monitor);
    bool answered = false;
    if (stage == exchange_posted && monitor == record.monitor_pid &&
        (state == monitor_serving || state == monitor_stopping)) {
        answered = wait_done(seg, monitor, finish_wait_ms);
    }
    if (answered) {
        apply_result(seg, record.code, command(seg).argument, entry);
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
