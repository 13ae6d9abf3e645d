// One death on one monotonic timeline: the points of its path from the client's last
// instruction to the end of its deregistration, and the steps between them that the benchmark
// reports. Some points can be seen from outside the monitor; the others, inside it, come from
// entry uprobes on the monitor's file (uprobes.h) in a pass of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

enum point : int {
    pt_exit,          // outside: the client's stamp just before _exit
    pt_poll_wake,     // outside: the benchmark's poll on the client's pidfd returned
    pt_watcher_wake,  // inside: the watcher's QVX_REQ_SEM for the name look-up, entered
    pt_lookup_done,   // inside: its QVX_REL_SEM
    pt_delsdl_enter,  // inside: QVX_DELSDL entered
    pt_delsdl_line,   // outside: the DELSDL journal line's time (after the SDL deletion)
    pt_delsdl_exit,   // inside: QVX_DELSDL returning (after its journal line)
    pt_cleanup_enter, // inside: QVX_CLEANUP entered
    pt_nib_taken,     // QVX_CLEANUP holds the NIB segment's semaphore and has looked at the monitor
    pt_exchange_posted, // inside: command 2 posted on the request semaphore
    pt_control_woke,    // inside: the control thread's wait on the request semaphore returned
    pt_done_posted,     // inside: the control thread posted the done semaphore
    pt_requester_woke,  // inside: the watcher's wait on the done semaphore returned
    pt_cleanup_line,    // outside: the CLEANUP journal line's time (after the NIB release)
    point_count
};

const char* point_name(point p);
bool point_outside(point p);

struct death_timeline {
    pid_t pid = 0;
    int64_t t[point_count]; // ns of CLOCK_MONOTONIC; -1: not seen
    death_timeline() {
        for (int64_t& v : t) {
            v = -1;
        }
    }
};

struct step {
    const char* name;
    point from;
    point to;
};

// The steps reported for a death, composite ones that can be seen from outside included.
const std::vector<step>& death_steps();

// The points inside the monitor, from entry uprobes on its file: the functions to probe, in the
// order that probe_fill reads the hits by.
struct probe_site;
struct probe_hit;
std::vector<probe_site> death_probe_sites(const char* monitor_file);

// Fills the points inside the monitor from the uprobe hits of the monitor's process between
// the client's exit and the CLEANUP line: the watcher thread is the one that called QVX_SETPID;
// each point is the first matching call after the one before. False when the hits show no
// QVX_SETPID in that time.
bool probe_fill(death_timeline* d, pid_t monitor, const std::vector<probe_hit>& hits);

// One registration, client_attach as its client sees it, on one monotonic timeline. Only its
// ends can be seen from outside; the points between come from uprobes on the client's file
// (the benchmark's own: its clients are forks of it) and on the monitor's.
enum reg_point : int {
    rp_start,         // outside: the client's stamp before client_attach
    rp_take,          // client: QVX_REQ_SEM entered, its own start time known
    rp_settle,        // client: node_settle_exchange, the NIB segment's semaphore taken
    rp_monitor_check, // client: node_monitor
    rp_make_room,     // client: node_walk_pid, the monitor looked at
    rp_add_entry,     // client: node_add_entry
    rp_exchange,      // client: node_exchange
    rp_posted,        // client: node_event_post, the request
    rp_open_process,  // monitor's control thread: OpenProcess, after its wake
    rp_add_process,   // monitor's control thread: add_process, after OpenProcess
    rp_done_posted,   // monitor: QVX_POST_EVENT_SEM, the answer
    rp_released,      // client: QVX_REL_SEM after the answer
    rp_end,           // outside: the client's stamp after client_attach
    reg_point_count
};

struct registration_timeline {
    int64_t t[reg_point_count];
    registration_timeline() {
        for (int64_t& v : t) {
            v = -1;
        }
    }
};

struct reg_step {
    const char* name;
    reg_point from;
    reg_point to;
};
const std::vector<reg_step>& registration_steps();

std::vector<probe_site> registration_probe_sites(const char* client_file, const char* monitor_file);
void registration_probe_fill(registration_timeline* r, pid_t client, pid_t monitor,
                             const std::vector<probe_hit>& hits);
