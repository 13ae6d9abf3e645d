// The runtime services that the monitor calls, but the semaphores (semaphores.cpp, events.cpp),
// the queue (queue.cpp) and the SDL (sdl.cpp): attaching the monitor as the node's resource,
// locating its records, its pid, the pid a cleanup acts for, the cleanup itself, and stopping.
// QVX_INIT, QVX_STOP_RES and QVX_PURGE_RES run on the monitor's main thread; QVX_SETPID and
// QVX_CLEANUP on its watcher threads, several at once.
#include <atomic>
#include <cstring>

#include "node/cleanup.h"
#include "node/clock.h"
#include "node/client.h"
#include "node/entries.h"
#include "node/exchange.h"
#include "node/locks.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/registrations.h"
#include "node/sdl.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

// The init record that this process attached with; the stop calls must name the same.
std::atomic<qvx_init_record*> attached_record{nullptr};

// When a cleanup last swept the unwatched entries of ended processes (monotonic ms).
constexpr int64_t sweep_interval_ms = 100;
std::atomic<int64_t> last_sweep_ms{0};

// The pid that this thread's next QVX_CLEANUP acts for; 0: the process's own.
thread_local int32_t cleanup_pid = 0;

// How long a cleanup waits for the monitor's answers to its deregistrations. The monitor's own
// control thread answers within microseconds; the limit only bounds one that is stuck.
constexpr int32_t cleanup_patience_ms = client_patience_ms;

bool is_monitor_name(const char* name) {
    return name != nullptr && strnlen(name, qvx_name_size) < qvx_name_size &&
           std::strcmp(name, node_monitor_resource) == 0;
}

// Before the new monitor adopts: cleans up for every entry whose process ended while no monitor
// watched it, settles what an exchange with an earlier monitor left, and forgets the handles that
// earlier monitors handed out. The main thread runs it before any other thread of the monitor
// exists. node_rc_damaged refuses a damaged process list; a NIB segment's semaphore that stays
// held leaves the sweep to the next start.
int32_t sweep(node_segment* seg) {
    int32_t rc = QVX_REQ_SEM(&seg->nib.semaphore, client_patience_ms);
    if (rc != node_ok) {
        node_journal("SWEEP", {{"rc", rc}});
        return node_ok;
    }
    node_settle_exchange(seg, 0);
    node_forget_registrations(seg);
    int swept = node_sweep_ended(seg, false);
    QVX_REL_SEM(&seg->nib.semaphore);
    return swept < 0 ? -swept : node_ok;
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
    node_process other{seg->header.monitor_pid, seg->header.monitor_start};
    if (seg->header.monitor_state != monitor_none && other.pid != node_own_pid() &&
        process_alive(other)) {
        node_unlock(seg);
        node_journal("INIT", {{"resource", name}, {"rc", node_rc_monitor_running}});
        return node_rc_monitor_running;
    }
    // Attached from here on: clients wait for the adoption, and none adds an entry meanwhile.
    node_set_monitor(seg, monitor_attached, node_self());
    node_unlock(seg);
    int32_t rc = sweep(seg);
    if (rc != node_ok) {
        node_lock(seg);
        node_set_monitor(seg, monitor_none, {0, 0});
        node_unlock(seg);
        node_journal("INIT", {{"resource", name}, {"rc", rc}});
        return rc;
    }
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
        node_set_monitor(seg, monitor_stopping, node_self());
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
        node_set_monitor(seg, monitor_none, {0, 0});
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

// Releases what the node holds for the ended process of the pid set with QVX_SETPID (this
// thread's; the process's own when none was set) and deregisters every monitor handle the node
// knows was handed out for it (node/cleanup.h), as a requester holding the NIB segment's
// semaphore for the whole exchange; what no other requester looks at (SDL entries, the ended
// process's locks and messages) is released after the semaphore is given back. The journal's
// CLEANUP names the entry it cleaned up for.
int32_t QVX_CLEANUP(void) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    int32_t pid = cleanup_pid != 0 ? cleanup_pid : node_own_pid();
    char deleted_here[qvx_name_size];
    node_sdl_take_deleted(deleted_here);
    int32_t rc = QVX_REQ_SEM(&seg->nib.semaphore, qvx_no_limit);
    if (rc != node_ok) {
        node_watch_cleanup_failed(seg);
        node_journal("CLEANUP", {{"for", pid}, {"rc", rc}});
        return rc;
    }
    // A registration answered after its requester gave up is the pid's too.
    node_settle_exchange(seg, cleanup_patience_ms);
    node_process monitor{0, 0};
    uint32_t state = node_monitor(seg, &monitor.pid, &monitor.start);
    // The monitor's own threads may deregister as soon as it has attached (the command block is
    // ready before adoption); anyone else only while it serves.
    bool served = monitor.pid != 0 && (monitor.pid == node_own_pid() || state == monitor_serving ||
                                       state == monitor_stopping);
    node_cleanup_rest rest;
    rc = node_clean_up_pid(seg, pid, monitor, served, cleanup_patience_ms, &rest);
    node_watch_cleaned(seg, pid, rest.name, rc);
    QVX_REL_SEM(&seg->nib.semaphore);
    node_finish_clean_up(seg, rest, deleted_here);
    if (rc != node_ok) {
        // One that succeeded was journalled by node_clean_up_pid, once its deregistration was
        // through.
        node_journal("CLEANUP", {{"for", pid}, {"name", rest.name}, {"rc", rc}});
    }
    // Entries that no monitor handle watches and whose process ended (during the adoption's
    // look at them, or while the sweep after the adoption could not wait for the semaphore)
    // are cleaned up by a cleanup that finds the semaphore free, after this cleanup's own
    // record, so that they cost the ended process nothing; at most every sweep_interval_ms, so
    // that a mass death does not walk the list once for every process.
    int64_t now = node_now_ms();
    if (now - last_sweep_ms.load() >= sweep_interval_ms &&
        QVX_REQ_SEM(&seg->nib.semaphore, 0) == node_ok) {
        last_sweep_ms.store(now);
        node_sweep_ended(seg, true, true); // a watcher thread: the control thread answers
        QVX_REL_SEM(&seg->nib.semaphore);
    }
    return rc;
}

} // extern "C"
