// The NIB segment's process list and its pool of entries, with the start time of each entry's
// process (in the segment's entry_starts, at the entry's index). Every call here expects the
// caller to hold the NIB segment's semaphore (QVX_REQ_SEM on nib.semaphore): it guards the list.
//
// Client processes write the list: it is input. Every link is checked before it is followed (it
// lies inside the pool, on an entry's boundary, names an entry in use, and one that the walk has
// not visited yet), so a cycle ends a walk at its first repeated entry. A list that fails is
// damaged: the calls that meet the damage say so (node_rc_damaged, node_damage() tells what) and
// leave the list as it is, since a repair would lose entries.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"

// Checks the whole list. node_ok, or node_rc_damaged with a DAMAGED line in the journal.
int32_t node_check_entries(node_segment* seg);

// What the last node_rc_damaged of the calling thread found, one line: "a link outside the
// entry pool (0x12345678) after 3 entries".
const char* node_damage();

// Which entries of a pid a look-up wants.
enum entry_filter {
    entry_any,
    entry_living, // the entry's process has not ended
    entry_ended,  // the entry's process has ended: its pid is free or names another process
};

// The first entry in the list with the pid (0: any pid) that passes the filter, or null, in
// *found; in *link (when given) the link that leads to it, for node_remove_entry. node_ok, or
// node_rc_damaged when the walk meets damage before it finds one.
int32_t node_find_entry(node_segment* seg, int32_t pid, entry_filter filter,
                        qvx_process_entry** found, qvx_process_entry*** link = nullptr);

// The list's entries in order, at most max of them, up to the first damage. Returns how many;
// *damage_rc (when given) gets node_ok, or node_rc_damaged when the walk met damage.
int node_list_entries(node_segment* seg, qvx_process_entry** out, int max,
                      int32_t* damage_rc = nullptr);

// What one walk over the list finds for a new entry of a pid: the links checked as
// node_check_entries checks them, the pid's entries in list order, and the list's end.
constexpr int node_pid_walk_max = 16;
struct node_pid_walk {
    qvx_process_entry* of_pid[node_pid_walk_max];
    int count;                // the pid's entries; above node_pid_walk_max, not all are in of_pid
    qvx_process_entry** tail; // the null link that ends the list
};

// Walks the whole list once for the pid. node_ok, or node_rc_damaged as node_check_entries.
int32_t node_walk_pid(node_segment* seg, int32_t pid, node_pid_walk* out);

// A new entry at the list's end, with the name (cut to 16 characters), the process and no
// monitor handle (-1), in *added. tail: the list's end as node_walk_pid found it in this hold of
// the semaphore, with nothing added or removed since (null: the call walks to the end itself).
// node_ok, node_rc_full, or node_rc_damaged.
int32_t node_add_entry(node_segment* seg, const char* name, const node_process& process,
                       qvx_process_entry** added, qvx_process_entry** tail = nullptr);

// The process of an entry: its pid and the start time the node recorded with it.
node_process node_entry_process(node_segment* seg, const qvx_process_entry* entry);

// The entry in use at the address, for the process, or null: an address that another process
// wrote (an exchange's record) is checked against the pool before it is followed.
qvx_process_entry* node_entry_at(node_segment* seg, uint32_t address, const node_process& process);

// The entries that hold the monitor handle hold none (-1) afterwards: those of the list, and,
// when the list is long, every entry in use in the pool, off the list too (one pass over the
// pool costs less than a walk of a long list; no link is followed for it).
void node_drop_handle(node_segment* seg, uint32_t handle);

// Unlinks the entry and gives it back to the pool. link: the link that node_find_entry found
// leading to it in this hold of the semaphore, which spares a walk; it is used only while it is
// still one of the list's places (the head, or an entry's next) and leads to the entry, else
// the call walks the list itself (null: always).
void node_remove_entry(node_segment* seg, qvx_process_entry* entry,
                       qvx_process_entry** link = nullptr);
