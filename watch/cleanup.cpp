// The cleanup on behalf of an ended process and the name look-up (cleanup.h). Runs on the
// watcher threads, never with the table mutex held.
#include "watch/cleanup.h"

#include <cstring>

#include "core/process_list.h"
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
    // Clients write the list: the walk visits each entry once and follows no misaligned link nor
    // one outside the segment.
    qvx_process_entry* first = nib_segment->first_process;
    list_extent extent = process_list_extent(first, nib_region);
    bool found = false;
    const qvx_process_entry* entry = first;
    for (uint32_t i = 0; i < extent.entries && entry != nullptr && !found; i++) {
        if (entry->pid == pid) {
            std::memcpy(name, entry->resource_name, qvx_name_size);
            found = true;
        }
        entry = next_process(entry, nib_region);
    }
    QVX_REL_SEM(nib_segment->semaphore);
    // A walk that found its entry before the damage was not cut.
    if (!found && extent.cut) {
        log_list_walk_cut(0, "find_process_name", extent.entries);
    }
}
