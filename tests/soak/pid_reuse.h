// Forcing pid reuse: a child process with a pid chosen by the caller, so that tests can make a
// new process take the pid of one that has ended. Single-threaded callers only (it forks).
#pragma once

#include <sys/types.h>

#include <cstdint>

// Forks like fork(): returns 0 in the child, whose pid is wanted, and wanted in the parent.
// Children that get another pid exit at once and are reaped here. As root it writes wanted - 1
// to /proc/sys/kernel/ns_last_pid before each fork, so the next fork of this pid namespace gets
// wanted (another process may fork in between: then it tries again); elsewhere it forks until
// the pid counter comes round to wanted. Gives up after limit_ms milliseconds and returns -1
// with errno EBUSY (wanted is in use, or another process took it), EINVAL (no such pid on this
// system) or ETIMEDOUT.
pid_t fork_with_pid(pid_t wanted, int32_t limit_ms);

// How the last successful fork_with_pid got its pid: true through ns_last_pid. And how many
// forks all calls made, the misses included.
bool pid_reuse_fast();
int64_t pid_reuse_forks();
