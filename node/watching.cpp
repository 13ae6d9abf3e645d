// What the node knows of the monitor's watching: counters, the mirror of the monitor's ACB
// table, the shut-down mark, cleanup latencies and the last cleaned entries. Reported by the
// node's own files as they see the monitor (runtime.cpp, semaphores.cpp, exchange.cpp,
// colib.cpp, sdl.cpp; records.cpp counts the lines it lost), read by qvxnode. Any thread of any
// process of the node.
//
// Who guards what: the counters are counted up atomically by anyone. The mirror, the latencies
// and the cleaned entries are written only while the NIB segment's semaphore is held: by a
// requester around its exchange, by the monitor during its adoption, by QVX_CLEANUP. The
// exchange outcome belongs to the requester that holds the semaphore; the monitor writes it
// while it serves that requester's command, between the request post and the done post, which
// order the writes for both sides.
#include "node/watching.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "node/acb_picture.h"
#include "node/clock.h"
#include "node/entries.h"
#include "node/handle.h"
#include "node/process.h"

const int64_t node_latency_bounds_us[node_latency_buckets - 1] = {
    50,    100,   200,    500,    1000,   2000,    5000,   10000,
    20000, 50000, 100000, 200000, 500000, 1000000, 5000000};

namespace {

// The start of this thread's cleanup latency: its last QVX_DELSDL; 0 when none is open.
thread_local int64_t delsdl_us = 0;

template <typename T> T load_atomic(T& field) {
    return std::atomic_ref<T>(field).load();
}

template <typename T> void store_atomic(T& field, T value) {
    std::atomic_ref<T>(field).store(value);
}

void count_up(uint64_t& counter) {
    std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

node_watching& of(node_segment* seg) {
    return seg->watching;
}

// In the monitor's process: whether the process that a monitor handle watches has ended.
bool has_ended(uint32_t handle) {
    return node_handle_watch(handle) == handle_ended;
}

bool is_monitor(node_segment* seg) {
    int32_t own = node_own_pid();
    return std::atomic_ref<int32_t>(seg->header.monitor_pid).load() == own;
}

// The mirror is of the attached monitor, and its adoption has run.
bool current(node_watching& w) {
    uint32_t epoch = load_atomic(w.epoch);
    return load_atomic(w.adopted_epoch) == epoch && load_atomic(w.adopting) != epoch;
}

void record_latency(node_watching& w, int64_t latency_us) {
    int b = 0;
    while (b < node_latency_buckets - 1 && latency_us > node_latency_bounds_us[b]) {
        ++b;
    }
    w.latency_buckets[b]++;
    w.latency_count++;
    w.latency_sum_us += static_cast<uint64_t>(latency_us);
    w.last_latency_us = latency_us;
    w.latencies_us[w.latency_next % node_latency_window] =
        static_cast<uint32_t>(std::min<int64_t>(latency_us, UINT32_MAX));
    w.latency_next = (w.latency_next + 1) % node_latency_window;
}

} // namespace

void node_watch_attached(node_segment* seg) {
    node_watching& w = of(seg);
    store_atomic(w.attached_us, node_wall_us());
    std::atomic_ref<uint32_t>(w.epoch).fetch_add(1);
    count_up(w.monitor_starts);
}

void node_watch_nib_taken(node_segment* seg) {
    node_watching& w = of(seg);
    uint32_t epoch = load_atomic(w.epoch);
    // An adoption that a monitor left unfinished (it died holding the semaphore) is of an
    // older epoch: it does not keep the next monitor's from being seen.
    if (current(w) || load_atomic(w.adopting) == epoch || !is_monitor(seg)) {
        return;
    }
    node_monitor_record m = node_read_monitor(seg);
    if (m.state != monitor_attached || m.pid != node_own_pid()) {
        return;
    }
    // The monitor's first hold after QVX_INIT: its adoption. The mirror starts empty.
    node_picture_clear(w);
    store_atomic(w.adopting, epoch);
}

bool node_watch_nib_releasing(node_segment* seg) {
    node_watching& w = of(seg);
    uint32_t epoch = load_atomic(w.epoch);
    if (load_atomic(w.adopting) != epoch || !is_monitor(seg)) {
        return false;
    }
    // Adoption has given every listed entry a monitor handle or -1, in list order, and each
    // handle went where node_picture_place puts it: nothing leaves the table while adoption holds
    // the semaphore. A handle on a new process of the pid stays in the table too: it watches that
    // one.
    static qvx_process_entry* entries[node_entry_count];
    int n = node_list_entries(seg, entries, node_entry_count);
    for (int i = 0; i < n; ++i) {
        uint32_t handle = entries[i]->monitor_handle;
        int32_t pid = entries[i]->pid;
        if (handle == qvx_no_monitor_handle) {
            auto& mark = w.not_opened[entries[i] - seg->entries];
            mark.epoch = epoch;
            mark.pid = pid;
        } else if (handle != 0 && node_picture_place(w, pid, handle, 0) != 0) {
            count_up(w.unwatched);
        }
    }
    store_atomic(w.adopted_epoch, epoch);
    store_atomic(w.adopting, 0u);
    return true;
}

void node_watch_exchange_posting(node_segment* seg) {
    node_exchange_outcome& o = of(seg).outcome;
    store_atomic(o.logged, 0u);
    store_atomic(o.unwatched, 0u);
}

void node_watch_exchange_answered(node_segment* seg, int32_t code, int32_t argument, int32_t result,
                                  int32_t pid) {
    node_watching& w = of(seg);
    node_exchange_outcome& o = w.outcome;
    if (code == qvx_command_register) {
        if (result == static_cast<int32_t>(qvx_no_monitor_handle)) {
            count_up(w.refused);
            return;
        }
        count_up(w.registrations);
        uint32_t reason = load_atomic(o.unwatched);
        if (load_atomic(w.shut_down_epoch) == load_atomic(w.epoch)) {
            reason = unwatched_shut_down;
        }
        reason = node_picture_place(w, pid, static_cast<uint32_t>(result), reason);
        store_atomic(o.unwatched, reason);
        if (reason != 0) {
            count_up(w.unwatched);
        }
    } else if (code == qvx_command_deregister &&
               argument != static_cast<int32_t>(qvx_no_monitor_handle)) {
        node_picture_remove(w, static_cast<uint32_t>(argument));
        if (load_atomic(o.logged) == 0) {
            count_up(w.deregistrations);
        }
    } else if (code == qvx_command_shutdown) {
        store_atomic(w.shut_down_us, node_wall_us());
        store_atomic(w.shut_down_epoch, load_atomic(w.epoch));
    }
}

void node_watch_logged(node_segment* seg, int32_t first, int32_t message, int32_t reason,
                       int32_t count, const char* const inserts[]) {
    node_exchange_record& r = seg->nib.exchange;
    node_entry_meaning meaning = node_entry_meaning_of(message, count, inserts);
    if (load_atomic(r.stage) != exchange_posted || load_atomic(r.monitor_pid) != node_own_pid() ||
        !meaning.serving) {
        return;
    }
    node_exchange_outcome& o = of(seg).outcome;
    if (meaning.unwatched != 0) {
        store_atomic(o.unwatched, meaning.unwatched);
    }
    if (std::atomic_ref<uint32_t>(o.logged).fetch_add(1) != 0) {
        return; // the first entry is the one kept
    }
    o.first = first;
    o.message = message;
    o.reason = reason;
    o.insert_count = count;
    for (int i = 0; i < 3; ++i) {
        o.inserts[i][0] = '\0';
        if (i < count && inserts[i] != nullptr) {
            std::strncpy(o.inserts[i], inserts[i], node_outcome_insert_size - 1);
            o.inserts[i][node_outcome_insert_size - 1] = '\0';
        }
    }
}

void node_watch_delsdl() {
    delsdl_us = node_now_us();
}

void node_watch_cleaned(node_segment* seg, int32_t pid, const char* name, int32_t rc) {
    node_watching& w = of(seg);
    int64_t started = delsdl_us;
    delsdl_us = 0;
    if (rc != 0) {
        count_up(w.failed_cleanups);
        if (is_monitor(seg) && current(w)) {
            node_picture_cleanup_failed(w, pid, has_ended);
        }
        return;
    }
    count_up(w.cleanups);
    int64_t latency = started > 0 ? node_now_us() - started : -1;
    if (latency >= 0) {
        record_latency(w, latency);
    }
    node_cleaned_entry& e = w.cleaned[w.cleaned_next % node_cleaned_count];
    e.pid = pid;
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name, qvx_name_size - 1);
    e.rc = rc;
    e.time_us = node_wall_us();
    e.latency_us = latency;
    w.cleaned_next = (w.cleaned_next + 1) % node_cleaned_count;
}

