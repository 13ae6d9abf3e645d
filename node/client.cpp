// The client side: attaching to and detaching from the monitor through the node, and raw
// exchanges on the command block. Runs on the calling thread of a client process.
#include "node/client.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "node/cleanup.h"
#include "node/clock.h"
#include "node/entries.h"
#include "node/exchange.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/registrations.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

constexpr int32_t poll_ms = 100;

std::atomic<int32_t> patience{client_patience_ms};

thread_local char why[320];

bool valid_name(const char* name) {
    return name != nullptr && name[0] != '\0' && strnlen(name, qvx_name_size) < qvx_name_size;
}

int64_t patience_deadline() {
    return node_now_ms() + patience.load();
}

// The monitor as a call sees it, for its decisions and for its report.
struct monitor_view {
    uint32_t state;
    node_process process;
};

monitor_view look_at_monitor(node_segment* seg) {
    monitor_view m{};
    m.state = node_monitor(seg, &m.process.pid, &m.process.start);
    return m;
}

// The call fails with rc; why says what held it up.
int32_t fail(node_segment* seg, int32_t rc) {
    std::snprintf(why, sizeof why, "%s", node_rc_text(rc));
    if (rc == node_rc_damaged) {
        std::snprintf(why, sizeof why, "%s: %s", node_rc_text(rc), node_damage());
    } else if (rc == node_rc_timeout && seg != nullptr) {
        monitor_view m = look_at_monitor(seg);
        int32_t holder = seg->nib.holder;
        int seconds = static_cast<int>(patience.load() / 1000);
        if (m.process.pid != 0 &&
            process_state(m.process.pid, m.process.start) == process_stopped) {
            std::snprintf(why, sizeof why,
                          "the monitor (pid %d) did not answer: it is stopped (state T), and "
                          "answers nothing until it is continued (kill -CONT %d)",
                          static_cast<int>(m.process.pid), static_cast<int>(m.process.pid));
        } else if (holder != 0 && holder != node_own_pid()) {
            std::snprintf(why, sizeof why,
                          "the NIB segment's semaphore stayed held by pid %d for %d s",
                          static_cast<int>(holder), seconds);
        } else if (m.process.pid != 0) {
            std::snprintf(why, sizeof why, "the monitor (pid %d, %s) did not answer within %d s",
                          static_cast<int>(m.process.pid), node_monitor_state_name(m.state),
                          seconds);
        }
    }
    return rc;
}

void give_nib(node_segment* seg) {
    QVX_REL_SEM(&seg->nib.semaphore);
}

// Takes the NIB segment's semaphore before the deadline, looking between tries at whoever holds
// it: a monitor that holds it and is stopped (state T) gives it back only once it is continued,
// and the caller says so (node_rc_timeout) instead of waiting out its patience.
int32_t take_nib_semaphore(node_segment* seg, int64_t deadline) {
    int64_t stopped_since = -1;
    for (;;) {
        int32_t left = node_ms_left(deadline);
        int32_t slice = left > poll_ms ? poll_ms : left;
        int32_t rc = QVX_REQ_SEM(&seg->nib.semaphore, slice);
        if (rc != node_rc_timeout || node_ms_left(deadline) == 0) {
            return rc;
        }
        monitor_view m = look_at_monitor(seg);
        bool holds =
            m.process.pid != 0 && std::atomic_ref<int32_t>(seg->nib.holder).load() == m.process.pid;
        if (!holds) {
            stopped_since = -1;
        } else if (node_monitor_held_still(m.process, &stopped_since, node_stopped_patience_ms)) {
            return node_rc_timeout;
        }
    }
}

// Takes the NIB segment's semaphore before the deadline, settles what an earlier requester left
// and checks the process list, unless the caller's own walk over it does (make_room). On
// anything but node_ok the semaphore is not held.
int32_t take_nib(node_segment* seg, int64_t deadline, bool check_list = true) {
    int32_t rc = take_nib_semaphore(seg, deadline);
    if (rc != node_ok) {
        return rc;
    }
    if (node_settle_exchange(seg, node_ms_left(deadline)) != node_ok) {
        give_nib(seg);
        return node_rc_timeout;
    }
    rc = check_list ? node_check_entries(seg) : node_ok;
    if (rc != node_ok) {
        give_nib(seg);
    }
    return rc;
}

