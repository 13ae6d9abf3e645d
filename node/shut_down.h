// The monitor's answer to command 3, seen by the node whoever wrote the command: the main
// thread's own stop, a requester through the exchange, or a client that wrote the code into the
// command block and posted the request semaphore by hand. The node sees the monitor's control
// thread take each request (QVX_WAIT_EVENT_SEM on the request semaphore) and answer it
// (QVX_POST_EVENT_SEM on the done semaphore); the code it served is the one in the block between
// the two. Called from node/events.cpp in the monitor's process.
#pragma once

#include <cstdint>

#include "node/layout.h"

// The calling thread's wait on the semaphore word has just returned: on the command block's
// request semaphore in the attached monitor, the code of the command it is about to serve is
// kept for the answer.
void node_seen_request(node_segment* seg, const uint32_t* word);

// The calling thread is about to post the semaphore word: on the command block's done
// semaphore in the attached monitor after a command 3, the monitor's watching is marked shut
// down for its epoch (what status, ps, metrics and top read) and journalled once as SHUTDOWN.
void node_seen_answer(node_segment* seg, const uint32_t* word);

// Marks the attached monitor's watching shut down, once per monitor: holder is the NIB
// segment's holder at the answer (the requester when it followed the exchange, 0 when no one
// held it).
void node_mark_shut_down(node_segment* seg, int32_t holder);
