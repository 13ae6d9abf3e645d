// The node's picture of the monitor's ACB table (acb_picture.h). The caller holds the NIB
// segment's semaphore, which keeps writers of the picture one at a time.
#include "node/acb_picture.h"

#include <algorithm>
#include <cstring>

#include "middleware/qvxhlm01.h"

namespace {

// The picture's counts, read from the segment, as far as their arrays go: any process of the
// node can write them.
uint32_t places_of(const node_acb_mirror& acb) {
    return std::min<uint32_t>(acb.count, node_acb_places);
}

uint32_t unwatched_of(const node_watching& w) {
    return std::min<uint32_t>(w.unwatched_count, node_unwatched_places);
}

// Pictures a handle that stands in no ACB, with the reason; a full list loses it (the monitor
// would have refused it, so the picture has drifted). The monitor's own keep_unwatched
// (watch/registration.cpp) is what this mirrors: it keeps the handle itself, or refuses it.
void picture_unwatched(node_watching& w, int32_t pid, uint32_t handle, uint32_t reason) {
    if (w.unwatched_count < node_unwatched_places) {
        w.unwatched_places[w.unwatched_count++] = {pid, handle, reason};
    }
}

void remove_at(node_acb_mirror& acb, uint32_t i) {
    uint32_t n = places_of(acb);
    for (uint32_t j = i + 1; j < n; ++j) {
        acb.places[j - 1] = acb.places[j];
    }
    acb.count = n - 1;
}

void remove_unwatched_at(node_watching& w, uint32_t i) {
    uint32_t n = unwatched_of(w);
    for (uint32_t j = i + 1; j < n; ++j) {
        w.unwatched_places[j - 1] = w.unwatched_places[j];
    }
    w.unwatched_count = n - 1;
}

// The call that a message_failure entry names, or null.
const char* failed_call(int32_t message, int32_t count, const char* const inserts[]) {
    if (message != message_failure || count < 2) {
        return nullptr;
    }
    return inserts[1];
}

bool is(const char* text, const char* insert) {
    return text != nullptr && std::strcmp(text, insert) == 0;
}

} // namespace

node_entry_meaning node_entry_meaning_of(int32_t message, int32_t count,
                                         const char* const inserts[]) {
    // The entries of add_process that keep the handle out of every ACB, and the others that the
    // control thread writes while it serves: a failed open (command 1, adoption) or close
    // (command 2), an unknown code, a failed event semaphore of the command block.
    if (message == message_thread_not_started) {
        return {true, unwatched_no_watcher};
    }
    if (message == message_unknown_command || message == message_event_semaphore_failed) {
        return {true, 0};
    }
    const char* call = failed_call(message, count, inserts);
    if (is(call, insert_table_full)) {
        return {true, unwatched_table_full};
    }
    if (is(call, insert_create_event)) {
        return {true, unwatched_no_watcher};
    }
    if (is(call, insert_open_process) || is(call, insert_close_handle)) {
        return {true, 0};
    }
    return {false, 0};
}

void node_picture_clear(node_watching& w) {
    std::memset(w.acbs, 0, sizeof w.acbs);
    w.unwatched_count = 0;
    std::memset(w.unwatched_places, 0, sizeof w.unwatched_places);
}

uint32_t node_picture_place(node_watching& w, int32_t pid, uint32_t handle, uint32_t reason) {
    if (reason == 0) {
        int32_t k =
            acb_with_room([&](int32_t i) { return static_cast<int32_t>(places_of(w.acbs[i])); });
        if (k < acb_count) {
            node_acb_mirror& acb = w.acbs[k];
            acb.in_use = 1;
            acb.places[acb.count++] = {pid, handle};
            return 0;
        }
        reason = unwatched_table_full;
    }
    picture_unwatched(w, pid, handle, reason);
    return reason;
}

bool node_picture_remove(node_watching& w, uint32_t handle) {
    for (node_acb_mirror& acb : w.acbs) {
        for (uint32_t i = 0; i < places_of(acb); ++i) {
            if (acb.places[i].handle == handle) {
                remove_at(acb, i);
                return true;
            }
        }
    }
    for (uint32_t i = 0; i < unwatched_of(w); ++i) {
        if (w.unwatched_places[i].handle == handle) {
            remove_unwatched_at(w, i);
            return true;
        }
    }
    return false;
}

void node_picture_cleanup_failed(node_watching& w, int32_t pid, bool (*has_ended)(uint32_t)) {
    for (node_acb_mirror& acb : w.acbs) {
        for (uint32_t i = 0; i < places_of(acb); ++i) {
            if (acb.places[i].pid == pid && has_ended(acb.places[i].handle)) {
                remove_at(acb, i);
                return;
            }
        }
    }
}

node_watch_state node_picture_state(const node_watching& w, uint32_t handle, int32_t pid) {
    for (const node_acb_mirror& acb : w.acbs) {
        for (uint32_t i = 0; i < places_of(acb); ++i) {
            if (acb.places[i].handle == handle && acb.places[i].pid == pid) {
                return watch_watched;
            }
        }
    }
    for (uint32_t i = 0; i < unwatched_of(w); ++i) {
        if (w.unwatched_places[i].handle == handle) {
            return node_unwatched_state(w.unwatched_places[i].reason);
        }
    }
    return watch_unknown;
}

node_watch_state node_unwatched_state(uint32_t reason) {
    switch (reason) {
    case unwatched_table_full:
        return watch_table_full;
    case unwatched_shut_down:
        return watch_shut_down;
    case unwatched_no_watcher:
        return watch_no_watcher;
    default:
        return watch_unknown;
    }
}
