// Linux: the monitor's process handles are those of our kernel-call layer (platform/posix/),
// in the same process as the node runtime; a wait of no time tells whether one is signalled.
#include "node/handle.h"

#include "platform/posix/kernel.h"

handle_watch node_handle_watch(uint32_t handle) {
    switch (WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), 0)) {
    case WAIT_OBJECT_0:
        return handle_ended;
    case WAIT_TIMEOUT:
        return handle_running;
    default:
        return handle_unknown;
    }
}
