// The process list of the NIB segment and its pool of entries. Run by whichever thread holds
// the NIB segment's semaphore: a client attaching or detaching, a cleanup (QVX_CLEANUP, from the
// monitor's watcher threads), qvxnode, or the taker that recovered the semaphore from a dead
// holder.
#include "node/entries.h"

#include <cstring>

namespace {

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

qvx_process_entry* node_entry_at(node_segment* seg, uint32_t address, int32_t pid) {
    auto* entry = reinterpret_cast<qvx_process_entry*>(static_cast<uintptr_t>(address));
    if (!valid_entry(seg, entry) || entry->reserved0 != node_entry_in_use || entry->pid != pid) {
        return nullptr;
    }
    return entry;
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