// A registration that stands in none of the monitor's ACBs: the caller learns it through
// unwatched and client_why().
void say_unwatched(int32_t pid, uint32_t handle, bool* unwatched) {
    std::snprintf(why, sizeof why,
                  "pid %d is registered (monitor handle %d) but not watched: the monitor holds it "
                  "in none of its ACBs (its table is full, it has no watcher for it, or its "
                  "watching was shut down); its end will not be cleaned up",
                  static_cast<int>(pid), static_cast<int>(handle));
    if (unwatched != nullptr) {
        *unwatched = true;
    }
}

// The running process of the pid, or start 0 when no process runs with it.
node_process running(int32_t pid) {
    if (pid == node_own_pid()) {
        return node_self(); // the usual case, and its start time is kept
    }
    node_process p{pid, process_start_time(pid)};
    if (process_state(p.pid, p.start) == process_gone) {
        p.start = 0;
    }
    return p;
}

// What make_room does with one entry of the pid: true when it is the running process's own.
bool room_from(node_segment* seg, qvx_process_entry* entry, const node_process& process,
               bool served, bool* swept) {
    node_process recorded = node_entry_process(seg, entry);
    if (recorded.start == process.start) {
        return true;
    }
    if (!process_alive(recorded) && (!served || entry->monitor_handle == qvx_no_monitor_handle)) {
        node_sweep_entry(seg, entry);
        *swept = true;
    }
    return false;
}

// Clears the way for a new entry of the running process, in one walk over the list that also
// checks its links and finds its end (*tail, for node_add_entry; null when the list changed).
// node_rc_exists when it has an entry; node_rc_damaged. Entries of ended processes with its pid
// are swept unless the serving monitor holds a handle on them: its cleanup for them is on its
// way, and until then they stand before the new entry in the list, where the monitor's name
// look-up by pid finds them first.
int32_t make_room(node_segment* seg, const node_process& process, bool served,
                  qvx_process_entry*** tail) {
    *tail = nullptr;
    node_pid_walk w;
    int32_t rc = node_walk_pid(seg, process.pid, &w);
    if (rc != node_ok) {
        return rc;
    }
    bool swept = false;
    if (w.count <= node_pid_walk_max) {
        for (int i = 0; i < w.count; ++i) {
            if (room_from(seg, w.of_pid[i], process, served, &swept)) {
                return node_rc_exists;
            }
        }
        *tail = swept ? nullptr : w.tail;
        return node_ok;
    }
    // More entries of the pid than one walk keeps: every entry in turn.
    qvx_process_entry* list[node_entry_count];
    int n = node_list_entries(seg, list, node_entry_count);
    for (int i = 0; i < n; ++i) {
        if (list[i]->pid == process.pid && room_from(seg, list[i], process, served, &swept)) {
            return node_rc_exists;
        }
    }
    return node_ok;
}

// Deregisters a handle of the process: 0, or the exchange's failure.
int32_t deregister(node_segment* seg, uint32_t handle, qvx_process_entry* entry,
                   const node_process& monitor, int64_t deadline) {
    auto argument = static_cast<int32_t>(handle);
    int32_t rc = node_exchange(seg, qvx_command_deregister, &argument, entry, monitor,
                               node_ms_left(deadline));
    if (rc == node_ok) {
        node_forget_handle(seg, handle);
    }
    return rc;
}

} // namespace

