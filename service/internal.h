// What the files of service/ share among themselves and nobody else calls (tests and the fuzz
// targets aside): the control thread's adoption and its serving of one command, which its
// routine runs in that order and a harness may run one at a time. Control thread only.
#pragma once

#include "middleware/qvx.h"

// Gives every process entry of the NIB segment's list a monitor handle of its own, or -1, under
// the NIB segment's semaphore; a walk cut short (core/process_list.h) writes entry
// message_list_walk_cut once, after the semaphore is given back. Nothing happens when the
// semaphore cannot be taken.
void adopt_listed_processes();

// Serves one command of the block: waits on the request semaphore, serves the code (1
// register, 2 deregister, 3 shut down, anything else an entry), resets the request semaphore
// and posts the done semaphore. Ends the process when the wait or the reset fails.
void serve_command(qvx_command_block& block);
