// The runtime services that the monitor calls, but the semaphores (semaphores.cpp, events.cpp),
// the queue (queue.cpp) and the SDL (sdl.cpp): attaching the monitor as the node's resource,
// locating its records, its pid, the pid a cleanup acts for, the cleanup itself, and stopping.
// QVX_INIT, QVX_STOP_RES and QVX_PURGE_RES run on the monitor's main thread; QVX_SETPID and
// QVX_CLEANUP on its watcher threads, several at once.
#include <atomic>
#include <cstring>

#include "node/entries.h"
#include "node/exchange.h"
#include "node/locks.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/queue.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

// The init record that this process attached with; the stop calls must name the same.
std::atomic<qvx_init_record*> attached_record{nullptr};

// The pid that this thread's next QVX_CLEANUP acts for; 0: the process's own.
thread_local int32_t cleanup_pid = 0;

bool is_monitor_name(const char* name) {
    return name != nullptr && strnlen(name, qvx_name_size) < qvx_name_size &&
           std::strcmp(name, node_monitor_resource) == 0;
}

// Locks the dead process left held. The NIB segment's semaphore is the caller's already (taking
// it recovered it); the queue semaphore and the node lock are recovered by a single try, which
// fails harmlessly when a live thread holds them.
void release_locks_of(node_segment* seg, int32_t pid) {
    bool recovered = false;
    if (seg->rd.queue_holder == pid && robust_take(&seg->rd.queue_semaphore, &seg->rd.queue_holder,
                                                   "QUEUE", 0, &recovered) == node_ok) {
        robust_give(&seg->rd.queue_semaphore, &seg->rd.queue_holder);
    }
    if (seg->header.lock.holder == pid &&
        robust_take(&seg->header.lock.mutex, &seg->header.lock.holder, "NODE", 0, &recovered) ==
            node_ok) {
        robust_give(&seg->header.lock.mutex, &seg->header.lock.holder);
    }
}

int32_t check_stop_call(node_segment* seg, qvx_init_record* init) {
    if (init == nullptr || init != attached_record.load() ||
        seg->header.monitor_pid != node_own_pid()) {
        return node_rc_not_attached;
    }
    return node_ok;
}

} // namespace

extern "C" {

int32_t QVX_INIT(qvx_init_record* init) {
    if (init == nullptr || init->name_block == nullptr) {
        return node_rc_bad_argument;
    }
    const char* name = init->name_block->resource_name;
    if (!is_monitor_name(name)) {
        return node_rc_no_resource;
    }
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    node_lock(seg);
    int32_t other = seg->header.monitor_pid;
    if (seg->header.monitor_state != monitor_none && other != node_own_pid() &&
        process_alive(other)) {
        node_unlock(seg);
        node_journal("INIT", {{"resource", name}, {"rc", node_rc_monitor_running}});
        return node_rc_monitor_running;
    }
    node_set_monitor(seg, monitor_attached, node_own_pid());
    node_unlock(seg);
    node_watch_attached(seg);
    attached_record.store(init);
    node_journal("INIT", {{"resource", name}, {"rc", 0}});
    return node_ok;
}

int32_t QVX_SRCH_RD(const char* resource_name, int32_t, qvx_rd_record** rd) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    if (rd == nullptr) {
        return node_rc_bad_argument;
    }
    if (!is_monitor_name(resource_name)) {
        return node_rc_no_resource;
    }
    *rd = reinterpret_cast<qvx_rd_record*>(&seg->rd);
    return node_ok;
}

int32_t QVX_LOCNIB_SEG(int32_t thirty_two, qvx_nib_segment** nib) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    if (thirty_two != 32 || nib == nullptr) {
        return node_rc_bad_argument;
    }
    *nib = reinterpret_cast<qvx_nib_segment*>(&seg->nib);
    return node_ok;
}

int32_t QVX_GETDSEG(qvx_node_data** node_data) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    if (node_data == nullptr) {
        return node_rc_bad_argument;
    }
    *node_data = &seg->data.fields;
    return node_ok;
}

int32_t QVX_STOP_RES(qvx_init_record* init) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    node_lock(seg);
    int32_t rc = check_stop_call(seg, init);
    if (rc == node_ok) {
        node_set_monitor(seg, monitor_stopping, node_own_pid());
    }
    node_unlock(seg);
    node_journal("STOP", {{"rc", rc}});
    return rc;
}

int32_t QVX_PURGE_RES(qvx_init_record* init) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    node_lock(seg);
    int32_t rc = check_stop_call(seg, init);
    if (rc == node_ok) {
        node_set_monitor(seg, monitor_none, 0);
        std::atomic_ref<uint32_t>(seg->rd.flags).fetch_and(~qvx_rd_started);
        attached_record.store(nullptr);
    }
    node_unlock(seg);
    node_journal("PURGE", {{"rc", rc}});
    return rc;
}

int32_t QVX_GETPID(int32_t* pid) {
    if (pid == nullptr) {
        return node_rc_bad_argument;
    }
    *pid = node_own_pid();
    return node_ok;
}

int32_t QVX_SETPID(int32_t pid) {
    cleanup_pid = pid;
    return node_ok;
}

// Releases what the node holds for the pid set with QVX_SETPID (this thread's; the process's
// own when none was set) — its process entry, locks it held, messages it queued — and then
// deregisters it: command 2 with the monitor handle from its entry, as a requester holding the
// NIB segment's semaphore for the whole exchange.
int32_t QVX_CLEANUP(void) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    int32_t pid = cleanup_pid != 0 ? cleanup_pid : node_own_pid();
    int32_t rc = QVX_REQ_SEM(&seg->nib.semaphore, qvx_no_limit);
    if (rc != node_ok) {
        node_watch_cleanup_failed(seg);
        node_journal("CLEANUP", {{"for", pid}, {"rc", rc}});
        return rc;
    }
    qvx_process_entry* entry = node_find_entry(seg, pid);
    if (entry == nullptr) {
        node_watch_cleaned(seg, pid, "", node_rc_no_process);
        QVX_REL_SEM(&seg->nib.semaphore);
        node_journal("CLEANUP", {{"for", pid}, {"rc", node_rc_no_process}});
        return node_rc_no_process;
    }
    uint32_t handle = entry->monitor_handle;
    char name[qvx_name_size];
    std::memcpy(name, entry->resource_name, sizeof name);
    name[qvx_name_size - 1] = '\0';
    node_remove_entry(seg, entry);
    release_locks_of(seg, pid);
    node_lock(seg);
    node_drop_messages_of(seg, pid);
    node_unlock(seg);

    int32_t monitor = 0;
    uint32_t state = node_monitor(seg, &monitor);
    // The monitor's own threads may deregister as soon as it has attached (the command block is
    // ready before adoption); anyone else only while it serves.
    bool served = monitor != 0 && (monitor == node_own_pid() || state == monitor_serving ||
                                   state == monitor_stopping);
    if (handle != qvx_no_monitor_handle && served) {
        auto argument = static_cast<int32_t>(handle);
        node_exchange(seg, qvx_command_deregister, &argument, nullptr, monitor);
    }
    node_watch_cleaned(seg, pid, name, node_ok);
    QVX_REL_SEM(&seg->nib.semaphore);
    node_journal("CLEANUP", {{"for", pid}, {"rc", 0}});
    return node_ok;
}

} // extern "C"
