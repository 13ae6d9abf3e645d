// The node's records of monitor handles handed out outside the process entries. Run by whichever
// thread holds the NIB segment's semaphore: a client's raw command, a cleanup (QVX_CLEANUP), the
// sweep before an adoption (QVX_INIT), or the taker that settles an exchange left unfinished.
#include "node/registrations.h"

#include "node/rc.h"

namespace {

bool same(const node_process& a, int32_t pid, uint64_t start) {
    return a.pid == pid && a.start == start;
}

// The records that may be in use: registrations_top is input like the rest of the segment.
uint32_t top_of(node_segment* seg) {
    uint32_t top = seg->registrations_top;
    return top <= static_cast<uint32_t>(node_registration_count) ? top : node_registration_count;
}

void forget(node_segment* seg, node_registration* r) {
    r->in_use = 0;
    uint32_t top = top_of(seg);
    while (top > 0 && seg->registrations[top - 1].in_use == 0) {
        --top;
    }
    seg->registrations_top = top;
}

} // namespace

int32_t node_record_registration(node_segment* seg, const node_process& process, uint32_t handle,
                                 const node_process& monitor) {
    for (uint32_t i = 0; i < static_cast<uint32_t>(node_registration_count); ++i) {
        node_registration& r = seg->registrations[i];
        if (r.in_use != 0) {
            continue;
        }
        r = {1, handle, process.pid, process.start, monitor.pid, monitor.start};
        if (i >= top_of(seg)) {
            seg->registrations_top = i + 1;
        }
        return node_ok;
    }
    return node_rc_full;
}

node_registration* node_find_registration(node_segment* seg, int32_t pid, entry_filter filter,
                                          const node_process& monitor) {
    uint32_t top = top_of(seg);
    for (uint32_t i = 0; i < top; ++i) {
        node_registration& r = seg->registrations[i];
        if (r.in_use == 0 || r.pid != pid || !same(monitor, r.monitor_pid, r.monitor_start)) {
            continue;
        }
        bool alive = filter == entry_any || process_alive({r.pid, r.start});
        if (filter == entry_any || (filter == entry_living) == alive) {
            return &r;
        }
    }
    return nullptr;
}

void node_forget_handle(node_segment* seg, uint32_t handle) {
    uint32_t top = top_of(seg);
    for (uint32_t i = 0; i < top; ++i) {
        node_registration& r = seg->registrations[i];
        if (r.in_use != 0 && r.handle == handle) {
            forget(seg, &r);
        }
    }
    node_drop_handle(seg, handle);
}

void node_forget_registrations(node_segment* seg) {
    for (node_registration& r : seg->registrations) {
        r.in_use = 0;
    }
    seg->registrations_top = 0;
}
