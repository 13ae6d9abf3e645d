// The monitor's message queue: request messages in slots of the segment, queued by a sender
// (qvxnode start and stop), taken by the monitor (QVX_DELMSG), answered by sysack or by
// QVX_FREEMAIN, and given back by the sender once it has read the answer. The node lock guards
// the slots.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"

// Queues a request message from the calling process. Returns 0 with the slot, or
// node_rc_full when no slot is free.
int32_t node_send(node_segment* seg, int16_t request_code, const char* requester_name,
                  const char* second_name, node_message** out);

// Waits at most milliseconds for the message's answer; true once it is answered.
bool node_wait_answer(node_segment* seg, node_message* slot, int32_t milliseconds);

// The sender gives its slot back: answered, or still queued (a send it gives up on).
void node_drop(node_segment* seg, node_message* slot);

// The slot of a message address that QVX_DELMSG handed out and that is still taken, or null.
// Caller holds the node lock.
node_message* node_taken_message(node_segment* seg, const void* message);

// Answers a taken message: acknowledged by sysack with its return code, or released. Caller
// holds the node lock.
void node_answer(node_segment* seg, node_message* slot, bool acknowledged, int32_t return_code);

// Drops the queued and answered messages that the process sent (a cleanup for it). Caller holds
// the node lock.
int node_drop_messages_of(node_segment* seg, const node_process& process);

// Messages waiting on the queue.
int node_queued_count(node_segment* seg);
