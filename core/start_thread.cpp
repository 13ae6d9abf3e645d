// start_thread: through the run-time library, so that the library's per-thread state is set up.
// Called by the main thread (the control thread) and by the control thread (each watcher, from
// add_process).
#include "core/start_thread.h"

#include "core/messages.h"
#include "platform/platform.h"

int32_t start_thread(void (*routine)(void*), uint16_t stack_size, void* argument) {
    // The thread's handle is not kept: the library closes it when the thread ends.
    uintptr_t thread = _beginthread(routine, stack_size, argument);
    return thread == static_cast<uintptr_t>(-1) ? message_thread_not_started : 0;
}
