// The keeper's loop (tools/keeper.cpp): starts the monitor, watches it until its end, records
// the end, and restarts it as the policy (node_restart_policy) says, at most 5 times within
// 30 s. A stop by signal is the monitor's orderly stop. Ends the process: 0 after a stop or an
// end in order, 1 after a failure (so that a service manager counts it as one).
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/queue.h"

// first_slot: the start message that `qvxnode start` put on the queue for the first monitor,
// when the keeper is that qvxnode's own process (start --foreground); it then also releases the
// start's claim once the monitor serves. Null when the keeper puts its own.
[[noreturn]] void keeper_main(node_segment* seg, const char* monitor_path, uint32_t policy,
                              node_message* first_slot);
