// The way back from a damaged process list, on the operator's word (qvxnode repair): the list
// rebuilt from the pool's valid entries (a held NIB semaphore is freed by node/holds.h). Any
// process of the node.
#pragma once

#include <cstdint>

#include "node/layout.h"

// What a repair did, for its caller's line.
struct node_repair_counts {
    int kept;    // entries of living processes, listed again in pool order
    int swept;   // entries of ended processes, cleaned up for (SWEEP)
    int dropped; // entries freed: a second entry of one process, or one that names none
    int trimmed; // counts of the node's picture of the ACBs cut back to their arrays
};

// Rebuilds the process list from the entries of the pool marked in use: each living process
// (pid and start time) once, every ended one cleaned up for, the rest freed, each freed entry
// journalled as DROPPED (for, name, why) and the whole as REPAIR. A record of a cleanup cut
// short that is left while the semaphore was taken in order is dropped too. The caller holds
// the NIB segment's semaphore. Returns node_ok, or node_rc_damaged if the list still fails its
// check (it cannot, but the check is what adoption asks).
int32_t node_repair_list(node_segment* seg, node_repair_counts* counts);
