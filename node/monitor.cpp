// The monitor's state as the node keeps it in the segment's header, and the keeper's records of
// the monitor that it launched. Any thread of any process of the node; the node lock guards the
// fields, monitor_seq lets waiters sleep until they change.
#include "node/monitor.h"

#include <atomic>

#include "node/locks.h"
#include "node/records.h"
#include "node/sync.h"

namespace {

node_monitor_record fields_of(const node_header& h) {
    return {h.monitor_state,  h.monitor_pid,    h.monitor_start,  h.keeper_pid,  h.keeper_start,
            h.launched_pid,   h.launched_start, h.ended_pid,      h.ended_kind,  h.ended_value,
            h.restart_policy, h.restarts,       h.stop_asked,     h.starter_pid, h.starter_start,
            h.monitor_key,    h.keeper_end,     h.keeper_end_pid, h.lost_pid};
}

// The one writer of the monitor's fields: writes them, counts the change and wakes every waiter
// on monitor_seq, so that none sees a change only when its wait times out. Node lock held.
void publish(node_segment* seg, const node_monitor_record& r) {
    node_header& h = seg->header;
    h.monitor_state = r.state;
    h.monitor_pid = r.pid;
    h.monitor_start = r.start;
    h.keeper_pid = r.keeper_pid;
    h.keeper_start = r.keeper_start;
    h.launched_pid = r.launched_pid;
    h.launched_start = r.launched_start;
    h.ended_pid = r.ended_pid;
    h.ended_kind = r.ended_kind;
    h.ended_value = r.ended_value;
    h.restart_policy = r.restart_policy;
    h.restarts = r.restarts;
    h.stop_asked = r.stop_asked;
    h.starter_pid = r.starter_pid;
    h.starter_start = r.starter_start;
    h.monitor_key = r.key;
    h.keeper_end = r.keeper_end;
    h.keeper_end_pid = r.keeper_end_pid;
    h.lost_pid = r.lost_pid;
    std::atomic_ref<uint32_t>(h.monitor_seq).fetch_add(1);
    os_word_wake(&h.monitor_seq);
}

// The monitor's state, the attached monitor cleared first when it has ended. Node lock held.
// Every exchange looks here: the identity check goes through the handle on the monitor that
// this process keeps, opened by the monitor's key the first time (no read of its start time).
uint32_t current_state(node_segment* seg, node_monitor_record* r) {
    *r = fields_of(seg->header);
    if (r->state != monitor_none && !process_alive_kept({r->pid, r->start}, r->key)) {
        int32_t lost = r->pid;
        r->lost_pid = lost; // for its keeper: it ended attached, without its orderly stop
        r->state = monitor_none;
        r->pid = 0;
        r->start = 0;
        r->key = 0;
        publish(seg, *r);
        node_journal("LOST", {{"monitor", lost}});
    }
    return r->state;
}

} // namespace

uint32_t node_monitor(node_segment* seg, int32_t* pid, uint64_t* start) {
    node_lock(seg);
    node_monitor_record r;
    uint32_t state = current_state(seg, &r);
    node_unlock(seg);
    if (pid != nullptr) {
        *pid = r.pid;
    }
    if (start != nullptr) {
        *start = r.start;
    }
    return state;
}

node_monitor_record node_read_monitor(node_segment* seg) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    node_unlock(seg);
    return r;
}

void node_set_monitor(node_segment* seg, uint32_t state, const node_process& monitor) {
    node_monitor_record r = fields_of(seg->header);
    // Only the monitor knows its own key; another setter keeps the key of the same monitor.
    if (monitor.pid == node_own_pid() && monitor.start == node_own_start()) {
        r.key = node_own_key();
    } else if (monitor.pid != r.pid || monitor.start != r.start) {
        r.key = 0;
    }
    r.state = state;
    r.pid = monitor.pid;
    r.start = monitor.start;
    publish(seg, r);
}

node_start_claim node_claim_start(node_segment* seg, uint32_t policy, node_monitor_record* now) {
    node_lock(seg);
    node_monitor_record r;
    node_start_claim claim = start_claimed;
    // A keeper lives beside a starter's monitor too: the starter's claim is looked at first.
    if (current_state(seg, &r) != monitor_none) {
        claim = start_monitor_runs;
    } else if (r.starter_pid != 0 && r.starter_pid != node_own_pid() &&
               process_alive({r.starter_pid, r.starter_start})) {
        claim = start_other_starting;
    } else if (r.keeper_pid != 0 && r.restart_policy != restart_never && r.stop_asked == 0 &&
               process_alive({r.keeper_pid, r.keeper_start})) {
        // Without a restart policy the keeper of a monitor that ended is only on its way out.
        claim = start_keeper_runs;
    }
    *now = r;
    if (claim == start_claimed) {
        node_process self = node_self();
        r.starter_pid = self.pid;
        r.starter_start = self.start;
        r.launched_pid = 0;
        r.launched_start = 0;
        r.restart_policy = policy;
        r.stop_asked = 0;
        publish(seg, r);
    }
    node_unlock(seg);
    return claim;
}

