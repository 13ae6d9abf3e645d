// The NIB segment's process list and its pool of entries. Every call here expects the caller to
// hold the NIB segment's semaphore (QVX_REQ_SEM on nib.semaphore): it guards the list.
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

// The entry in use at the address with the pid, or null: an address that another process wrote
// (an exchange's record) is checked against the pool before it is followed.
qvx_process_entry* node_entry_at(node_segment* seg, uint32_t address, int32_t pid);

// Unlinks the entry and gives it back to the pool.
void node_remove_entry(node_segment* seg, qvx_process_entry* entry);
