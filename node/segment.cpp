// The node's segment: attaching it once per process, creating the node and removing it. Any
// thread of any process of the node.
#include "node/segment.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "node/directory.h"
#include "node/files.h"
#include "node/mapping.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/sync.h"

namespace {

// Process-wide, set once under attach_once and only read afterwards.
std::once_flag attach_once;
std::atomic<node_segment*> attached{nullptr};
char failure[node_path_size + 200];
node_attach_failure failure_kind = attach_other;
std::atomic<bool> failure_reported{false};
// Set once the segment's file was found cut short after the mapping (os_segment_whole): from
// then on no call of this process uses the segment, and cut_failure says why.
std::once_flag cut_once;
std::atomic<bool> cut_short{false};
char cut_failure[node_path_size + 200];

// Magic, layout and size must all match this build's constants, so a segment of another layout is
// refused even when its magic is right.
bool initialised(const node_segment* seg) {
    return std::memcmp(seg->header.magic, node_magic, sizeof node_magic) == 0 &&
           seg->header.layout == node_layout_version && seg->header.size == node_segment_size;
}

void map_segment() {
    if (!node_directory_usable(failure, sizeof failure)) {
        return;
    }
    char path[node_path_size];
    node_file(path, sizeof path, node_segment_file);
    node_segment* seg = nullptr;
    switch (os_map_segment(path, &seg, failure, sizeof failure)) {
    case os_mapped:
        break;
    case os_map_no_file:
        failure_kind = attach_no_node;
        std::snprintf(failure, sizeof failure, "no node in %s (qvxnode init creates one)",
                      node_directory());
        return;
    case os_map_wrong_size:
        if (failure[0] == '\0') {
            std::snprintf(failure, sizeof failure, "%s is no node segment of this build", path);
        }
        return;
    case os_map_address_taken:
        std::snprintf(failure, sizeof failure,
                      "cannot map the node segment at 0x%08lX: that address is taken in this "
                      "process",
                      static_cast<unsigned long>(node_base_address));
        return;
    case os_map_failed:
        failure_kind = attach_unreadable;
        return;
    }
    if (!initialised(seg)) {
        std::snprintf(failure, sizeof failure, "%s is not an initialised node segment", path);
        os_unmap_segment(seg);
        return;
    }
    attached.store(seg);
    node_records_use(seg);
}

// Sets up a new segment: the locks of its mutex semaphores, the monitor's resource name, and
// the magic last, so that a segment without it is not taken for a node.
bool set_up(node_segment* seg) {
    // The chain stops at the first lock that fails. The header fields are still filled in then,
    // but the magic is left out, so initialised() refuses the segment.
    bool ok = os_lock_init(&seg->header.lock.mutex) && os_lock_init(&seg->nib.semaphore) &&
              os_lock_init(&seg->rd.queue_semaphore);
    std::memcpy(seg->rd.resource_name, node_monitor_resource, sizeof node_monitor_resource);
    seg->header.layout = node_layout_version;
    seg->header.size = node_segment_size;
    if (ok) {
        std::memcpy(seg->header.magic, node_magic, sizeof node_magic);
    }
    return ok;
}

// Whether the attached segment still has its whole file; the first call that finds it cut short
// says why, once per process.
bool still_whole() {
    if (cut_short.load()) {
        return false;
    }
    char why[sizeof cut_failure];
    if (os_segment_whole(why, sizeof why)) {
        return true;
    }
    std::call_once(cut_once, [&] {
        std::snprintf(cut_failure, sizeof cut_failure, "%s", why);
        cut_short.store(true);
    });
    return false;
}

} // namespace

node_segment* node_attach(bool report) {
    node_directory();
    std::call_once(attach_once, map_segment);
    node_segment* seg = attached.load();
    if (seg != nullptr && !still_whole()) {
        seg = nullptr;
    }
    if (seg == nullptr && report && !failure_reported.exchange(true)) {
        std::fprintf(stderr, "qvx node: %s\n", node_failure());
    }
    return seg;
}

const char* node_failure() {
    return cut_short.load() ? cut_failure : failure;
}

node_attach_failure node_failure_kind() {
    return cut_short.load() ? attach_unreadable : failure_kind;
}

bool node_read_header_file(node_header* header) {
    char path[node_path_size];
    node_file(path, sizeof path, node_segment_file);
    char why[node_path_size + 200];
    bool missing = false;
    os_file file = os_open_read(path, &missing, why, sizeof why);
    if (file == os_no_file) {
        return false;
    }
    int32_t n =
        os_read_at(file, path, 0, reinterpret_cast<char*>(header), sizeof *header, why, sizeof why);
    os_close_file(file);
    return n == static_cast<int32_t>(sizeof *header) &&
           std::memcmp(header->magic, node_magic, sizeof node_magic) == 0;
}

// The segment pointer made here stays local and attached is not set; to use the node, the creating
// process goes through node_attach like others.
int32_t node_create(char* why, unsigned why_size) {
    const char* dir = node_directory();
    if (!os_make_directory(dir, why, why_size) || !node_directory_usable(why, why_size)) {
        return node_rc_failed;
    }
    char path[node_path_size];
    node_file(path, sizeof path, node_segment_file);
    node_segment* seg = nullptr;
    switch (os_create_segment(path, &seg, why, why_size)) {
    case os_created:
        break;
    case os_create_exists:
        std::snprintf(why, why_size, "a node exists in %s already", dir);
        return node_rc_exists;
    case os_create_failed:
        return node_rc_failed;
    }
    bool ok = set_up(seg);
    // The call stands to the left of && so that the new segment is finished even when set_up has
    // failed.
    ok = os_finish_segment(seg) && ok;
    if (!ok) {
        // A file left behind would make the next attempt end in os_create_exists. The message
        // below then replaces whatever the removal wrote to why.
        os_remove_file(path, why, why_size);
        std::snprintf(why, why_size, "cannot set up the semaphores of %s", path);
        return node_rc_failed;
    }
    const char* files[] = {node_log_file, node_journal_file};
    for (const char* file : files) {
        node_file(path, sizeof path, file);
        os_touch_file(path);
    }
    node_journal("CREATED", {{"node", dir}});
    return node_ok;
}

int32_t node_remove(char* why, unsigned why_size) {
    const char* files[] = {node_segment_file,        node_log_file,     node_journal_file,
                           node_monitor_output_file, node_old_log_file, node_old_journal_file};
    char path[node_path_size];
    node_close_records(); // Windows removes no file that this process holds open
    for (const char* file : files) {
        node_file(path, sizeof path, file);
        // The first failure ends the removal, and files earlier in the list, the segment first
        // among them, are not brought back.
        if (!os_remove_file(path, why, why_size)) {
            return node_rc_failed;
        }
    }
    switch (os_remove_directory(node_directory(), why, why_size)) {
    case os_directory_removed:
        return node_ok;
    // This counts as success although why is filled in, so a text in why does not by itself mean
    // failure.
    case os_directory_not_empty:
        std::snprintf(why, why_size, "%s holds other files: left in place", node_directory());
        return node_ok;
    case os_directory_failed:
        return node_rc_failed;
    }
    // Reached only if the switch meets a value outside its three cases.
    return node_rc_failed;
}