int32_t client_attach(const char* name, int32_t pid, uint32_t* handle, bool* unwatched) {
    if (unwatched != nullptr) {
        *unwatched = false;
    }
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        return fail(nullptr, node_rc_no_node);
    }
    if (!valid_name(name) || pid <= 0 || handle == nullptr) {
        return fail(nullptr, node_rc_bad_argument);
    }
    node_process process = running(pid);
    if (process.start == 0) {
        return fail(nullptr, node_rc_not_running);
    }
    int64_t deadline = patience_deadline();
    for (;;) {
        int32_t rc = take_nib(seg, deadline, false);
        if (rc != node_ok) {
            return fail(seg, rc);
        }
        uint32_t seen = node_monitor_seq(seg);
        monitor_view m = look_at_monitor(seg);
        bool serving = m.state == monitor_serving;
        qvx_process_entry** tail = nullptr;
        rc = make_room(seg, process, serving, &tail);
        if (rc != node_ok) {
            give_nib(seg);
            return fail(seg, rc);
        }
        if (m.state == monitor_none || serving) {
            qvx_process_entry* entry = nullptr;
            rc = node_add_entry(seg, name, process, &entry, tail);
            if (rc != node_ok) {
                give_nib(seg);
                return fail(seg, rc);
            }
            auto argument = static_cast<int32_t>(qvx_no_monitor_handle);
            node_registration* known =
                serving ? node_find_registration(seg, pid, entry_living, m.process) : nullptr;
            if (known != nullptr) {
                // Registered already (a raw command 1): the registration becomes the entry's.
                entry->monitor_handle = known->handle;
                argument = static_cast<int32_t>(known->handle);
                known->in_use = 0;
            } else if (serving) {
                argument = pid;
                rc = node_exchange(seg, qvx_command_register, &argument, entry, m.process,
                                   node_ms_left(deadline));
                if (rc == node_rc_no_monitor) {
                    // A monitor that ends before it answers leaves the entry to the next one.
                    argument = static_cast<int32_t>(qvx_no_monitor_handle);
                } else if (rc != node_ok ||
                           argument == static_cast<int32_t>(qvx_no_monitor_handle)) {
                    // Not answered in time, or refused: no entry stays. A late answer becomes
                    // the pid's registration when the exchange is settled.
                    node_remove_entry(seg, entry);
                    give_nib(seg);
                    return fail(seg, rc != node_ok ? rc : node_rc_refused);
                }
            }
            *handle = static_cast<uint32_t>(argument);
            if (serving && *handle != qvx_no_monitor_handle && node_watch_unwatched(seg, *handle)) {
                say_unwatched(pid, *handle, unwatched);
            }
            give_nib(seg);
            return node_ok;
        }
        give_nib(seg);
        if (node_now_ms() >= deadline) {
            return fail(seg, node_rc_timeout);
        }
        node_wait_monitor(seg, seen, poll_ms);
    }
}

int32_t client_detach(int32_t pid) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        return fail(nullptr, node_rc_no_node);
    }
    int64_t deadline = patience_deadline();
    for (;;) {
        int32_t rc = take_nib(seg, deadline);
        if (rc != node_ok) {
            return fail(seg, rc);
        }
        uint32_t seen = node_monitor_seq(seg);
        monitor_view m = look_at_monitor(seg);
        qvx_process_entry* entry = nullptr;
        rc = node_find_entry(seg, pid, entry_living, &entry);
        node_registration* known = node_find_registration(seg, pid, entry_living, m.process);
        if (rc != node_ok || (entry == nullptr && known == nullptr)) {
            give_nib(seg);
            return fail(seg, rc != node_ok ? rc : node_rc_no_process);
        }
        if (m.state != monitor_attached || node_now_ms() >= deadline) {
            bool served = m.state == monitor_serving || m.state == monitor_stopping;
            int32_t result = node_ok;
            // The handle that stands in the entry now: adoption after a restart wrote a new one.
            if (entry != nullptr) {
                uint32_t handle = entry->monitor_handle;
                if (handle == qvx_no_monitor_handle || !served) {
                    node_remove_entry(seg, entry);
                } else {
                    rc = deregister(seg, handle, entry, m.process, deadline);
                    if (rc != node_ok) {
                        node_remove_entry(seg, entry);
                        result = rc == node_rc_timeout ? rc : result;
                    }
                }
            }
            for (int pass = 0; known != nullptr && pass < node_registration_count; ++pass) {
                uint32_t handle = known->handle;
                known->in_use = 0;
                if (served) {
                    rc = deregister(seg, handle, nullptr, m.process, deadline);
                    result = rc == node_rc_timeout ? rc : result;
                }
                known = node_find_registration(seg, pid, entry_living, m.process);
            }
            give_nib(seg);
            return result == node_ok ? node_ok : fail(seg, result);
        }
        // Adoption may be giving the entry a handle right now: deregister once it serves.
        give_nib(seg);
        node_wait_monitor(seg, seen, poll_ms);
    }
}

