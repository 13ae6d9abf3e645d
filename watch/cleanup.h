// The cleanup on behalf of an ended process and the look-up of its resource name in the NIB
// segment's process list. Called by the watcher threads, never with the table mutex held.
#pragma once

#include <cstdint>

#include "middleware/qvx.h"

// QVX_SETPID(pid), QVX_CLEANUP, QVX_SETPID(own pid); the result is QVX_CLEANUP's.
int32_t cleanup_on_behalf(int32_t pid);

// The resource name of the first process entry with this pid, or 17 zero bytes. Takes the NIB
// segment's semaphore for the walk, which visits each entry once; a walk cut before it found
// the pid (process_list.h) writes entry message_list_walk_cut, after the semaphore is given back.
void find_process_name(int32_t pid, char name[qvx_name_size]);
