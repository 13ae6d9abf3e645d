// The monitor handles that the node knows were handed out outside the process entries: by a raw
// command 1 (client_command), or as the late answer to a registration whose requester gave up
// waiting for it. The process entries hold the others (client_attach, adoption). Each record
// names the process that the handle watches and the monitor that handed it out; a record of
// another monitor than the one attached now is void. Every call here expects the caller to hold
// the NIB segment's semaphore.
#pragma once

#include <cstdint>

#include "node/entries.h"
#include "node/layout.h"
#include "node/process.h"

// Keeps the handle as handed out by the monitor for the process. node_ok, or node_rc_full.
int32_t node_record_registration(node_segment* seg, const node_process& process, uint32_t handle,
                                 const node_process& monitor);

// The first record of the pid, handed out by the monitor, whose process passes the filter; null
// when there is none.
node_registration* node_find_registration(node_segment* seg, int32_t pid, entry_filter filter,
                                          const node_process& monitor);

// Forgets the handle wherever the node keeps it: its records, and the entries that hold it
// (which then hold none, -1).
void node_forget_handle(node_segment* seg, uint32_t handle);

// Forgets every record: the monitor that handed them out has gone.
void node_forget_registrations(node_segment* seg);
