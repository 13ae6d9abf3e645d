// The NIB segment's process list and the requester's side of the command block. Every call
// here expects the caller to hold the NIB segment's semaphore (QVX_REQ_SEM on nib.semaphore):
// it guards the list, and holding it for a whole exchange keeps other requesters out.
#pragma once

#include <cstdint>

#include "node/layout.h"

// The first entry in the list with the pid, or null. The walk trusts no link: it stops at one
// that points outside the entry pool and after node_entry_count steps.
qvx_process_entry* node_find_entry(node_segment* seg, int32_t pid);

// The list's entries in order, at most max of them. Returns how many.
int node_list_entries(node_segment* seg, qvx_process_entry** out, int max);

// A new entry at the list's end, with the name (cut to 16 characters), the pid and no monitor
// handle (-1). Null when the pool is full.
qvx_process_entry* node_add_entry(node_segment* seg, const char* name, int32_t pid);

// Unlinks the entry and gives it back to the pool.
void node_remove_entry(node_segment* seg, qvx_process_entry* entry);

// One exchange on the command block, as a requester: write code and argument, reset the done
// semaphore, post the request semaphore, wait on the done semaphore, read the argument. With an
// entry, a register (1) stores its result as the entry's monitor handle and a deregister (2)
// removes the entry afterwards. While the exchange runs, nib.exchange records it, so that the
// next taker of the semaphore can finish it if this process dies. Returns 0, or
// node_rc_no_monitor when the monitor (monitor_pid) ended before it answered.
int32_t node_exchange(node_segment* seg, int32_t code, int32_t* argument, qvx_process_entry* entry,
                      int32_t monitor_pid);

// Called by the taker that recovered the NIB segment's semaphore from a dead holder: finishes
// the exchange that holder left, if any. A request that reached the monitor is waited for and
// its result applied to the dead requester's entry; a registration that never reached it loses
// its entry (nobody watches that process).
void node_finish_exchange(node_segment* seg);
