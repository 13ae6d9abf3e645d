// A hold of the NIB segment's semaphore far longer than any of its uses. A hold lasts an
// exchange with the monitor, microseconds; one that lasts seconds stops every cleanup, since the
// monitor's threads must wait for the semaphore without limit. The node cannot take the
// semaphore from a living holder: its waiters look at the hold between slices of their wait, and
// the first that finds it held past node_hold_too_long_ms journals it once (HELD). The attached
// monitor's adoption is no such hold: it holds the semaphore while it opens every listed
// process, which takes as long as they are many. In a process that asks for it (qvxnode's views),
// a waiter with a time-out gives up as soon as the hold is known to be that long, instead of
// waiting its whole time; clients wait as long as they meant to. qvxnode status shows the hold
// with its holder, and qvxnode repair may free it on the operator's word
// (node_release_nib_hold). Any thread of any process of the node.
#pragma once

#include <cstdint>

#include "node/layout.h"

// Seconds, where a hold lasts microseconds and the longest bounded one (a wait for the answer of
// a monitor that is held still) a second or so.
constexpr int32_t node_hold_too_long_ms = 3000;
// How often a waiter looks at the hold while it waits.
constexpr int32_t node_hold_look_ms = 500;

// The hold of the NIB segment's semaphore as its waiters found it.
struct node_hold_view {
    bool held;      // the semaphore was held when looked at
    bool too_long;  // ... by one hold, for node_hold_too_long_ms or more
    bool reported;  // ... and journalled
    int32_t owner;  // the owner that the lock itself names (a thread id on Linux), 0: none
    int32_t holder; // the holder words: its pid, 0 when they name none
    uint64_t holder_start;
    bool holder_alive;     // the holder words name a living process (pid and start time)
    int64_t since_wall_us; // when a waiter first found this hold; -1: not known
    int64_t held_ms;       // for how long, as far as the waiters saw; 0: not known
};

// From now on, this process's waits for the NIB segment's semaphore with a time-out give up as
// soon as its hold is known to be too long.
void node_hold_give_up_early();
// Whether this process asked for that.
bool node_hold_gives_up_early();

// The calling waiter looks at the hold after a slice of its wait that ended without the
// semaphore: the record is started or brought up to date, and a hold past
// node_hold_too_long_ms is journalled once. True when it is that long.
bool node_hold_look(node_segment* seg);

// Whether the record names the hold that is on now and it is known to be too long: a waiter
// with a time-out then tries once and gives up at once. Reads only.
bool node_hold_known_too_long(node_segment* seg);

// The semaphore has just been taken: the record of an earlier hold is cleared.
void node_hold_ended(node_segment* seg);

// The hold as the record and the lock tell it now, without taking the semaphore.
node_hold_view node_hold_read(node_segment* seg);

// On the operator's word: frees the NIB segment's semaphore from a holder that does not give it
// back (a living holder that never releases, or a lock word that names no holder), so that the
// waiters go on; the journal gets RELEASED with what held it. What the semaphore guards is then
// as the holder left it: the caller takes the semaphore next and repairs. A caller that finds
// no record yet first waits for the semaphore with a time-out past node_hold_too_long_ms
// (QVX_REQ_SEM): its wait records the hold, and gives up once it is that long. Returns node_ok,
// node_rc_timeout when no hold was found too long (nothing is freed), or node_rc_failed where
// the platform cannot free it (Windows: end the holding process instead).
int32_t node_release_nib_hold(node_segment* seg);
