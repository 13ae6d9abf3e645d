// Windows: a wait of no time on the process handle tells whether its process has ended.
#include "node/handle.h"

#include <windows.h>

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
