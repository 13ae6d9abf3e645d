// Walks of the NIB segment's process list, which client processes write: the extent that a walk
// may cover, the step from one entry to the next, and the entry of a walk cut short. Called by
// the control thread (adoption) and the watcher threads (the name look-up), each while it holds
// the NIB segment's semaphore; uses only the caller's stack.
#pragma once

#include <cstdint>

#include "middleware/qvx.h"

// More entries than any node's list holds (a node has a few thousand process entries): a walk
// that gets this far is walking damage.
constexpr uint32_t process_list_bound = 65536;

// The memory that the NIB segment occupies, as the kernel tells it: a link is followed only to an
// entry that lies wholly inside it. Empty (begin == end) when the kernel could not tell.
struct list_region {
    uintptr_t begin;
    uintptr_t end;
};

// The region of the mapping that holds the NIB segment, from its allocation base to the end of
// the region that holds the segment (VirtualQuery): the node maps its segment whole, so every
// entry of the list lies in it.
list_region segment_region(const void* segment);

// How far a walk from the list's first entry may go.
struct list_extent {
    uint32_t entries; // the walk visits at most this many entries, each one once
    bool cut;         // the list does not end with a null link within them: a link back to an
                      // earlier entry, a misaligned link, a link outside the region, or more
                      // entries than the bound
};

// Measures the list from its first entry without writing it: the distinct entries up to a null
// link, up to a misaligned link or one outside the region (never followed), or up to the first
// entry visited a second time, at most process_list_bound. Costs a few reads of each entry and
// no memory.
list_extent process_list_extent(qvx_process_entry* first, const list_region& region);

// The entry's next link, or null when the link is null, misaligned or outside the region: the
// step of a walk, which also stops after list_extent::entries entries.
qvx_process_entry* next_process(const qvx_process_entry* entry, const list_region& region);

// The entry of a walk cut short (message_list_walk_cut): the first argument, the walking
// routine's name, and how many entries it visited.
void log_list_walk_cut(int32_t first, const char* routine, uint32_t entries);
