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

// A name's first 8 bytes as one word, up to its NUL: a deletion compares every entry in use, so
// most comparisons end at one load instead of a call to strncmp. A difference in these bytes is
// one that strncmp would find; names that agree here are compared in full.
struct name_prefix {
    uint64_t word;
    uint64_t mask;

    bool differs(const char* other) const {
        uint64_t w;
        std::memcpy(&w, other, sizeof w);
        return ((w ^ word) & mask) != 0;
    }
};

name_prefix prefix_of(const char* name) {
    char bytes[sizeof(uint64_t)] = {};
    unsigned char mask[sizeof(uint64_t)] = {};
    size_t length = strnlen(name, sizeof bytes);
    std::memcpy(bytes, name, length);
    // The bytes up to the NUL, or all eight: bytes past the NUL are no part of the name.
    std::memset(mask, 0xFF, length < sizeof bytes ? length + 1 : sizeof bytes);
    name_prefix p{};
    std::memcpy(&p.word, bytes, sizeof p.word);
    std::memcpy(&p.mask, mask, sizeof p.mask);
    return p;
}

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
    const name_prefix prefix = prefix_of(name);
    int deleted = 0;
    node_lock(seg);
    for (node_sdl_entry& entry : seg->sdl) {
        if (entry.in_use != 0 && !prefix.differs(entry.name) &&
            std::strncmp(entry.name, name, qvx_name_size) == 0) {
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
