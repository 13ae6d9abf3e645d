// The cleanup on behalf of an ended process and the name look-up (cleanup.h). Runs on the
// watcher threads, never with the table mutex held.
#include "watch/cleanup.h"

#include <cstring>

#include "core/state.h"

int32_t cleanup_on_behalf(int32_t pid) {
    QVX_SETPID(pid);
    int32_t result = QVX_CLEANUP();
    QVX_SETPID(own_pid);
    return result;
}

void find_process_name(int32_t pid, char name[qvx_name_size]) {
    std::memset(name, 0, qvx_name_size);
    // The process list is the middleware's: walked only while its semaphore is held.
    if (QVX_REQ_SEM(nib_segment->semaphore, qvx_no_limit) != 0) {
        return;
    }
    for (const qvx_process_entry* entry = nib_segment->first_process; entry != nullptr;
         entry = entry->next) {
        if (entry->pid == pid) {
            std::memcpy(name, entry->resource_name, qvx_name_size);
            break;
        }
    }
    QVX_REL_SEM(nib_segment->semaphore);
}
