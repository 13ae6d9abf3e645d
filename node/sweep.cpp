// What is released for a process that has ended, by whichever thread holds the NIB segment's
// semaphore: a cleanup (node/cleanup.cpp), a sweep, an exchange whose late answer refused an
// entry, or the taker that recovers the semaphore from a holder that died.
#include "node/sweep.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "node/entries.h"
#include "node/locks.h"
#include "node/queue.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/sdl.h"

namespace {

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

void release_held(node_segment* seg, const node_process& process) {
    release_locks_of(seg, process);
    node_lock(seg);
    node_drop_messages_of(seg, process);
    node_unlock(seg);
}

} // namespace

// Marks the cleanup for the entry as under way (node_pending_cleanup), before the entry goes.
void node_begin_pending(node_segment* seg, node_pending_kind kind, const qvx_process_entry* entry,
                        const node_process& process, const char name[qvx_name_size]) {
    node_pending_cleanup& p = seg->pending;
    p.pid = process.pid;
    p.entry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
    p.start = process.start;
    std::memcpy(p.name, name, qvx_name_size);
    p.seq++;
    std::atomic_ref<uint32_t>(p.kind).store(kind);
}

int64_t node_pending_seq(node_segment* seg) {
    return static_cast<int64_t>(seg->pending.seq);
}

void node_end_pending(node_segment* seg) {
    std::atomic_ref<uint32_t>(seg->pending.kind).store(pending_none);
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
        node_begin_pending(seg, pending_sweep, entry, process, name);
    }
    if (name[0] != '\0') {
        node_sdl_delete(seg, name);
    }
    node_remove_entry(seg, entry);
    if (marked) {
        node_journal(
            "SWEEP",
            {{"for", process.pid}, {"name", name}, {"rc", 0}, {"seq", node_pending_seq(seg)}});
        node_end_pending(seg);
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
        node_end_pending(seg);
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
                                                               {"seq", node_pending_seq(seg)},
                                                               {"finished", 1}});
    node_end_pending(seg);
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
