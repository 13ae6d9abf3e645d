// The requester's side of the command block: one exchange with the monitor, recorded beside the
// NIB segment's semaphore, and the settling of an exchange that an earlier requester left
// unfinished (it died holding the semaphore, or gave up waiting for the answer). Every call here
// expects the caller to hold the NIB segment's semaphore: holding it for a whole exchange keeps
// other requesters out.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"

// How long a requester waits for a monitor that it sees stopped (state T, at every look) before
// it gives up as if its time ran out: a stopped monitor answers nothing until it is continued,
// and the caller says so within a second instead of at the end of its patience.
constexpr int64_t node_stopped_patience_ms = 500;

// Whether the monitor was seen stopped at every look for patience_ms. *since keeps the time of
// the first look that saw it stopped (-1: none yet); a look that finds it running clears it.
bool node_monitor_held_still(const node_process& monitor, int64_t* since, int64_t patience_ms);

// One exchange on the command block, as a requester: write code and argument, reset the done
// semaphore, post the request semaphore, wait on the done semaphore, read the argument. With an
// entry, a register (1) stores its result as the entry's monitor handle and a deregister (2)
// removes the entry afterwards. While the exchange runs, nib.exchange records it, so that the
// next taker of the semaphore can settle it if this process dies or gives up.
//
// Waits at most limit_ms (-1: no limit) for the answer, and checks at least every 200 ms that
// the monitor (pid and start time) has not ended. Returns 0; node_rc_no_monitor when the monitor
// ended before it answered; node_rc_timeout when it did not answer in time (it may be held
// still: it gives up after node_stopped_patience_ms of a stopped monitor), and then the exchange
// stays recorded for the next taker to settle and the entry is no longer the exchange's (the caller
// decides its fate); node_rc_timeout too, with the command block untouched, when an exchange that
// an earlier requester left is still waiting for its answer after limit_ms.
int32_t node_exchange(node_segment* seg, int32_t code, int32_t* argument, qvx_process_entry* entry,
                      const node_process& monitor, int32_t limit_ms);

// Settles the exchange that an earlier requester left, if any. A request that reached the
// monitor is waited for, at most limit_ms, and its result applied: to the requester's entry when
// it is still there, else a registration's handle is kept in the node's records of the pid
// (node/registrations.h), so that the pid's cleanup deregisters it; a registration that never
// reached the monitor loses its entry (nobody watches that process). node_ok when nothing is
// left to settle; node_rc_timeout when the answer is still to come (the monitor is alive but
// has not answered: held still, or busy).
int32_t node_settle_exchange(node_segment* seg, int32_t limit_ms);
