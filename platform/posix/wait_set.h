// Linux: each thread's epoll set for its multi-object waits (kernel.cpp), private to
// platform/posix/. Runs on the waiting thread, over that thread's own set only.
//
// A watcher waits again and again on nearly the same 64 objects. A poll over 64 fds costs a
// second pass over all of them and 64 wait-queue removals after the wake-up, which lengthens
// the time from a process's end to the wait's return by about 15 %; an epoll set that stays
// registered from one wait to the next costs only the report of what is ready.
#pragma once

#include "platform/posix/handles.h"

// Waits up to timeout milliseconds (-1: without limit) until at least one of the objects is
// signalled, and sets ready[i] for each position whose object the kernel reported. Gives the
// number of positions set (0 when the time-out passed, or a report named no object of this
// wait), or -1 with errno when the set could not be made or changed. The caller holds a
// reference on every object; count is 2..64.
int wait_set_ready(DWORD count, kernel_object* const* objects, int timeout, bool* ready);
