// The repair of the process list (repair.h). Run by qvxnode repair, under the NIB segment's
// semaphore.
#include "node/repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "node/cleanup.h"
#include "node/entries.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/records.h"

namespace {

// Why an entry marked in use is not listed again, or null when it is.
const char* drop_reason(const node_segment* seg, int index, const int* listed, int count) {
    const qvx_process_entry& e = seg->entries[index];
    uint64_t start = seg->entry_starts[index];
    if (e.pid <= 0 || start == 0) {
        return "an entry that names no process";
    }
    for (int k = 0; k < count; ++k) {
        const qvx_process_entry& other = seg->entries[listed[k]];
        if (other.pid == e.pid && seg->entry_starts[listed[k]] == start) {
            return "a second entry of one process";
        }
    }
    return nullptr;
}

void drop(node_segment* seg, int index, const char* why) {
    qvx_process_entry& e = seg->entries[index];
    char name[qvx_name_size];
    std::memcpy(name, e.resource_name, qvx_name_size);
    name[qvx_name_size - 1] = '\0'; // a client wrote it
    node_journal("DROPPED", {{"for", e.pid}, {"name", name}, {"why", why}});
    e.reserved0 = 0;
    e.next = nullptr;
    seg->entry_starts[index] = 0;
}

// Cuts the node's picture of the ACBs back to its arrays; how many counts it cut.
int trim_mirror(node_watching& w) {
    int trimmed = 0;
    for (node_acb_mirror& acb : w.acbs) {
        if (acb.count > node_acb_places) {
            acb.count = node_acb_places;
            ++trimmed;
        }
    }
    if (w.unwatched_count > node_unwatched_places) {
        w.unwatched_count = node_unwatched_places;
        ++trimmed;
    }
    return trimmed;
}

void drop_stale_pending(node_segment* seg) {
    node_pending_cleanup& p = seg->pending;
    if (std::atomic_ref<uint32_t>(p.kind).load() == pending_none) {
        return;
    }
    // The semaphore was taken in order: no holder died in the middle of the marked cleanup.
    node_journal("DROPPED", {{"for", p.pid}, {"why", "a record of a cleanup cut short"}});
    std::atomic_ref<uint32_t>(p.kind).store(pending_none);
}

} // namespace

int32_t node_repair_list(node_segment* seg, node_repair_counts* counts) {
    *counts = {0, 0, 0, 0};
    drop_stale_pending(seg);
    // Static: the caller holds the NIB segment's semaphore, so one call at a time uses it.
    static int listed[node_entry_count];
    int n = 0;
    for (int i = 0; i < node_entry_count; ++i) {
        if (seg->entries[i].reserved0 != node_entry_in_use) {
            continue;
        }
        if (const char* why = drop_reason(seg, i, listed, n)) {
            drop(seg, i, why);
            ++counts->dropped;
        } else {
            listed[n++] = i;
        }
    }
    qvx_process_entry** link = &seg->nib.first_process;
    for (int k = 0; k < n; ++k) {
        *link = &seg->entries[listed[k]];
        link = &seg->entries[listed[k]].next;
    }
    *link = nullptr;
    seg->nib.entries_free_from = 0;
    counts->trimmed = trim_mirror(seg->watching);
    int swept = node_sweep_ended(seg, false);
    if (swept < 0) {
        return -swept;
    }
    counts->swept = swept;
    counts->kept = n - swept;
    node_journal("REPAIR", {{"kept", counts->kept},
                            {"swept", counts->swept},
                            {"dropped", counts->dropped},
                            {"trimmed", counts->trimmed}});
    return node_ok;
}
