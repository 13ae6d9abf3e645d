// The monitor as the node knows it: its state and its process, and what the keeper that
// `qvxnode start` leaves with it records of it (the monitor it runs, how the last one ended, how
// often it started one again). monitor.cpp is the one writer of these fields of the node header:
// every change counts up monitor_seq and wakes whoever waits on it. Any thread of any process of
// the node.
#pragma once

#include <cstdint>

#include "node/layout.h"
#include "node/process.h"

// The monitor's fields of the node header at one moment. Every process comes with its start
// time (node/process.h).
struct node_monitor_record {
    uint32_t state; // node_monitor_state
    int32_t pid;    // the attached monitor, 0 when none
    uint64_t start;
    int32_t keeper_pid; // the keeper that `qvxnode start` left, 0 when none
    uint64_t keeper_start;
    int32_t launched_pid; // the monitor that keeper runs: 0 not yet, -1 it could not start one
    uint64_t launched_start;
    int32_t ended_pid;       // the last monitor whose end a keeper recorded
    int32_t ended_kind;      // node_end_kind
    int32_t ended_value;     // its exit status or signal
    uint32_t restart_policy; // node_restart_policy of the keeper
    uint32_t restarts;       // monitors that the keepers of this node started again
    uint32_t stop_asked;     // 1: `qvxnode stop` asked for the monitor's end
    int32_t starter_pid;     // the `qvxnode start` that is starting a monitor, 0 when none
    uint64_t starter_start;
    uint64_t key;        // the monitor's own key, recorded by the monitor itself; 0 when not known
    uint32_t keeper_end; // node_keeper_end: why the last keeper that ended did
    int32_t keeper_end_pid; // that keeper
    int32_t lost_pid; // the attached monitor that a reader found ended (LOST) before its keeper
};

// The monitor's state with its pid (and start time); a monitor found ended (its pid gone, or
// naming another process now) is cleared first (state none) and journalled as LOST. Takes the
// node lock.
uint32_t node_monitor(node_segment* seg, int32_t* pid, uint64_t* start = nullptr);

// All of the monitor's fields. Takes the node lock.
node_monitor_record node_read_monitor(node_segment* seg);

// Sets the monitor's state and process. Caller holds the node lock.
void node_set_monitor(node_segment* seg, uint32_t state, const node_process& monitor);

// What a `qvxnode start` found when it asked to start a monitor.
enum node_start_claim {
    start_claimed,        // it is the node's one starter now: it may launch a monitor
    start_monitor_runs,   // a monitor is attached (now->pid)
    start_keeper_runs,    // no monitor, but a keeper that restarts one (now->keeper_pid)
    start_other_starting, // another `qvxnode start` is starting one (now->starter_pid)
};
// Claims the start for the calling process, with the keeper's restart policy: the node's
// launched monitor and its stop request are cleared. Takes the node lock; *now gets the fields
// as it found them.
node_start_claim node_claim_start(node_segment* seg, uint32_t policy, node_monitor_record* now);
// The calling process's start is over, done or failed.
void node_release_start(node_segment* seg);

// `qvxnode stop` asks for the monitor's end: its keeper starts none again.
void node_ask_stop(node_segment* seg);

// The keeper's records, each under the node lock. The keeper has forked the monitor (pid -1:
// the fork failed); a started one is journalled as STARTED.
void node_keeper_launched(node_segment* seg, const node_process& keeper,
                          const node_process& monitor);
// The monitor ended (kind node_end_kind, value its status or signal): recorded and journalled
// as ENDED; a monitor that is still attached (it ended without purging its resource) is cleared.
// True when it was still attached then: it did not end in order, whatever its exit status.
bool node_keeper_ended(node_segment* seg, int32_t monitor, int32_t kind, int32_t value);
// The keeper starts the monitor that ended again, the attempt-th time since one ran well, after
// delay_ms: counted and journalled as RESTART.
void node_keeper_restarting(node_segment* seg, int32_t monitor, int32_t attempt, int32_t delay_ms);
// The keeper leaves (why: node_keeper_end): recorded and journalled as KEEPER with why in words;
// the keeper's record is cleared when it names the caller (a new start may have recorded a
// keeper of its own).
void node_keeper_leaving(node_segment* seg, uint32_t why);
// A keeper that the node records but that has ended without leaving (killed) is recorded as
// lost and journalled so. Takes the node lock.
void node_keeper_check(node_segment* seg);
// Why a keeper ended, in words, for listings.
const char* node_keeper_end_name(uint32_t why);

// The count of changes, to wait on with node_wait_monitor.
uint32_t node_monitor_seq(node_segment* seg);

// Sleeps until the count of changes differs from seen or milliseconds pass. False when the time
// ran out without a change.
bool node_wait_monitor(node_segment* seg, uint32_t seen, int32_t milliseconds);

// Names of the monitor states and restart policies, for listings.
const char* node_monitor_state_name(uint32_t state);
const char* node_restart_policy_name(uint32_t policy);
