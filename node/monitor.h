// The monitor as the node knows it: its state and pid, and what the keeper that `qvxnode start`
// leaves with it records of it. monitor.cpp is the one writer of these fields of the node header:
// every change counts up monitor_seq and wakes whoever waits on it. Any thread of any process of
// the node.
#pragma once

#include <cstdint>

#include "node/layout.h"

// The monitor's fields of the node header at one moment.
struct node_monitor_record {
    uint32_t state;       // node_monitor_state
    int32_t pid;          // the attached monitor, 0 when none
    int32_t keeper_pid;   // the keeper that `qvxnode start` left, 0 when none
    int32_t launched_pid; // the monitor that keeper runs: 0 not yet, -1 it could not start one
    int32_t ended_pid;    // the last monitor whose end a keeper recorded
    int32_t ended_kind;   // node_end_kind
    int32_t ended_value;  // its exit status or signal
};

// The monitor's state with its pid; a monitor found dead is cleared first (state none) and
// journalled as LOST. Takes the node lock.
uint32_t node_monitor(node_segment* seg, int32_t* pid);

// All of the monitor's fields. Takes the node lock.
node_monitor_record node_read_monitor(node_segment* seg);

// Sets the monitor's state and pid. Caller holds the node lock.
void node_set_monitor(node_segment* seg, uint32_t state, int32_t pid);

// The keeper's records, each under the node lock. Before `qvxnode start` forks the keeper: no
// monitor launched yet.
void node_keeper_starting(node_segment* seg);
// The keeper has forked the monitor (monitor -1: the fork failed); a started one is journalled.
void node_keeper_launched(node_segment* seg, int32_t keeper, int32_t monitor);
// The monitor ended (kind node_end_kind, value its status or signal): recorded and journalled;
// a monitor that is still attached (it ended without purging its resource) is cleared, and so is
// the keeper.
void node_keeper_ended(node_segment* seg, int32_t monitor, int32_t kind, int32_t value);

// The count of changes, to wait on with node_wait_monitor.
uint32_t node_monitor_seq(node_segment* seg);

// Sleeps until the count of changes differs from seen or milliseconds pass. False when the time
// ran out without a change.
bool node_wait_monitor(node_segment* seg, uint32_t seen, int32_t milliseconds);

// Names of the monitor states, for listings.
const char* node_monitor_state_name(uint32_t state);
