// What the files of watch/ share among themselves and nobody else calls: the one change of an
// ACB that registration and repair both make, the repair itself, and the watcher's side of the
// start handshake.
#pragma once

#include <cstdint>

#include "watch/acb_table.h"

// Takes position j (1 to count - 1) out of the ACB: the later positions move down by one in
// both arrays, in rising order, and the count goes down by 1. Signals and closes nothing.
// Table mutex held.
void remove_position(acb& block, uint32_t j);

// Repairs the watcher's private copy after a failed wait (repair.cpp). Watcher thread, table
// mutex not held.
void repair_acb(acb* copy, int32_t acb_index);

// The watcher's side of the start handshake: its ACB index is read and its ACB copied, so the
// add_process that started it may go on (registration.cpp). Called once by each new watcher.
void watcher_started();
