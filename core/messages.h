// The message numbers of the error-log entries that the monitor writes, by meaning, and the
// inserts that say what failed: the node reads them back, so they are stated once, with the
// table's sizes, in middleware/qvxhlm01.h, the monitor's side of its contract with the node.
// Each entry is written through log_entry (core/error_log.h); a few entries put a middleware
// return code in the message number's place instead, and those have no name there.
#pragma once

#include "middleware/qvxhlm01.h"