void node_watch_cleanup_failed(node_segment* seg) {
    delsdl_us = 0;
    count_up(of(seg).failed_cleanups);
}

const char* node_watch_state_text(node_watch_state state) {
    switch (state) {
    case watch_waiting:
        return "waiting for adoption";
    case watch_watched:
        return "watched";
    case watch_table_full:
        return "not watched: table full";
    case watch_no_watcher:
        return "not watched: no watcher";
    case watch_not_opened:
        return "not watched: not opened";
    case watch_shut_down:
        return "shut down";
    case watch_stopping:
        return "monitor stopping";
    case watch_ended:
        return "ended";
    case watch_cleaned:
        return "ended and cleaned";
    case watch_unknown:
        break;
    }
    return "unknown handle";
}

const char* node_watch_state_key(node_watch_state state) {
    switch (state) {
    case watch_waiting:
        return "waiting";
    case watch_watched:
        return "watched";
    case watch_table_full:
        return "table-full";
    case watch_no_watcher:
        return "no-watcher";
    case watch_not_opened:
        return "not-opened";
    case watch_shut_down:
        return "shut-down";
    case watch_stopping:
        return "stopping";
    case watch_ended:
        return "ended";
    case watch_cleaned:
        return "cleaned";
    case watch_unknown:
        break;
    }
    return "unknown";
}

