// The process list of the NIB segment and its pool of entries. Run by whichever thread holds
// the NIB segment's semaphore: a client attaching or detaching, a cleanup (QVX_CLEANUP, from the
// monitor's watcher threads), the sweep before an adoption (QVX_INIT), qvxnode, or the taker
// that recovered the semaphore from a dead holder.
#include "node/entries.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "node/rc.h"
#include "node/records.h"

namespace {

// The links that node_drop_handle follows before it looks through the pool instead: a walk costs
// a dependent load per entry, the pool's pass the same sequential one whatever the list's length.
constexpr int drop_walk_steps = 256;

// The calling thread's last damage: the monitor's watcher threads meet the list too.
thread_local char damage[160];

bool in_pool(node_segment* seg, const qvx_process_entry* entry) {
    auto at = reinterpret_cast<uintptr_t>(entry);
    auto begin = reinterpret_cast<uintptr_t>(&seg->entries[0]);
    auto end = reinterpret_cast<uintptr_t>(&seg->entries[node_entry_count]);
    return at >= begin && at < end && (at - begin) % sizeof(qvx_process_entry) == 0;
}

// A walk over the list: the link that leads to the current entry, so that the entry can be
// unlinked, the links followed so far, and the entries visited (a bit for each of the pool's).
struct walk {
    qvx_process_entry** link;
    int steps;
    uint32_t seen[node_entry_count / 32];
};

// Why the link (non-null) may not be followed after steps links, or null when it may; marks the
// entry it lands on as visited.
const char* link_fault(node_segment* seg, walk* w, const qvx_process_entry* link) {
    auto at = reinterpret_cast<uintptr_t>(link);
    auto begin = reinterpret_cast<uintptr_t>(&seg->entries[0]);
    auto end = reinterpret_cast<uintptr_t>(&seg->entries[node_entry_count]);
    if (at < begin || at >= end) {
        return "a link outside the entry pool";
    }
    if ((at - begin) % sizeof(qvx_process_entry) != 0) {
        return "a link that is not on an entry's boundary";
    }
    auto index = static_cast<uint32_t>((at - begin) / sizeof(qvx_process_entry));
    uint32_t bit = 1u << (index % 32);
    if ((w->seen[index / 32] & bit) != 0) {
        return "a cycle: a link back to an entry already visited";
    }
    w->seen[index / 32] |= bit;
    if (link->reserved0 != node_entry_in_use) {
        return "a link to a free entry";
    }
    return nullptr;
}

int32_t damaged(const char* fault, const qvx_process_entry* link, int steps) {
    std::snprintf(damage, sizeof damage, "%s (0x%08lX) after %d entries", fault,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(link)), steps);
    node_journal("DAMAGED", {{"why", damage}});
    return node_rc_damaged;
}

// Steps to the next entry: true with w->link naming it, false at the end of the list or at a
// link that may not be followed (*rc node_rc_damaged then). Each entry is visited once, so no
// walk follows more links than the pool has entries.
bool step(node_segment* seg, walk* w, bool first, int32_t* rc) {
    if (!first) {
        w->link = &(*w->link)->next;
        ++w->steps;
    }
    qvx_process_entry* next = *w->link;
    if (next == nullptr) {
        return false;
    }
    if (const char* fault = link_fault(seg, w, next)) {
        *rc = damaged(fault, next, w->steps);
        return false;
    }
    return true;
}

bool passes(node_segment* seg, const qvx_process_entry* entry, entry_filter filter) {
    if (filter == entry_any) {
        return true;
    }
    bool alive = process_alive(node_entry_process(seg, entry));
    return filter == entry_living ? alive : !alive;
}

uint64_t& start_of(node_segment* seg, const qvx_process_entry* entry) {
    return seg->entry_starts[entry - seg->entries];
}

// Whether the place can hold one of the list's links: the list's head, or the next field of an
// entry in use. A place kept from an earlier walk is checked so before it is written.
bool is_link_place(node_segment* seg, qvx_process_entry** place) {
    if (place == &seg->nib.first_process) {
        return true;
    }
    auto* owner = reinterpret_cast<qvx_process_entry*>(reinterpret_cast<char*>(place) -
                                                       offsetof(qvx_process_entry, next));
    return in_pool(seg, owner) && owner->reserved0 == node_entry_in_use;
}

} // namespace

int32_t node_check_entries(node_segment* seg) {
    walk w{&seg->nib.first_process, 0, {}};
    int32_t rc = node_ok;
    for (bool first = true; step(seg, &w, first, &rc); first = false) {
    }
    return rc;
}

const char* node_damage() {
    return damage;
}

int32_t node_find_entry(node_segment* seg, int32_t pid, entry_filter filter,
                        qvx_process_entry** found, qvx_process_entry*** link) {
    *found = nullptr;
    if (link != nullptr) {
        *link = nullptr;
    }
    walk w{&seg->nib.first_process, 0, {}};
    int32_t rc = node_ok;
    for (bool first = true; step(seg, &w, first, &rc); first = false) {
        qvx_process_entry* entry = *w.link;
        if ((pid == 0 || entry->pid == pid) && passes(seg, entry, filter)) {
            *found = entry;
            if (link != nullptr) {
                *link = w.link;
            }
            return node_ok;
        }
    }
    return rc;
}

