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
#pragma once

#include <cstdint>

#include "node/layout.h"

// Creates the process entry of pid (normally the caller's own) with its resource name (1 to 16
// characters) and registers it with command 1, keeping the monitor handle in the entry. On 0,
// *handle is the monitor handle, or -1 (0xFFFFFFFF) when no monitor serves yet and the entry
// waits for adoption. Errors: node_rc_exists, node_rc_refused (the monitor could not open the
// process; no entry is left), node_rc_full, node_rc_timeout (the monitor stayed not serving),
// node_rc_no_node, node_rc_bad_argument.
int32_t client_attach(const char* name, int32_t pid, uint32_t* handle);

// Deregisters pid with command 2 and the monitor handle of its entry, and removes the entry.
// node_rc_no_process when it has none.
int32_t client_detach(int32_t pid);

// Creates the process entry of pid without registering it: the monitor adopts it at its next
// start.
int32_t client_enlist(const char* name, int32_t pid);

// One raw exchange on the command block with any code and argument; *argument is the argument
// afterwards, and *outcome (when given) what the monitor logged while it served it and whether
// a registration stands in no ACB. node_rc_no_monitor when no monitor serves.
int32_t client_command(int32_t code, int32_t* argument, node_exchange_outcome* outcome = nullptr);

// How long attaching and detaching wait for a monitor that is attached but not yet serving,
// or stopping.
constexpr int32_t client_patience_ms = 60000;
