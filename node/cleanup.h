// Cleanups for processes that have ended: the one that the monitor asks for with QVX_CLEANUP,
// the sweep of entries whose processes ended while no monitor watched them, and the settling of
// an adoption's handles; each deregisters what the monitor handed out (node/exchange.h). What is
// released for one ended entry is node/sweep.h's. Every call here expects the caller to hold the
// NIB segment's semaphore.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"
#include "node/sweep.h"

// Deregisters every monitor handle that the node knows was handed out for an ended process of
// the pid, in its entry and in its records (node/registrations.h): one command 2 each, through
// the command block, when served (the monitor serves it), and removes its process entry; what
// else the node holds for it (the SDL entries of its name, the locks it held, the messages it
// queued) is left in *rest for node_finish_clean_up. One process per call, the first of the list
// (else of the records): each process that had the pid is cleaned up for once, by a call of its
// own. A process of the pid that still runs is left alone: the pid may name a new process
// already. Returns 0; node_rc_no_process when the node knows no ended process of the pid;
// node_rc_damaged when the process list is. rest->name gets the resource name of the entry
// cleaned up for, or "" when it had none. A cleanup that finds its process is journalled here
// (CLEANUP for, name, rc 0, seq) once its deregistration is through.
int32_t node_clean_up_pid(node_segment* seg, int32_t pid, const node_process& monitor, bool served,
                          int32_t limit_ms, node_cleanup_rest* rest);

// Sweeps every entry whose process has ended, or with unwatched_only those of them that nothing
// watches: those that hold no monitor handle, and with hand_back while a monitor serves, those
// whose handle it keeps in none of its ACBs (node_watch_unwatched), whose handle is then
// deregistered (command 2) so that the monitor closes it. Never hand_back on the monitor's
// control thread, which would wait for its own answer. Returns how many, or -node_rc_damaged when
// the process list is damaged (then nothing is swept). The caller holds the NIB segment's semaphore
// (a buffer of its own).
int node_sweep_ended(node_segment* seg, bool unwatched_only, bool hand_back = false);

// After an adoption, in the monitor's process, for an entry that the adoption gave a monitor
// handle: when the entry's process has ended and the handle watches a process that still runs,
// the adoption opened another process that took the pid after the sweep before the adoption.
// The entry is then cleaned up for at once (node_sweep_entry), since its own end will never
// signal the handle, and the handle becomes a record of the process that it does watch
// (node/registrations.h): its cleanup deregisters it, and it becomes that process's entry's
// handle if it attaches. Journalled as ADOPTED (for, handle). True when it did so.
bool node_settle_adopted(node_segment* seg, qvx_process_entry* entry, const node_process& monitor);

// node_settle_adopted for every listed entry that holds a monitor handle, in list order: at the
// end of an adoption, in the monitor's process, once the mirror has placed them.
void node_settle_adoption(node_segment* seg);
