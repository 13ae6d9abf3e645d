// The words for a hold of the NIB segment's semaphore that a view or stop found (node/holds.h).
#pragma once

#include <string>

#include "node/holds.h"

// "the NIB segment's semaphore is held by pid 123 (sleep 600) for 12 s: ...", naming the
// holder words' process when it lives, else the owner that the lock word names.
std::string nib_hold_text(const node_hold_view& hold);
