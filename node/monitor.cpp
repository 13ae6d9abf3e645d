// The monitor's state as the node keeps it in the segment's header, and the keeper's records of
// the monitor that it launched. Any thread of any process of the node; the node lock guards the
// fields, monitor_seq lets waiters sleep until they change.
#include "node/monitor.h"

#include <atomic>

#include "node/locks.h"
#include "node/process.h"
#include "node/records.h"
#include "node/sync.h"

namespace {

node_monitor_record fields_of(const node_header& h) {
    return {h.monitor_state, h.monitor_pid, h.keeper_pid, h.launched_pid,
            h.ended_pid,     h.ended_kind,  h.ended_value};
}

// The one writer of the monitor's fields: writes them, counts the change and wakes every waiter
// on monitor_seq, so that none sees a change only when its wait times out. Node lock held.
void publish(node_segment* seg, const node_monitor_record& r) {
    node_header& h = seg->header;
    h.monitor_state = r.state;
    h.monitor_pid = r.pid;
    h.keeper_pid = r.keeper_pid;
    h.launched_pid = r.launched_pid;
    h.ended_pid = r.ended_pid;
    h.ended_kind = r.ended_kind;
    h.ended_value = r.ended_value;
    std::atomic_ref<uint32_t>(h.monitor_seq).fetch_add(1);
    os_word_wake(&h.monitor_seq);
}

} // namespace

uint32_t node_monitor(node_segment* seg, int32_t* pid) {
    node_lock(seg);
    uint32_t state = seg->header.monitor_state;
    int32_t monitor = seg->header.monitor_pid;
    if (state != monitor_none && !process_alive(monitor)) {
        node_set_monitor(seg, monitor_none, 0);
        node_journal("LOST", {{"monitor", monitor}});
        state = monitor_none;
        monitor = 0;
    }
    node_unlock(seg);
    if (pid != nullptr) {
        *pid = monitor;
    }
    return state;
}

node_monitor_record node_read_monitor(node_segment* seg) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    node_unlock(seg);
    return r;
}

void node_set_monitor(node_segment* seg, uint32_t state, int32_t pid) {
    node_monitor_record r = fields_of(seg->header);
    r.state = state;
    r.pid = pid;
    publish(seg, r);
}

void node_keeper_starting(node_segment* seg) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    r.launched_pid = 0;
    publish(seg, r);
    node_unlock(seg);
}

void node_keeper_launched(node_segment* seg, int32_t keeper, int32_t monitor) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    r.keeper_pid = keeper;
    r.launched_pid = monitor;
    publish(seg, r);
    node_unlock(seg);
    if (monitor > 0) {
        node_journal("STARTED", {{"monitor", monitor}, {"keeper", keeper}});
    }
}

void node_keeper_ended(node_segment* seg, int32_t monitor, int32_t kind, int32_t value) {
    node_lock(seg);
    node_monitor_record r = fields_of(seg->header);
    r.ended_pid = monitor;
    r.ended_kind = kind;
    r.ended_value = value;
    if (r.pid == monitor) {
        r.state = monitor_none; // it ended without purging its resource
        r.pid = 0;
    }
    r.keeper_pid = 0;
    publish(seg, r);
    node_unlock(seg);
    if (kind == end_signalled) {
        node_journal("ENDED", {{"monitor", monitor}, {"signal", value}});
    } else {
        node_journal("ENDED", {{"monitor", monitor}, {"status", value}});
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