void node_watch_read(node_segment* seg, node_watch_view* view) {
    node_watching& w = of(seg);
    node_watch_view& v = *view;
    int32_t pid = 0;
    v.monitor_state = node_monitor(seg, &pid);
    v.monitor = node_read_monitor(seg);
    v.adopted = v.monitor_state != monitor_none && current(w);
    v.shut_down = v.adopted && load_atomic(w.shut_down_epoch) == load_atomic(w.epoch);
    v.attached_us = v.monitor_state != monitor_none ? load_atomic(w.attached_us) : -1;
    v.shut_down_us = v.shut_down ? load_atomic(w.shut_down_us) : -1;
    v.acbs_in_use = 0;
    v.watched = 0;
    v.unwatched = 0;
    v.damage[0] = '\0';
    for (int k = 0; k < node_acb_count; ++k) {
        bool used = v.adopted && w.acbs[k].in_use != 0;
        uint32_t count = load_atomic(w.acbs[k].count);
        if (used && count > node_acb_places && v.damage[0] == '\0') {
            std::snprintf(v.damage, sizeof v.damage, "ACB %d of the mirror counts %lu of %d places",
                          k, static_cast<unsigned long>(count), node_acb_places);
        }
        count = std::min<uint32_t>(count, node_acb_places);
        v.acb_counts[k] = used ? static_cast<int>(count) : -1;
        v.acbs_in_use += used ? 1 : 0;
        v.watched += used ? static_cast<int>(count) : 0;
    }
    if (v.adopted) {
        uint32_t count = load_atomic(w.unwatched_count);
        if (count > node_unwatched_places && v.damage[0] == '\0') {
            std::snprintf(v.damage, sizeof v.damage,
                          "the mirror counts %lu handles aside, of %d places",
                          static_cast<unsigned long>(count), node_unwatched_places);
        }
        v.unwatched = static_cast<int>(std::min<uint32_t>(count, node_unwatched_places));
    }
    if (v.shut_down) {
        v.unwatched += v.watched; // handed out, and nothing watches them any more
        v.watched = 0;
    }
    v.registrations = load_atomic(w.registrations);
    v.refused = load_atomic(w.refused);
    v.unwatched_total = load_atomic(w.unwatched);
    v.deregistrations = load_atomic(w.deregistrations);
    v.cleanups = load_atomic(w.cleanups);
    v.failed_cleanups = load_atomic(w.failed_cleanups);
    v.monitor_starts = load_atomic(w.monitor_starts);
    v.write_failures = load_atomic(w.write_failures);
    v.last_write_failure_us = load_atomic(w.last_write_failure_us);
    v.last_write_failure_file = load_atomic(w.last_write_failure_file);
    std::memcpy(v.latency_buckets, w.latency_buckets, sizeof v.latency_buckets);
    v.latency_count = w.latency_count;
    v.latency_sum_us = w.latency_sum_us;
    v.last_latency_us = w.latency_count != 0 ? w.last_latency_us : -1;
    v.p99_latency_us = -1;
    uint32_t window =
        static_cast<uint32_t>(std::min<uint64_t>(w.latency_count, node_latency_window));
    if (window != 0) {
        // The last `window` latencies end just before latency_next. Static: the caller holds
        // the NIB segment's semaphore, so one call at a time uses it.
        static uint32_t recent[node_latency_window];
        for (uint32_t i = 0; i < window; ++i) {
            recent[i] = w.latencies_us[(w.latency_next + node_latency_window - 1 - i) %
                                       node_latency_window];
        }
        uint32_t rank = (window * 99 + 99) / 100 - 1; // the smallest value >= 99 % of them
        std::nth_element(recent, recent + rank, recent + window);
        v.p99_latency_us = recent[rank];
    }
    v.cleaned_count = 0;
    for (int i = 1; i <= node_cleaned_count; ++i) {
        const node_cleaned_entry& e =
            w.cleaned[(w.cleaned_next + node_cleaned_count - i) % node_cleaned_count];
        if (e.pid == 0) {
            break;
        }
        v.cleaned[v.cleaned_count] = e;
        v.cleaned[v.cleaned_count++].name[qvx_name_size - 1] = '\0'; // any process wrote it
    }
}

