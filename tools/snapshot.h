// What status, ps, top and metrics read of the node: its view of the monitor and its entries,
// taken in one short hold of the NIB segment's semaphore (node/watching.h), with each entry's
// process found alive or not after it. Each view gathers one snapshot, then prints it as text
// or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node/holds.h"
#include "node/watching.h"

struct entry_row {
    int32_t pid;
    char name[qvx_name_size];
    uint32_t handle;
    bool alive;
    node_watch_state state;
    uint64_t start; // the start time the node recorded with the pid
};

// A registration that the monitor holds for a pid with no process entry (a raw cmd 1).
struct unlisted_row {
    int32_t pid;
    uint32_t handle;
    node_watch_state state; // watched, or the reason it is not
};

struct snapshot {
    bool read = false;     // false: the NIB segment's semaphore stayed held
    int32_t holder = 0;    // ... by this pid
    node_hold_view hold{}; // ... and how, when not read
    node_watch_view view;
    std::vector<entry_row> rows;
    std::vector<unlisted_row> unlisted;
    int counts[watch_unknown + 1] = {};
    std::string damage; // what the readers found damaged, one line; "": nothing
};

// Reads the node: the view and the entries in one hold of the NIB segment's semaphore, which
// waits at most limit_ms; the processes' liveness after it, so that the hold stays short. A
// damaged list gives its entries up to the damage, and the damage in words.
void take_snapshot(node_segment* seg, snapshot* s, int32_t limit_ms);

// A monitor serves the command block and watches: adopted, not shut down.
bool serves_and_watches(const snapshot& s);

// The entries that the monitor holds but does not watch, whatever the reason.
int unwatched_entries(const snapshot& s);

// A time in JSON: a string in UTC, or null for a negative one.
std::string json_time_or_null(int64_t us);
