// What a process handle of the calling process watches. The node asks this only in the
// monitor's own process, of a monitor handle that its adoption has just opened: a handle opened
// by pid watches whichever process had the pid at that moment, which need not be the process
// that the entry names. Platform half (node/posix/handle.cpp, node/win32/handle.cpp). Any
// thread.
#pragma once

#include <cstdint>

enum handle_watch {
    handle_ended,   // its process has ended: the handle is signalled
    handle_running, // its process has not ended
    handle_unknown, // no process handle of this process has that value
};

// A look that does not wait: the process handle's state now.
handle_watch node_handle_watch(uint32_t handle);
