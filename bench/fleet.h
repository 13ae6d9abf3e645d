// The benchmark's client processes and the limit's echo process. Every client is a child of the
// benchmark (fork, with the node segment mapped as in the parent; or, joining, a new program by
// exec that maps it in its client_attach) in a process group of the
// benchmark's choosing; it adds an SDL entry of its resource name, registers with
// client_attach, and then waits for its order. The order to end makes it write CLOCK_MONOTONIC
// into its slot, a shared page that the benchmark maps, as its last instruction before _exit.
//
// The echo process is the registration's limit: a client posts a futex word, the echo process
// wakes, opens and closes a pidfd of the client, and posts back: one cross-process event round
// trip plus one pidfd_open, as the command 1 exchange does at the least.
//
// Main thread of the benchmark; the slots are read by any of its threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// One client's shared slot. The benchmark writes order; the client writes the rest.
struct client_slot {
    uint32_t order;          // futex word: order_* below
    uint32_t state;          // futex word: state_* below
    int32_t pid;             // the client's pid
    int32_t attach_rc;       // client_attach's result
    uint32_t handle;         // its monitor handle
    uint32_t limit_first;    // 1: the echo round trip before the attach, 0: after it
    int64_t attach_start_ns; // CLOCK_MONOTONIC just before client_attach
    int64_t attach_ns;       // the duration of client_attach as the client saw it
    int64_t echo_ns;         // the duration of the echo round trip, when ordered
    int64_t exit_ns;         // CLOCK_MONOTONIC just before _exit
    int64_t attach_faults;   // the page faults that client_attach took (minor and major)
    char name[16];
};

enum client_order : uint32_t {
    order_none = 0,
    order_register = 1, // a client started with attach_now false: attach (and echo) now
    order_end = 2,      // sleep a moment (so that every waiter waits), stamp, _exit(0)
};

enum client_state : uint32_t {
    state_started = 0,
    state_registered = 1, // attach_rc is set
};

// Maps the slots and starts the echo process. Before any client starts.
void fleet_begin();

// A process group leader of our own (a plain waiting child), for a set of clients that one
// signal ends: its pid, which is the group's id.
pid_t start_group();

// Starts a client in the group: its slot index. With attach_now it registers at once, else on
// order_register (and then also measures the echo round trip). with_echo: measure the echo too.
int start_client(pid_t group, bool attach_now);

// The same with a client that is a new program (this one's file, run by exec), which joins the
// node in its client_attach: its first node call maps the segment. Ordered like the others.
int start_joining_client(pid_t group, const char* program);
// At the start of main: a joining client's process (its first word joining_client_word) runs
// the client and never returns; any other returns at once.
constexpr const char* joining_client_word = "--joining-client";
void joining_client_main(int argc, char** argv);

client_slot& slot_of(int index);
void order(int index, uint32_t what);

// Waits (bounded) until the client's state is at least the given one; false on time-out.
bool wait_state(int index, uint32_t state, int timeout_ms);

// The slot is free again once its client has been reaped.
void release_slot(int index);

// Echo round trip from the benchmark's own process, for the components: with_pidfd false is a
// bare cross-process event round trip.
int64_t echo_from_here(bool with_pidfd);

// The most clients at once.
constexpr int fleet_capacity = 4096;