int32_t client_enlist(const char* name, int32_t pid) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        return fail(nullptr, node_rc_no_node);
    }
    if (!valid_name(name) || pid <= 0) {
        return fail(nullptr, node_rc_bad_argument);
    }
    node_process process = running(pid);
    if (process.start == 0) {
        return fail(nullptr, node_rc_not_running);
    }
    int32_t rc = take_nib(seg, patience_deadline(), false);
    if (rc != node_ok) {
        return fail(seg, rc);
    }
    monitor_view m = look_at_monitor(seg);
    qvx_process_entry** tail = nullptr;
    rc = make_room(seg, process, m.state == monitor_serving, &tail);
    qvx_process_entry* entry = nullptr;
    if (rc == node_ok) {
        rc = node_add_entry(seg, name, process, &entry, tail);
    }
    give_nib(seg);
    return rc == node_ok ? node_ok : fail(seg, rc);
}

int32_t client_command(int32_t code, int32_t* argument, node_exchange_outcome* outcome) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        return fail(nullptr, node_rc_no_node);
    }
    int64_t deadline = patience_deadline();
    int32_t rc = take_nib(seg, deadline);
    if (rc != node_ok) {
        return fail(seg, rc);
    }
    monitor_view m = look_at_monitor(seg);
    if (m.state != monitor_serving && m.state != monitor_stopping) {
        give_nib(seg);
        return fail(seg, node_rc_no_monitor);
    }
    if (code == qvx_command_register) {
        // At most one registration per process.
        node_process subject{*argument, process_start_time(*argument)};
        qvx_process_entry* entry = nullptr;
        rc = node_find_entry(seg, subject.pid, entry_living, &entry);
        if (rc == node_ok &&
            ((entry != nullptr && entry->monitor_handle != qvx_no_monitor_handle) ||
             node_find_registration(seg, subject.pid, entry_living, m.process) != nullptr)) {
            rc = node_rc_registered;
        }
        if (rc == node_ok) {
            rc = node_exchange(seg, code, argument, nullptr, m.process, node_ms_left(deadline));
            if (outcome != nullptr) {
                *outcome = node_watch_outcome(seg); // in this hold, before anything else
            }
        }
        auto handle = static_cast<uint32_t>(*argument);
        if (rc == node_ok && handle != qvx_no_monitor_handle &&
            node_record_registration(seg, subject, handle, m.process) != node_ok) {
            // The node could not keep it, so no cleanup would ever deregister it.
            deregister(seg, handle, nullptr, m.process, deadline);
            *argument = static_cast<int32_t>(qvx_no_monitor_handle);
            rc = node_rc_full;
        }
    } else {
        rc = node_exchange(seg, code, argument, nullptr, m.process, node_ms_left(deadline));
        if (outcome != nullptr) {
            *outcome = node_watch_outcome(seg);
        }
        if (rc == node_ok && code == qvx_command_deregister) {
            node_forget_handle(seg, static_cast<uint32_t>(*argument));
        }
    }
    give_nib(seg);
    return rc == node_ok ? node_ok : fail(seg, rc);
}

void client_set_patience(int32_t milliseconds) {
    patience.store(milliseconds < 1 ? 1 : milliseconds);
}

const char* client_why() {
    return why;
}
