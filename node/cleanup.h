// Cleanups for processes that have ended: the one that the monitor asks for with QVX_CLEANUP,
// and the sweep of entries whose processes ended while no monitor watched them. Every call here
// expects the caller to hold the NIB segment's semaphore.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"

// Releases what the node holds for the ended processes of the pid (its process entries, the
// locks they held, the messages they queued) and deregisters every monitor handle that the node
// knows was handed out for them, in their entries and in its records (node/registrations.h): one
// command 2 each, through the command block, when served (the monitor serves it). Processes of
// the pid that still run are left alone: the pid may name a new process already. Returns 0;
// node_rc_no_process when the node knows no ended process of the pid; node_rc_damaged when the
// process list is.
int32_t node_clean_up_pid(node_segment* seg, int32_t pid, const node_process& monitor, bool served,
                          int32_t limit_ms);

// Cleans up for an entry whose process ended and that no monitor will clean up for: the SDL
// entries of its name are deleted, its locks and messages released and the entry removed. The
// monitor handle it holds, if any, is not deregistered. Journalled as SWEEP (for, name, rc).
void node_sweep_entry(node_segment* seg, qvx_process_entry* entry);

// Sweeps every entry whose process has ended. Returns how many, or -node_rc_damaged when the
// process list is damaged (then nothing is swept).
int node_sweep_ended(node_segment* seg);
