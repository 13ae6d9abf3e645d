// The client side: attaching to and detaching from the monitor through the node, and raw
// exchanges on the command block. Runs on the calling thread of a client process.
#include "node/client.h"

#include <cstring>

#include "node/clock.h"
#include "node/entries.h"
#include "node/exchange.h"
#include "node/monitor.h"
#include "node/rc.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

constexpr int32_t poll_ms = 100;

bool valid_name(const char* name) {
    return name != nullptr && name[0] != '\0' && strnlen(name, qvx_name_size) < qvx_name_size;
}

int32_t take_nib(node_segment* seg) {
    return QVX_REQ_SEM(&seg->nib.semaphore, qvx_no_limit);
}

void give_nib(node_segment* seg) {
    QVX_REL_SEM(&seg->nib.semaphore);
}

} // namespace

int32_t client_attach(const char* name, int32_t pid, uint32_t* handle) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    if (!valid_name(name) || pid <= 0 || handle == nullptr) {
        return node_rc_bad_argument;
    }
    int64_t deadline = node_now_ms() + client_patience_ms;
    for (;;) {
        int32_t rc = take_nib(seg);
        if (rc != node_ok) {
            return rc;
        }
        if (node_find_entry(seg, pid) != nullptr) {
            give_nib(seg);
            return node_rc_exists;
        }
        uint32_t seen = node_monitor_seq(seg);
        int32_t monitor = 0;
        uint32_t state = node_monitor(seg, &monitor);
        if (state == monitor_none || state == monitor_serving) {
            qvx_process_entry* entry = node_add_entry(seg, name, pid);
            if (entry == nullptr) {
                give_nib(seg);
                return node_rc_full;
            }
            auto argument = static_cast<int32_t>(qvx_no_monitor_handle);
            if (state == monitor_serving) {
                argument = pid;
                // A monitor that ends before it answers leaves the entry to the next one.
                if (node_exchange(seg, qvx_command_register, &argument, entry, monitor) !=
                    node_ok) {
                    argument = static_cast<int32_t>(qvx_no_monitor_handle);
                } else if (argument == static_cast<int32_t>(qvx_no_monitor_handle)) {
                    node_remove_entry(seg, entry);
                    give_nib(seg);
                    return node_rc_refused;
                }
            }
            give_nib(seg);
            *handle = static_cast<uint32_t>(argument);
            return node_ok;
        }
        give_nib(seg);
        if (node_now_ms() >= deadline) {
            return node_rc_timeout;
        }
        node_wait_monitor(seg, seen, poll_ms);
    }
}

int32_t client_detach(int32_t pid) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    int64_t deadline = node_now_ms() + client_patience_ms;
    for (;;) {
        int32_t rc = take_nib(seg);
        if (rc != node_ok) {
            return rc;
        }
        qvx_process_entry* entry = node_find_entry(seg, pid);
        if (entry == nullptr) {
            give_nib(seg);
            return node_rc_no_process;
        }
        uint32_t seen = node_monitor_seq(seg);
        int32_t monitor = 0;
        uint32_t state = node_monitor(seg, &monitor);
        if (state != monitor_attached || node_now_ms() >= deadline) {
            auto argument = static_cast<int32_t>(entry->monitor_handle);
            bool served = state == monitor_serving || state == monitor_stopping;
            if (entry->monitor_handle == qvx_no_monitor_handle || !served ||
                node_exchange(seg, qvx_command_deregister, &argument, entry, monitor) != node_ok) {
                node_remove_entry(seg, entry);
            }
            give_nib(seg);
            return node_ok;
        }
        // Adoption may be giving the entry a handle right now: deregister once it serves.
        give_nib(seg);
        node_wait_monitor(seg, seen, poll_ms);
    }
}

int32_t client_enlist(const char* name, int32_t pid) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    if (!valid_name(name) || pid <= 0) {
        return node_rc_bad_argument;
    }
    int32_t rc = take_nib(seg);
    if (rc != node_ok) {
        return rc;
    }
    if (node_find_entry(seg, pid) != nullptr) {
        rc = node_rc_exists;
    } else if (node_add_entry(seg, name, pid) == nullptr) {
        rc = node_rc_full;
    }
    give_nib(seg);
    return rc;
}

int32_t client_command(int32_t code, int32_t* argument, node_exchange_outcome* outcome) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    int32_t rc = take_nib(seg);
    if (rc != node_ok) {
        return rc;
    }
    int32_t monitor = 0;
    uint32_t state = node_monitor(seg, &monitor);
    if (state == monitor_serving || state == monitor_stopping) {
        rc = node_exchange(seg, code, argument, nullptr, monitor);
        if (outcome != nullptr) {
            *outcome = node_watch_outcome(seg);
        }
    } else {
        rc = node_rc_no_monitor;
    }
    give_nib(seg);
    return rc;
}