int node_list_entries(node_segment* seg, qvx_process_entry** out, int max, int32_t* damage_rc) {
    int n = 0;
    walk w{&seg->nib.first_process, 0, {}};
    int32_t rc = node_ok;
    for (bool first = true; n < max && step(seg, &w, first, &rc); first = false) {
        out[n++] = *w.link;
    }
    if (damage_rc != nullptr) {
        *damage_rc = rc;
    }
    return n;
}

int32_t node_walk_pid(node_segment* seg, int32_t pid, node_pid_walk* out) {
    out->count = 0;
    out->tail = nullptr;
    walk w{&seg->nib.first_process, 0, {}};
    int32_t rc = node_ok;
    for (bool first = true; step(seg, &w, first, &rc); first = false) {
        qvx_process_entry* entry = *w.link;
        if (entry->pid == pid) {
            if (out->count < node_pid_walk_max) {
                out->of_pid[out->count] = entry;
            }
            ++out->count;
        }
    }
    if (rc == node_ok) {
        out->tail = w.link; // the walk ended at the null link
    }
    return rc;
}

int32_t node_add_entry(node_segment* seg, const char* name, const node_process& process,
                       qvx_process_entry** added, qvx_process_entry** tail) {
    *added = nullptr;
    // A given end must be one: the list's head or an entry's link, null.
    if (tail != nullptr && !is_link_place(seg, tail)) {
        tail = nullptr;
    }
    if (tail == nullptr || *tail != nullptr) {
        walk w{&seg->nib.first_process, 0, {}};
        int32_t rc = node_ok;
        for (bool first = true; step(seg, &w, first, &rc); first = false) {
        }
        if (rc != node_ok) {
            return rc; // a broken list is left as it is: restarting it would lose its entries
        }
        tail = w.link; // the walk ended at the null link
    }
    // The first free entry from the hint on, then from the pool's start.
    uint32_t from = seg->nib.entries_free_from;
    from = from < static_cast<uint32_t>(node_entry_count) ? from : 0;
    for (uint32_t n = 0; n < static_cast<uint32_t>(node_entry_count); ++n) {
        uint32_t index = (from + n) % static_cast<uint32_t>(node_entry_count);
        qvx_process_entry& entry = seg->entries[index];
        if (entry.reserved0 == node_entry_in_use) {
            continue;
        }
        seg->nib.entries_free_from = index + 1;
        std::memset(&entry, 0, sizeof entry);
        std::strncpy(entry.resource_name, name, qvx_name_size - 1);
        entry.monitor_handle = qvx_no_monitor_handle;
        entry.pid = process.pid;
        entry.next = nullptr;
        entry.reserved0 = node_entry_in_use;
        start_of(seg, &entry) = process.start;
        *tail = &entry;
        *added = &entry;
        return node_ok;
    }
    return node_rc_full;
}

node_process node_entry_process(node_segment* seg, const qvx_process_entry* entry) {
    return {entry->pid, start_of(seg, entry)};
}

qvx_process_entry* node_entry_at(node_segment* seg, uint32_t address, const node_process& process) {
    auto* entry = reinterpret_cast<qvx_process_entry*>(static_cast<uintptr_t>(address));
    if (!in_pool(seg, entry) || entry->reserved0 != node_entry_in_use ||
        entry->pid != process.pid || start_of(seg, entry) != process.start) {
        return nullptr;
    }
    return entry;
}

void node_drop_handle(node_segment* seg, uint32_t handle) {
    walk w{&seg->nib.first_process, 0, {}};
    int32_t rc = node_ok;
    for (bool first = true; step(seg, &w, first, &rc); first = false) {
        if (w.steps >= drop_walk_steps) {
            // A long list: one pass over the pool, which holds every entry of the list.
            for (qvx_process_entry& entry : seg->entries) {
                if (entry.reserved0 == node_entry_in_use && entry.monitor_handle == handle) {
                    entry.monitor_handle = qvx_no_monitor_handle;
                }
            }
            return;
        }
        if ((*w.link)->monitor_handle == handle) {
            (*w.link)->monitor_handle = qvx_no_monitor_handle;
        }
    }
}

void node_remove_entry(node_segment* seg, qvx_process_entry* entry, qvx_process_entry** link) {
    if (link != nullptr && is_link_place(seg, link) && *link == entry) {
        *link = entry->next; // the link that the look-up found still leads to the entry
    } else {
        walk w{&seg->nib.first_process, 0, {}};
        int32_t rc = node_ok;
        for (bool first = true; step(seg, &w, first, &rc); first = false) {
            if (*w.link == entry) {
                *w.link = entry->next;
                break;
            }
        }
    }
    if (in_pool(seg, entry)) {
        entry->reserved0 = 0;
        entry->next = nullptr;
        start_of(seg, entry) = 0;
        auto index = static_cast<uint32_t>(entry - seg->entries);
        if (index < seg->nib.entries_free_from) {
            seg->nib.entries_free_from = index;
        }
    }
}
