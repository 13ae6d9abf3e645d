// What is released for a process that has ended: its entry swept (its SDL entries, the locks it
// held, its messages, the entry itself), what a cleanup leaves for after the NIB segment's
// semaphore, and the mark of a cleanup under way, which the next taker of the semaphore finishes
// when its holder died. Below node/exchange.h: nothing here talks to the monitor. Every call
// here but node_finish_clean_up expects the caller to hold the NIB segment's semaphore.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"

// What a cleanup leaves for after the NIB segment's semaphore is given back: the ended
// process's locks and messages, and the SDL entries of its entry's name. No other taker of the
// semaphore looks at them, so they need not keep the others waiting. process.pid 0: nothing.
struct node_cleanup_rest {
    node_process process;
    char name[qvx_name_size]; // "" when the entry had none
};

// Releases what node_clean_up_pid left, once the NIB segment's semaphore is given back (any
// caller; takes the node lock). The SDL entries of the name go unless deleted_here names it: the
// calling thread's QVX_DELSDL deleted them just before the cleanup, and an entry of that name
// made since is a new process's.
void node_finish_clean_up(node_segment* seg, const node_cleanup_rest& rest,
                          const char* deleted_here);

// Cleans up for an entry whose process ended and that no monitor will clean up for: the SDL
// entries of its name are deleted, its locks and messages released and the entry removed. The
// monitor handle it holds, if any, is not deregistered. Journalled as SWEEP (for, name, rc).
void node_sweep_entry(node_segment* seg, qvx_process_entry* entry);

// Sweeps the entries of the process, if it has ended, that hold no monitor handle: nobody
// watches them, and nobody would clean up for them before the next monitor's start.
void node_sweep_unwatched(node_segment* seg, const node_process& process);

// After a recovery of the NIB segment's semaphore from a holder that died in the middle of a
// cleanup for an entry (node_pending_cleanup): takes the entry out if it is still there and
// writes the record that the holder may not have written (SWEEP or CLEANUP, with the mark's seq
// and finished 1). A mark that names a process still alive is not finished: it is journalled
// as DAMAGED and cleared.
void node_finish_pending(node_segment* seg);

// The mark of a cleanup under way (node_pending_cleanup), set before the entry goes and ended
// once its record is written; node_pending_seq is the seq its record carries.
void node_begin_pending(node_segment* seg, node_pending_kind kind, const qvx_process_entry* entry,
                        const node_process& process, const char name[qvx_name_size]);
int64_t node_pending_seq(node_segment* seg);
void node_end_pending(node_segment* seg);
