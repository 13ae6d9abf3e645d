// A hold of the NIB segment's semaphore far longer than any of its uses (node/holds.h).
#include "node/holds.h"

#include <atomic>

#include "node/clock.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/sync.h"

namespace {

template <typename T> std::atomic_ref<T> at(T& field) {
    return std::atomic_ref<T>(field);
}

node_hold_watch& record_of(node_segment* seg) {
    return seg->nib.hold;
}

// The hold that is on now, as the lock and the holder words name it.
struct hold_now {
    int32_t owner;
    int32_t holder;
    uint64_t holder_start;
};

hold_now look_now(node_segment* seg) {
    return {os_lock_owner(&seg->nib.semaphore), at(seg->nib.holder).load(),
            at(seg->nib.holder_start).load()};
}

bool names(const node_hold_watch& r, const hold_now& h) {
    return r.owner == h.owner && r.holder == h.holder && r.holder_start == h.holder_start;
}

// The age of the recorded hold in milliseconds, 0 without a record.
int64_t age_ms(node_hold_watch& r) {
    int64_t seen = at(r.seen_us).load();
    int64_t now = node_now_us();
    return seen <= 0 || seen > now ? 0 : (now - seen) / 1000;
}

// The attached monitor holds the semaphore for its adoption.
bool adopting(node_segment* seg, const hold_now& h) {
    node_watching& w = seg->watching;
    uint32_t epoch = at(w.epoch).load();
    return h.holder != 0 && h.holder == at(seg->header.monitor_pid).load() &&
           h.holder_start == at(seg->header.monitor_start).load() && at(w.adopting).load() == epoch;
}

std::atomic<bool> give_up_early{false};

} // namespace

void node_hold_give_up_early() {
    give_up_early.store(true);
}

bool node_hold_gives_up_early() {
    return give_up_early.load();
}

bool node_hold_look(node_segment* seg) {
    node_hold_watch& r = record_of(seg);
    uint32_t idle = 0;
    if (!at(r.busy).compare_exchange_strong(idle, 1u)) {
        return false; // another waiter is looking
    }
    hold_now h = look_now(seg);
    bool too_long = false;
    // The slice that came before ended without the semaphore: it is held, even when neither
    // the lock nor the holder words name anyone (a lock word set by hand).
    if (at(r.seen_us).load() == 0 || !names(r, h)) {
        r.owner = h.owner;
        r.holder = h.holder;
        r.holder_start = h.holder_start;
        r.reported = 0;
        at(r.seen_wall_us).store(node_wall_us());
        at(r.seen_us).store(node_now_us());
    } else if (age_ms(r) >= node_hold_too_long_ms && !adopting(seg, h)) {
        too_long = true;
        if (r.reported == 0) {
            r.reported = 1;
            node_journal(
                "HELD",
                {{"sem", "NIB"}, {"holder", h.holder}, {"owner", h.owner}, {"for_ms", age_ms(r)}});
        }
    }
    at(r.busy).store(0u);
    return too_long;
}

bool node_hold_known_too_long(node_segment* seg) {
    node_hold_watch& r = record_of(seg);
    hold_now h = look_now(seg);
    return at(r.seen_us).load() != 0 && names(r, h) && age_ms(r) >= node_hold_too_long_ms &&
           !adopting(seg, h);
}

void node_hold_ended(node_segment* seg) {
    node_hold_watch& r = record_of(seg);
    if (at(r.seen_us).load() != 0) {
        at(r.seen_us).store(int64_t{0});
        r.reported = 0;
    }
}

node_hold_view node_hold_read(node_segment* seg) {
    node_hold_watch& r = record_of(seg);
    hold_now h = look_now(seg);
    node_hold_view v{};
    bool recorded = at(r.seen_us).load() != 0 && names(r, h);
    v.held = h.owner != 0 || h.holder != 0 || recorded;
    v.owner = h.owner;
    v.holder = h.holder;
    v.holder_start = h.holder_start;
    v.holder_alive = h.holder > 0 && process_alive({h.holder, h.holder_start});
    v.since_wall_us = recorded ? at(r.seen_wall_us).load() : -1;
    v.held_ms = recorded ? age_ms(r) : 0;
    v.too_long = recorded && v.held_ms >= node_hold_too_long_ms && !adopting(seg, h);
    v.reported = recorded && r.reported != 0;
    return v;
}

int32_t node_release_nib_hold(node_segment* seg) {
    node_hold_view v = node_hold_read(seg);
    if (!v.too_long) {
        return node_rc_timeout;
    }
    if (!names(record_of(seg), look_now(seg))) {
        return node_rc_timeout; // given back, or taken by another, since the look
    }
    if (!os_lock_force_free(&seg->nib.semaphore)) {
        return node_rc_failed;
    }
    at(seg->nib.holder).store(0);
    node_hold_ended(seg);
    node_journal("RELEASED",
                 {{"sem", "NIB"}, {"holder", v.holder}, {"owner", v.owner}, {"for_ms", v.held_ms}});
    return node_ok;
}
