// Processes as the node knows them. A pid alone does not name a process, since pids are reused:
// the node keeps every pid with the start time of its process (process entries, semaphore
// holders, message senders, exchange requesters, the monitor, the keeper), and a pid whose
// process has another start time now names another process: the one recorded has ended.
// Platform half (node/posix/process.cpp), but for node_process and the two inline helpers,
// which are the same everywhere. Any thread.
#pragma once

#include <cstdint>

// The calling process's pid.
int32_t node_own_pid();

// The calling process's start time, as process_start_time gives it.
uint64_t node_own_start();

// A key that names the calling process alone for as long as the system runs, wherever a handle
// is opened on its pid (Linux: the inode number of a pidfd on it, which pidfs gives each process
// once; 0 where pidfds have no inode of their own; Windows: 0, not needed). Kept from the first
// ask, as the start time is.
uint64_t node_own_key();

// The start time of the process that has the pid now, one that has ended but still holds its
// pid (a zombie) included, in the platform's own unit (Linux: clock ticks since boot, field 22
// of /proc/PID/stat, shifted left over a tie-breaker for processes that started within one
// tick; Windows: the creation time from GetProcessTimes). Two processes that have had the same
// pid have different start times, and one process has the same start time wherever it is read
// (Linux: but where no pidfd could be opened for the tie-breaker; process_state still takes
// such a one for its process). 0 when no process has the pid.
uint64_t process_start_time(int32_t pid);

enum process_condition {
    process_gone,    // it has ended, or the pid names another process now; start 0 names none
    process_running, // it runs
    process_stopped, // it is held still (Linux: stopped by a signal or a tracer, state T or t):
                     // alive, but it answers nothing until it goes on
};

// What has become of the process that pid and start name.
process_condition process_state(int32_t pid, uint64_t start);

// Ends the process that pid and start name at once (Linux: SIGKILL through a pidfd; Windows:
// TerminateProcess), and never another process that has the pid now. False when it has ended
// already or cannot be ended.
bool process_kill(int32_t pid, uint64_t start);

// A process as the node records it: its pid and its start time.
struct node_process {
    int32_t pid;
    uint64_t start;
};

inline node_process node_self() {
    return {node_own_pid(), node_own_start()};
}

// True while the recorded process runs or is stopped: it has not ended.
inline bool process_alive(const node_process& p) {
    return process_state(p.pid, p.start) != process_gone;
}

// The same answer as process_alive, through a handle on the process that the calling process
// keeps (Linux: a pidfd; Windows: a process handle): opened, and checked against the start time,
// when asked about another process than the last time; from then on one look at the handle,
// which names that process for its whole life (about a microsecond). For the process that every
// exchange asks about, the monitor: asking about two processes in turn opens a handle each time.
// key: p's own key (node_own_key in p), recorded with p, or 0: a handle whose process has that
// key is p, without a look at its start time (Linux: no read of /proc); any other handle is
// checked against the start time. The calling process itself is alive, with no handle kept.
bool process_alive_kept(const node_process& p, uint64_t key = 0);
