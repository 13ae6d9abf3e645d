// The watcher threads: one per ACB in use, waiting on a private copy of its ACB and cleaning
// up after each watched process that ends.
#pragma once

#include <cstdint>

#include "middleware/qvx.h"
#include "watch/acb_table.h"

// Thread routine; its argument is the address of the ACB index, valid until the start
// handshake is done.
void multi_wait_thread(void* acb_index_address);

// Repairs the private copy after a failed wait.
void repair_acb(acb* copy, int32_t acb_index);

// QVX_SETPID(pid), QVX_CLEANUP, QVX_SETPID(own pid); the result is QVX_CLEANUP's.
int32_t cleanup_on_behalf(int32_t pid);

// The resource name of the first process entry with this pid, or 17 zero bytes.
void find_process_name(int32_t pid, char name[qvx_name_size]);
