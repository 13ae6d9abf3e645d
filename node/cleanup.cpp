// Cleanups for ended processes. Run by whichever thread holds the NIB segment's semaphore: the
// monitor's watcher threads (QVX_CLEANUP), its main thread before adoption (QVX_INIT's sweep),
// or a client that finds an entry of an ended process with its own pid.
#include "node/cleanup.h"

#include <cstring>

#include "node/entries.h"
#include "node/exchange.h"
#include "node/handle.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/monitor.h"
#include "node/registrations.h"
#include "node/watching.h"

namespace {

// How long a sweep waits for the monitor's answer to a deregistration: its control thread
// answers within microseconds; the bound only keeps a stuck one from holding the sweep.
constexpr int32_t sweep_deregister_ms = 2000;

void deregister(node_segment* seg, uint32_t handle, const node_process& monitor, bool served,
                int32_t limit_ms) {
    if (handle == qvx_no_monitor_handle || !served) {
        return;
    }
    auto argument = static_cast<int32_t>(handle);
    if (node_exchange(seg, qvx_command_deregister, &argument, nullptr, monitor, limit_ms) ==
        node_ok) {
        node_forget_handle(seg, handle);
    }
}

} // namespace

int32_t node_clean_up_pid(node_segment* seg, int32_t pid, const node_process& monitor, bool served,
                          int32_t limit_ms, node_cleanup_rest* rest) {
    rest->process = {0, 0};
    rest->name[0] = '\0';
    // One ended process of the pid per call, the first in the list: the monitor's name look-up
    // found that one's entry, and each process that had the pid has a position of its own in
    // the monitor's table, whose cleanup comes on its own.
    qvx_process_entry* entry = nullptr;
    int32_t rc = node_find_entry(seg, pid, entry_ended, &entry);
    if (rc != node_ok) {
        return rc;
    }
    node_process process{0, 0};
    uint32_t handle = qvx_no_monitor_handle;
    if (entry != nullptr) {
        process = node_entry_process(seg, entry);
        handle = entry->monitor_handle;
        std::memcpy(rest->name, entry->resource_name, qvx_name_size);
        rest->name[qvx_name_size - 1] = '\0'; // a client wrote it
        node_begin_pending(seg, pending_cleanup, entry, process, rest->name);
        node_remove_entry(seg, entry);
    } else if (node_registration* r = node_find_registration(seg, pid, entry_ended, monitor)) {
        process = {r->pid, r->start};
        handle = r->handle;
        node_begin_pending(seg, pending_cleanup, nullptr, process, rest->name);
        r->in_use = 0; // forgotten whether or not the deregistration gets through
    } else {
        return node_rc_no_process;
    }
    rest->process = process;
    deregister(seg, handle, monitor, served, limit_ms);
    // Registrations of the same process by a raw command 1 go with it.
    for (int pass = 0; pass < node_registration_count; ++pass) {
        node_registration* r = node_find_registration(seg, pid, entry_ended, monitor);
        if (r == nullptr || r->start != process.start) {
            break;
        }
        uint32_t other = r->handle;
        r->in_use = 0;
        if (other != handle) {
            deregister(seg, other, monitor, served, limit_ms);
        }
    }
    // Journalled once its deregistration is through, still under the mark: a holder that dies
    // before this line has its cleanup finished and journalled by the taker that recovers the
    // NIB segment's semaphore (node_finish_pending).
    node_journal(
        "CLEANUP",
        {{"for", pid}, {"name", rest->name}, {"rc", node_ok}, {"seq", node_pending_seq(seg)}});
    node_end_pending(seg);
    return node_ok;
}

int node_sweep_ended(node_segment* seg, bool unwatched_only, bool hand_back) {
    if (node_check_entries(seg) != node_ok) {
        return -node_rc_damaged;
    }
    // Every caller holds the NIB segment's semaphore, so one thread of the process at a time
    // uses the list: the main thread before adoption, the control thread after it, a watcher
    // after a cleanup.
    static qvx_process_entry* list[node_entry_count];
    int n = node_list_entries(seg, list, node_entry_count);
    node_process monitor{0, 0};
    uint32_t state = node_monitor(seg, &monitor.pid, &monitor.start);
    bool served = hand_back && (state == monitor_serving || state == monitor_stopping);
    int swept = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t handle = list[i]->monitor_handle;
        // A handle that stands in no ACB brings no cleanup: the sweep is the entry's, and the
        // handle goes back to the monitor, which closes it.
        // It waits for a sweep while a monitor serves, so that the handle is not left open.
        bool aside = unwatched_only && node_watch_unwatched(seg, handle);
        if (unwatched_only && handle != qvx_no_monitor_handle && (!aside || !served)) {
            continue;
        }
        if (!process_alive(node_entry_process(seg, list[i]))) {
            node_sweep_entry(seg, list[i]);
            if (aside) {
                deregister(seg, handle, monitor, served, sweep_deregister_ms);
            }
            ++swept;
        }
    }
    return swept;
}

bool node_settle_adopted(node_segment* seg, qvx_process_entry* entry, const node_process& monitor) {
    uint32_t handle = entry->monitor_handle;
    int32_t pid = entry->pid;
    if (handle == qvx_no_monitor_handle || handle == 0 ||
        process_alive(node_entry_process(seg, entry))) {
        return false; // alive now, so alive when the adoption opened it: the handle is its
    }
    // The start time first: a process that runs after it was read is the one the handle
    // watches (the pid's holder); one that ends in between leaves a record of an ended
    // process, which the handle's cleanup takes as it would the right one.
    node_process now{pid, process_start_time(pid)};
    if (node_handle_watch(handle) != handle_running) {
        return false; // ended: its cleanup comes now and finds this entry first by its pid
    }
    node_sweep_entry(seg, entry);
    node_record_registration(seg, now, handle, monitor);
    node_journal("ADOPTED", {{"for", pid}, {"handle", static_cast<int64_t>(handle)}});
    return true;
}

void node_settle_adoption(node_segment* seg) {
    // Called under the NIB segment's semaphore, so one thread at a time uses the list.
    static qvx_process_entry* entries[node_entry_count];
    int n = node_list_entries(seg, entries, node_entry_count);
    node_process self = node_self();
    for (int i = 0; i < n; ++i) {
        node_settle_adopted(seg, entries[i], self);
    }
}
