// The SDL entries of the node: resource names that clients (or qvxnode sdl add) put there and
// QVX_DELSDL deletes, from the monitor's watcher threads. The node lock guards them.
#include "node/sdl.h"

#include <cstring>

#include "node/locks.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

// The name that this thread's last QVX_DELSDL deleted: the cleanup that follows on the same
// watcher thread need not delete its entries again.
thread_local char deleted_here[qvx_name_size];

} // namespace

int32_t node_sdl_add(node_segment* seg, const char* name) {
    if (name == nullptr || name[0] == '\0' || strnlen(name, qvx_name_size) >= qvx_name_size) {
        return node_rc_bad_argument;
    }
    node_lock(seg);
    for (node_sdl_entry& entry : seg->sdl) {
        if (entry.in_use == 0) {
            std::memset(&entry, 0, sizeof entry);
            std::strcpy(entry.name, name);
            entry.in_use = 1;
            node_unlock(seg);
            return node_ok;
        }
    }
    node_unlock(seg);
    return node_rc_full;
}

int node_sdl_delete(node_segment* seg, const char* name) {
    int deleted = 0;
    node_lock(seg);
    for (node_sdl_entry& entry : seg->sdl) {
        if (entry.in_use != 0 && std::strncmp(entry.name, name, qvx_name_size) == 0) {
            entry.in_use = 0;
            ++deleted;
        }
    }
    node_unlock(seg);
    return deleted;
}

void node_sdl_take_deleted(char name[qvx_name_size]) {
    std::memcpy(name, deleted_here, qvx_name_size);
    deleted_here[0] = '\0';
}

int node_sdl_list(node_segment* seg, sdl_name* names, int max) {
    int n = 0;
    node_lock(seg);
    for (node_sdl_entry& entry : seg->sdl) {
        if (entry.in_use != 0 && n < max) {
            std::memcpy(names[n++].text, entry.name, qvx_name_size);
        }
    }
    node_unlock(seg);
    return n;
}

extern "C" int32_t QVX_DELSDL(const char* resource_name) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return node_rc_no_node;
    }
    if (resource_name == nullptr || strnlen(resource_name, qvx_name_size) >= qvx_name_size) {
        return node_rc_bad_argument;
    }
    node_watch_delsdl();
    node_sdl_delete(seg, resource_name);
    std::strncpy(deleted_here, resource_name, qvx_name_size - 1);
    deleted_here[qvx_name_size - 1] = '\0';
    node_journal("DELSDL", {{"name", resource_name}});
    return node_ok;
}
