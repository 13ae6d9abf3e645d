// Event semaphores: 32-bit words of the node data segment that stay posted until they are
// reset. The middleware's calls over them (QVX_CREATE/RESET/POST/WAIT_EVENT_SEM) check the
// address they are given; the node's own callers, which pass words of the segment that they
// know (the command block's), use these directly. Any thread of any process of the node.
#pragma once

#include <cstdint>

void node_event_reset(uint32_t* word);

// Posts the word and wakes every waiter.
void node_event_post(uint32_t* word);

// Waits until the word is posted, at most timeout milliseconds (-1: no limit). Any value but 0
// counts as posted, so that a word that a client garbled cannot hang the waiter. Returns 0 or
// node_rc_timeout.
int32_t node_event_wait(uint32_t* word, int32_t timeout);