node_watch_state node_entry_watch(node_segment* seg, const node_watch_view& view,
                                  const qvx_process_entry& entry, bool alive) {
    if (!alive) {
        return watch_ended;
    }
    if (view.monitor_state == monitor_none || !view.adopted) {
        return watch_waiting;
    }
    if (view.shut_down) {
        return watch_shut_down;
    }
    if (view.monitor_state == monitor_stopping) {
        return watch_stopping;
    }
    uint32_t handle = entry.monitor_handle;
    node_watching& w = of(seg);
    if (handle == qvx_no_monitor_handle) {
        ptrdiff_t at = &entry - seg->entries;
        bool refused = at >= 0 && at < node_entry_count && w.not_opened[at].pid == entry.pid &&
                       w.not_opened[at].epoch == load_atomic(w.epoch);
        return refused ? watch_not_opened : watch_waiting;
    }
    return node_picture_state(w, handle, entry.pid);
}

bool node_watch_unwatched(node_segment* seg, uint32_t handle) {
    node_watching& w = of(seg);
    if (handle == qvx_no_monitor_handle || !current(w)) {
        return false;
    }
    if (load_atomic(w.shut_down_epoch) == load_atomic(w.epoch)) {
        return true; // handed out, and nothing watches them any more
    }
    for (uint32_t i = 0; i < w.unwatched_count && i < node_unwatched_places; ++i) {
        if (w.unwatched_places[i].handle == handle) {
            return true;
        }
    }
    return false;
}

node_exchange_outcome node_watch_outcome(node_segment* seg) {
    node_exchange_outcome o = of(seg).outcome;
    o.logged = load_atomic(of(seg).outcome.logged);
    o.unwatched = load_atomic(of(seg).outcome.unwatched);
    for (char* insert : o.inserts) {
        insert[node_outcome_insert_size - 1] = '\0'; // any process wrote them
    }
    return o;
}
