// Processes as the node knows them: the caller's own pid, and whether the process of a pid still
// runs. Every pid that the node keeps (entries, semaphore holders, message senders, the monitor,
// the keeper) is judged here. Platform half only (node/posix/process.cpp). Any thread.
#pragma once

#include <cstdint>

// The calling process's pid.
int32_t node_own_pid();

// True while the process runs: it exists and is not a zombie.
bool process_alive(int32_t pid);
