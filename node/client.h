// The client side of the node: what a client program calls to be watched by the monitor, and
// to stop being watched. Single calls from any thread of a client process; each holds the NIB
// segment's semaphore for its whole work, so requesters keep each other out of the command
// block, and adoption (which takes the same semaphore) sees an entry either whole or not at all.
//
// The monitor's state decides what attaching does:
// - no monitor: only the process entry is created; the next monitor adopts it at its start;
// - attached, not yet serving (it is adopting, or its request semaphore is not reset yet):
//   the semaphore is released and the call waits until the monitor serves (a request posted
//   now would be discarded by the reset, or the process would be watched twice), then retries;
// - serving: the entry is created and registered (command 1) in the same hold;
// - stopping: the call waits until the monitor has gone, then creates the entry only.
//
// A process is known by its pid and its start time: an entry or a registration of an earlier
// process with the same pid names a process that has ended. A pid has at most one registration.
// No call waits longer than the patience (client_set_patience) for the semaphore or for the
// monitor, and each checks at least every second that the monitor has not ended; client_why()
// then tells what held it up.
#pragma once

#include <cstdint>

#include "node/layout.h"

// Creates the process entry of pid (normally the caller's own) with its resource name (1 to 16
// characters) and registers it with command 1, keeping the monitor handle in the entry. On 0,
// *handle is the monitor handle, or -1 (0xFFFFFFFF) when no monitor serves yet and the entry
// waits for adoption. A registration that the pid has already (a raw command 1) becomes the
// entry's. An entry of an ended process with the same pid that nobody will clean up for any more
// is swept first (journal: SWEEP). Errors: node_rc_exists, node_rc_refused (the monitor could
// not open the process; no entry is left), node_rc_full, node_rc_timeout (the semaphore stayed
// held, or the monitor stayed not serving or did not answer: no entry is left), node_rc_damaged,
// node_rc_not_running, node_rc_no_node, node_rc_bad_argument. A monitor that is stopped (state
// T) is given up on within a second (node_rc_timeout; client_why() says it is stopped).
//
// On 0, *unwatched (when given) tells whether the monitor handed the handle out but holds it in
// none of its ACBs (a full table, no watcher, its watching shut down): the process is
// registered, but nothing watches it and its end will not be cleaned up; client_why() then says
// so.
int32_t client_attach(const char* name, int32_t pid, uint32_t* handle, bool* unwatched = nullptr);

// Deregisters the running process pid with command 2 and every monitor handle that the node
// knows was handed out for it, the one that stands in its process entry now included, and
// removes the entry. node_rc_no_process when it has neither entry nor registration;
// node_rc_timeout when the monitor did not answer (the entry is gone all the same).
int32_t client_detach(int32_t pid);

// Creates the process entry of the running process pid without registering it: the monitor
// adopts it at its next start.
int32_t client_enlist(const char* name, int32_t pid);

// One raw exchange on the command block with any code and argument; *argument is the argument
// afterwards, and *outcome (when given) what the monitor logged while it served it and whether
// a registration stands in no ACB. node_rc_no_monitor when no monitor serves. A register (1) of
// a pid that has a registration already (in its entry, or by an earlier command 1) is refused
// with node_rc_registered; the handle it gets is kept as the pid's registration, and a
// deregister (2) forgets the handle wherever the node keeps it.
int32_t client_command(int32_t code, int32_t* argument, node_exchange_outcome* outcome = nullptr);

// How long attaching, detaching and commands wait at most, by default, for the NIB segment's
// semaphore and for a monitor that is attached but not yet serving, stopping, or slow to answer.
constexpr int32_t client_patience_ms = 60000;

// Sets the patience of this process's calls, in milliseconds (at least 1).
void client_set_patience(int32_t milliseconds);

// One line on what made the calling thread's last failed call fail: the return code's text, or
// more ("the monitor (pid 123) did not answer within 60 s: it is stopped (state T)").
const char* client_why();
