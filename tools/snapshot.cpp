// What the views read of the node (tools/snapshot.h).
#include "tools/snapshot.h"

#include <algorithm>
#include <cstring>

#include "node/acb_picture.h"
#include "node/holds.h"
#include "node/rc.h"
#include "node/entries.h"
#include "node/listing.h"
#include "node/locks.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/segment.h"
#include "tools/times.h"

namespace {

bool listed(const snapshot& s, int32_t pid) {
    for (const entry_row& r : s.rows) {
        if (r.pid == pid) {
            return true;
        }
    }
    return false;
}

// The registrations of the mirror of the serving monitor's table whose pid has no listed entry:
// a raw cmd 1 registers a pid that no client made an entry for. The counts come from the
// segment, which clients write: each is cut to its array. NIB semaphore held.
void take_unlisted(node_segment* seg, snapshot* s) {
    s->unlisted.clear();
    if (!s->view.adopted || s->view.monitor_state != monitor_serving) {
        return;
    }
    const node_watching& w = seg->watching;
    for (const node_acb_mirror& acb : w.acbs) {
        uint32_t count = std::min<uint32_t>(acb.count, node_acb_places);
        for (uint32_t i = 0; i < count; ++i) {
            if (!listed(*s, acb.places[i].pid)) {
                s->unlisted.push_back({acb.places[i].pid, acb.places[i].handle, watch_watched});
            }
        }
    }
    uint32_t count = std::min<uint32_t>(w.unwatched_count, node_unwatched_places);
    for (uint32_t i = 0; i < count; ++i) {
        const node_unwatched_place& u = w.unwatched_places[i];
        if (!listed(*s, u.pid)) {
            s->unlisted.push_back({u.pid, u.handle, node_unwatched_state(u.reason)});
        }
    }
}

} // namespace

void take_snapshot(node_segment* seg, snapshot* s, int32_t limit_ms) {
    static qvx_process_entry* entries[node_entry_count];
    s->rows.clear();
    s->damage.clear();
    s->unlisted.clear();
    for (int& c : s->counts) {
        c = 0;
    }
    // A hold known to last far longer than its uses is said at once, not after limit_ms.
    node_hold_give_up_early();
    if (QVX_REQ_SEM(&seg->nib.semaphore, limit_ms) != node_ok) {
        s->read = false;
        s->holder = seg->nib.holder;
        s->hold = node_hold_read(seg);
        // What the node lock guards can still be read: the monitor and its keeper.
        s->view.monitor_state = node_monitor(seg, nullptr);
        s->view.monitor = node_read_monitor(seg);
        return;
    }
    node_watch_read(seg, &s->view);
    int32_t rc = node_ok;
    int n = node_list_entries(seg, entries, node_entry_count, &rc);
    if (rc != node_ok) {
        s->damage = std::string("the process list: ") + node_damage();
    } else if (s->view.damage[0] != '\0') {
        s->damage = std::string("the node's picture of the ACBs: ") + s->view.damage;
    }
    for (int i = 0; i < n; ++i) {
        entry_row r{entries[i]->pid, {}, entries[i]->monitor_handle, true, watch_unknown, 0};
        std::memcpy(r.name, entries[i]->resource_name, qvx_name_size - 1);
        r.state = node_entry_watch(seg, s->view, *entries[i], true);
        r.start = node_entry_process(seg, entries[i]).start;
        s->rows.push_back(r);
    }
    take_unlisted(seg, s);
    QVX_REL_SEM(&seg->nib.semaphore);
    s->read = true;
    for (entry_row& r : s->rows) {
        r.alive = process_alive({r.pid, r.start});
        if (!r.alive) {
            r.state = watch_ended;
        }
        s->counts[r.state]++;
    }
}

bool serves_and_watches(const snapshot& s) {
    return s.read && s.view.monitor_state == monitor_serving && s.view.adopted && !s.view.shut_down;
}

int unwatched_entries(const snapshot& s) {
    return s.counts[watch_table_full] + s.counts[watch_no_watcher] + s.counts[watch_not_opened] +
           s.counts[watch_shut_down] + s.counts[watch_unknown];
}

std::string json_time_or_null(int64_t us) {
    return us >= 0 ? json_string(utc_text(us)) : "null";
}