void node_release_start(node_segment* seg) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    if (r.starter_pid == node_own_pid()) {
        r.starter_pid = 0;
        r.starter_start = 0;
        publish(seg, r);
    }
    node_unlock(seg);
}

void node_ask_stop(node_segment* seg) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    r.stop_asked = 1;
    publish(seg, r);
    node_unlock(seg);
}

void node_keeper_launched(node_segment* seg, const node_process& keeper,
                          const node_process& monitor) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    r.keeper_pid = keeper.pid;
    r.keeper_start = keeper.start;
    r.launched_pid = monitor.pid;
    r.launched_start = monitor.start;
    if (r.lost_pid != monitor.pid) {
        r.lost_pid = 0; // another monitor's, whose keeper never saw its end
    }
    publish(seg, r);
    node_unlock(seg);
    if (monitor.pid > 0) {
        node_journal("STARTED", {{"monitor", monitor.pid}, {"keeper", keeper.pid}});
    }
}

bool node_keeper_ended(node_segment* seg, int32_t monitor, int32_t kind, int32_t value) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    r.ended_pid = monitor;
    r.ended_kind = kind;
    r.ended_value = value;
    // Attached still, or found ended while attached by a reader before this keeper saw its end:
    // either way it ended without purging its resource.
    bool attached = (r.pid == monitor && r.start == r.launched_start) || r.lost_pid == monitor;
    r.lost_pid = 0;
    if (attached) {
        r.state = monitor_none; // it ended without purging its resource
        r.pid = 0;
        r.start = 0;
        r.key = 0;
    }
    publish(seg, r);
    node_unlock(seg);
    if (kind == end_signalled) {
        node_journal("ENDED", {{"monitor", monitor}, {"signal", value}});
    } else {
        node_journal("ENDED", {{"monitor", monitor}, {"status", value}});
    }
    return attached;
}

void node_keeper_restarting(node_segment* seg, int32_t monitor, int32_t attempt, int32_t delay_ms) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    r.restarts += 1;
    publish(seg, r);
    node_unlock(seg);
    node_journal("RESTART", {{"monitor", monitor}, {"attempt", attempt}, {"delay_ms", delay_ms}});
}

void node_keeper_leaving(node_segment* seg, uint32_t why) {
    node_process self = node_self();
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    r.keeper_end = why;
    r.keeper_end_pid = self.pid;
    if (r.keeper_pid == self.pid) {
        r.keeper_pid = 0;
        r.keeper_start = 0;
    }
    publish(seg, r);
    node_unlock(seg);
    node_journal("KEEPER", {{"keeper", self.pid}, {"end", node_keeper_end_name(why)}});
}

void node_keeper_check(node_segment* seg) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    int32_t lost = r.keeper_pid;
    bool gone = lost != 0 && !process_alive({r.keeper_pid, r.keeper_start});
    if (gone) {
        r.keeper_end = keeper_end_lost;
        r.keeper_end_pid = lost;
        r.keeper_pid = 0;
        r.keeper_start = 0;
        publish(seg, r);
    }
    node_unlock(seg);
    if (gone) {
        node_journal("KEEPER", {{"keeper", lost}, {"end", node_keeper_end_name(keeper_end_lost)}});
    }
}

const char* node_keeper_end_name(uint32_t why) {
    switch (why) {
    case keeper_end_none:
        return "none";
    case keeper_end_done:
        return "done";
    case keeper_end_stopped:
        return "stopped";
    case keeper_end_limit:
        return "restart-limit";
    case keeper_end_node_gone:
        return "node-gone";
    case keeper_end_cannot_run:
        return "cannot-run";
    case keeper_end_lost:
        return "lost";
    default:
        return "unknown";
    }
}

uint32_t node_monitor_seq(node_segment* seg) {
    return std::atomic_ref<uint32_t>(seg->header.monitor_seq).load();
}

bool node_wait_monitor(node_segment* seg, uint32_t seen, int32_t milliseconds) {
    return os_word_wait(&seg->header.monitor_seq, seen, milliseconds);
}

const char* node_monitor_state_name(uint32_t state) {
    switch (state) {
    case monitor_none:
        return "none";
    case monitor_attached:
        return "attached";
    case monitor_serving:
        return "serving";
    case monitor_stopping:
        return "stopping";
    default:
        return "unknown";
    }
}

const char* node_restart_policy_name(uint32_t policy) {
    switch (policy) {
    case restart_never:
        return "no";
    case restart_on_failure:
        return "on-failure";
    case restart_always:
        return "always";
    default:
        return "unknown";
    }
}
