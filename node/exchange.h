// The requester's side of the command block: one exchange with the monitor, recorded beside the
// NIB segment's semaphore, and the completion of an exchange whose requester died. Every call
// here expects the caller to hold the NIB segment's semaphore: holding it for a whole exchange
// keeps other requesters out.
#pragma once

#include <cstdint>

#include "node/layout.h"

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
