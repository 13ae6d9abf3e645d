// Cleanups for ended processes. Run by whichever thread holds the NIB segment's semaphore: the
// monitor's watcher threads (QVX_CLEANUP), its main thread before adoption (QVX_INIT's sweep),
// or a client that finds an entry of an ended process with its own pid.
#include "node/cleanup.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "node/entries.h"
#include "node/handle.h"
#include "node/exchange.h"
#include "node/locks.h"
#include "node/queue.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/registrations.h"
#include "node/sdl.h"
#include "node/monitor.h"
#include "node/watching.h"

namespace {

// How long a sweep waits for the monitor's answer to a deregistration: its control thread
// answers within microseconds; the bound only keeps a stuck one from holding the sweep.
constexpr int32_t sweep_deregister_ms = 2000;

bool same(const node_process& a, int32_t pid, uint64_t start) {
    return a.pid == pid && a.start == start;
}

// Locks the ended process left held. The NIB segment's semaphore is the caller's already; the
// queue semaphore and the node lock are recovered by a single try, which fails harmlessly when
// a live thread holds them.
void release_locks_of(node_segment* seg, const node_process& process) {
    const node_held_lock locks[] = {queue_lock_of(seg), node_lock_of(seg)};
    const char* names[] = {"QUEUE", "NODE"};
    for (int i = 0; i < 2; ++i) {
        bool recovered = false;
        if (same(process, *locks[i].holder, *locks[i].holder_start) &&
            robust_take(locks[i], names[i], 0, &recovered) == node_ok) {
            robust_give(locks[i]);
        }
    }
}

// Marks the cleanup for the entry as under way (node_pending_cleanup), before the entry goes.
void begin_pending(node_segment* seg, node_pending_kind kind, const qvx_process_entry* entry,
                   const node_process& process, const char name[qvx_name_size]) {
    node_pending_cleanup& p = seg->pending;
    p.pid = process.pid;
    p.entry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
    p.start = process.start;
    std::memcpy(p.name, name, qvx_name_size);
    p.seq++;
    std::atomic_ref<uint32_t>(p.kind).store(kind);
}

int64_t pending_seq(node_segment* seg) {
    return static_cast<int64_t>(seg->pending.seq);
}

void end_pending(node_segment* seg) {
    std::atomic_ref<uint32_t>(seg->pending.kind).store(pending_none);
}

void release_held(node_segment* seg, const node_process& process) {
    release_locks_of(seg, process);
    node_lock(seg);
    node_drop_messages_of(seg, process);
    node_unlock(seg);
}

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
        begin_pending(seg, pending_cleanup, entry, process, rest->name);
        node_remove_entry(seg, entry);
    } else if (node_registration* r = node_find_registration(seg, pid, entry_ended, monitor)) {
        process = {r->pid, r->start};
        handle = r->handle;
        begin_pending(seg, pending_cleanup, nullptr, process, rest->name);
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
    node_journal("CLEANUP",
                 {{"for", pid}, {"name", rest->name}, {"rc", node_ok}, {"seq", pending_seq(seg)}});
    end_pending(seg);
    return node_ok;
}

void node_finish_clean_up(node_segment* seg, const node_cleanup_rest& rest,
                          const char* deleted_here) {
    if (rest.process.pid == 0) {
        return;
    }
    // The monitor deleted the SDL entries of the name its look-up by pid found; with a reused
    // pid that may have been another process's entry, so the entry's own go here.
    if (rest.name[0] != '\0' && std::strncmp(rest.name, deleted_here, qvx_name_size) != 0) {
        node_sdl_delete(seg, rest.name);
    }
    release_held(seg, rest.process);
}

void node_sweep_entry(node_segment* seg, qvx_process_entry* entry) {
    char name[qvx_name_size];
    std::memcpy(name, entry->resource_name, qvx_name_size);
    name[qvx_name_size - 1] = '\0'; // a client wrote it
    node_process process = node_entry_process(seg, entry);
    // A sweep inside a cleanup's exchange (an answer settled late) leaves the cleanup's mark as
    // it is: the mark names the cleanup that a dead holder's successor must finish.
    bool marked = std::atomic_ref<uint32_t>(seg->pending.kind).load() == pending_none;
    if (marked) {
        begin_pending(seg, pending_sweep, entry, process, name);
    }
    if (name[0] != '\0') {
        node_sdl_delete(seg, name);
    }
    node_remove_entry(seg, entry);
    if (marked) {
        node_journal("SWEEP",
                     {{"for", process.pid}, {"name", name}, {"rc", 0}, {"seq", pending_seq(seg)}});
        end_pending(seg);
    } else {
        node_journal("SWEEP", {{"for", process.pid}, {"name", name}, {"rc", 0}});
    }
    release_held(seg, process);
}

void node_finish_pending(node_segment* seg) {
    node_pending_cleanup& p = seg->pending;
    uint32_t kind = std::atomic_ref<uint32_t>(p.kind).load();
    if (kind != pending_sweep && kind != pending_cleanup) {
        return;
    }
    char name[qvx_name_size];
    std::memcpy(name, p.name, qvx_name_size);
    name[qvx_name_size - 1] = '\0'; // the segment is input
    node_process process{p.pid, p.start};
    // Cleanups are only ever marked for ended processes; a mark that names a living one was
    // written by someone else, and finishing it would take a living client's entry and names.
    if (process_alive(process)) {
        char why[96];
        std::snprintf(why, sizeof why, "a record of a cleanup cut short for a living process (%d)",
                      static_cast<int>(process.pid));
        node_journal("DAMAGED", {{"why", why}});
        end_pending(seg);
        return;
    }
    // The dead holder may have stopped before the entry went: it goes now, if still listed.
    if (qvx_process_entry* entry = node_entry_at(seg, p.entry, process)) {
        if (name[0] != '\0') {
            node_sdl_delete(seg, name);
        }
        node_remove_entry(seg, entry);
    }
    node_journal(kind == pending_sweep ? "SWEEP" : "CLEANUP", {{"for", process.pid},
                                                               {"name", name},
                                                               {"rc", 0},
                                                               {"seq", pending_seq(seg)},
                                                               {"finished", 1}});
    end_pending(seg);
}

void node_sweep_unwatched(node_segment* seg, const node_process& process) {
    if (process.pid <= 0 || process_alive(process)) {
        return; // a thread of it died holding the semaphore, not the process
    }
    // Each pass takes one entry out of the list, so the list bounds the passes.
    for (int pass = 0; pass < node_entry_count; ++pass) {
        qvx_process_entry* entry = nullptr;
        if (node_find_entry(seg, process.pid, entry_ended, &entry) != node_ok || entry == nullptr ||
            entry->monitor_handle != qvx_no_monitor_handle ||
            !same(process, entry->pid, node_entry_process(seg, entry).start)) {
            return;
        }
        node_sweep_entry(seg, entry);
    }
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
