// What the node knows of the monitor's watching (node_watching in node/layout.h): the calls
// through which the node's own files report what they see of the monitor, and what qvxnode
// reads back. Any thread of any process of the node; each call says which lock it expects.
#pragma once

#include <cstdint>

#include "node/acb_picture.h"
#include "node/layout.h"
#include "node/monitor.h"

// --- What the node sees -------------------------------------------------------------------

// QVX_INIT attached a new monitor: a new epoch with an empty mirror, and its start counted.
void node_watch_attached(node_segment* seg);

// The calling process has just taken the NIB segment's semaphore (QVX_REQ_SEM), or is about to
// give it back (QVX_REL_SEM). The attached monitor's first hold after QVX_INIT is its
// adoption: at its end every listed entry with a monitor handle is placed in the mirror, and
// node_watch_nib_releasing returns true (the caller then settles the adopted entries,
// node_settle_adoption in node/cleanup.h, before it gives the semaphore back).
void node_watch_nib_taken(node_segment* seg);
bool node_watch_nib_releasing(node_segment* seg);

// An exchange on the command block, as its requester sees it (NIB semaphore held): before the
// request is posted, and once the monitor has answered (result: the argument afterwards).
void node_watch_exchange_posting(node_segment* seg);
void node_watch_exchange_answered(node_segment* seg, int32_t code, int32_t argument, int32_t result,
                                  int32_t pid);

// The error-log entry that logerror has just written, by whichever process.
void node_watch_logged(node_segment* seg, int32_t first, int32_t message, int32_t reason,
                       int32_t count, const char* const inserts[]);

// QVX_DELSDL on this thread: the start of the cleanup latency that the next QVX_CLEANUP on the
// same thread ends.
void node_watch_delsdl();

// QVX_CLEANUP for pid: rc 0 when it found the entry (name) and deregistered it. NIB semaphore
// held. A cleanup that the monitor asked for and that failed means that the monitor takes the
// pid's position out of its ACB: the mirror does the same.
void node_watch_cleaned(node_segment* seg, int32_t pid, const char* name, int32_t rc);
// The same cleanup's count when the NIB semaphore could not be taken.
void node_watch_cleanup_failed(node_segment* seg);

// --- What qvxnode reads ---------------------------------------------------------------------

// Words for people ("not watched: table full") and a key for --json ("table-full").
const char* node_watch_state_text(node_watch_state state);
const char* node_watch_state_key(node_watch_state state);

// A copy of the node's knowledge at one moment.
struct node_watch_view {
    uint32_t monitor_state; // node_monitor_state, a dead monitor cleared
    node_monitor_record monitor;
    bool adopted;   // the monitor that is attached has adopted
    bool shut_down; // ... and served command 3
    int64_t attached_us;
    int64_t shut_down_us;
    int acbs_in_use;
    int acb_counts[node_acb_count]; // watched processes per ACB; -1: never used
    int watched;                    // in the mirror's ACBs (0 once shut down)
    int unwatched;                  // handed out, standing in no ACB
    char damage[96]; // a count of the mirror past its array, in words; "" when none (the
                     // counts above are then cut to their arrays)
    uint64_t registrations, refused, unwatched_total, deregistrations, cleanups, failed_cleanups,
        monitor_starts, write_failures;
    int64_t last_write_failure_us;
    uint32_t last_write_failure_file; // node_record_file
    uint64_t latency_buckets[node_latency_buckets];
    uint64_t latency_count;
    uint64_t latency_sum_us;
    int64_t last_latency_us; // -1: none yet
    int64_t p99_latency_us;  // over the last node_latency_window cleanups; -1: none yet
    int cleaned_count;
    node_cleaned_entry cleaned[node_cleaned_count]; // newest first
};

// The upper bounds of the latency histogram's buckets in microseconds; the last is unbounded.
extern const int64_t node_latency_bounds_us[node_latency_buckets - 1];

// Fills the view. NIB semaphore held.
void node_watch_read(node_segment* seg, node_watch_view* view);

// The watch state of a listed entry, alive or not, under the view taken in the same hold of the
// NIB segment's semaphore.
node_watch_state node_entry_watch(node_segment* seg, const node_watch_view& view,
                                  const qvx_process_entry& entry, bool alive);

// The outcome of the last exchange (a copy): what the monitor logged while it served it. Call
// it in the same hold of the NIB segment's semaphore as the exchange.
node_exchange_outcome node_watch_outcome(node_segment* seg);

// Whether the attached monitor handed the handle out and keeps it in none of its ACBs (a full
// table, no watcher, the shutdown): nothing watches its process. False when the mirror is not
// of the attached monitor's adoption. The caller holds the NIB segment's semaphore.
bool node_watch_unwatched(node_segment* seg, uint32_t handle);
