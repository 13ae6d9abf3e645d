// Fuzz target: the node's readers of its segment over a segment of any bytes. What qvxnode's
// status, ps and metrics read (the list's check and listing, the node's picture of the ACBs and
// each entry's watch state), the look-ups by pid and by address, the cleanup for a pid, the
// sweep, the finishing of a cleanup cut short, and the repair, each on the same bytes. The
// segment is mapped at the node's address between two pages of no access, so that any read or
// write outside it ends the run; AddressSanitizer watches the rest of the process.
//
// Input: patches laid over a zeroed segment, each three bytes of offset (little-endian, taken
// modulo the segment's size), a byte of length and that many bytes, up to the input's end. The
// locks of the segment are set up afresh after that: they are the kernel's words, not the
// node's; a monitor pid of 1 is the fuzzer's own. Checked: every count the readers give lies within
// its array, and after the repair the list passes its check and lists each living process once.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "node/cleanup.h"
#include "node/entries.h"
#include "node/process.h"
#include "node/locks.h"
#include "node/rc.h"
#include "node/repair.h"
#include "node/sync.h"
#include "node/watching.h"

namespace {

// Ends the run (libFuzzer keeps the input) when ok is false. The harness links the node, not the
// recording middleware, so fuzz_support's check is not at hand.
void check(bool ok, const char* what, const std::string& details = {}) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s %s\n", what, details.c_str());
        std::abort();
    }
}

constexpr size_t page = 4096;
node_segment* seg = nullptr;

void map_segment() {
    auto* at = reinterpret_cast<char*>(node_base_address) - page;
    void* got = mmap(at, node_segment_size + 2 * page, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    check(got == at, "the node's address is free in the fuzzer's process");
    check(mprotect(at + page, node_segment_size, PROT_READ | PROT_WRITE) == 0,
          "the segment's pages can be made writable");
    seg = reinterpret_cast<node_segment*>(node_base_address);
}

void lay(const uint8_t* data, size_t size) {
    std::memset(seg, 0, node_segment_size);
    auto* bytes = reinterpret_cast<uint8_t*>(seg);
    size_t at = 0;
    while (at + 4 <= size) {
        size_t offset = (data[at] | data[at + 1] << 8u | data[at + 2] << 16u) % node_segment_size;
        size_t length = data[at + 3];
        at += 4;
        length = std::min({length, size - at, node_segment_size - offset});
        std::memcpy(bytes + offset, data + at, length);
        at += length;
    }
    // A monitor pid of 1 stands for the fuzzer's own process, whose pid the input cannot know:
    // the node's calls in the monitor's process then take it for the monitor.
    if (seg->header.monitor_pid == 1) {
        seg->header.monitor_pid = node_own_pid();
    }
    for (node_held_lock lock : {node_lock_of(seg), nib_lock_of(seg), queue_lock_of(seg)}) {
        os_lock_init(lock.lock);
        *lock.holder = 0;
        *lock.holder_start = 0;
    }
}

void read_as_the_views_do() {
    node_watch_view view;
    node_watch_read(seg, &view);
    for (int k = 0; k < node_acb_count; ++k) {
        check(view.acb_counts[k] >= -1 && view.acb_counts[k] <= node_acb_places,
              "an ACB's count within its places", std::to_string(view.acb_counts[k]));
    }
    check(view.unwatched >= 0 && view.unwatched <= node_unwatched_places,
          "the handles aside within their places");
    check(view.cleaned_count >= 0 && view.cleaned_count <= node_cleaned_count,
          "the cleaned entries within their array");
    check(std::memchr(view.damage, '\0', sizeof view.damage) != nullptr, "the damage is a text");
    static qvx_process_entry* list[node_entry_count];
    int32_t rc = node_ok;
    int n = node_list_entries(seg, list, node_entry_count, &rc);
    check(n >= 0 && n <= node_entry_count, "the listing within the pool");
    check((node_check_entries(seg) == node_ok) == (rc == node_ok),
          "the listing stops where the check does");
    for (int i = 0; i < n; ++i) {
        node_entry_watch(seg, view, *list[i], true);
        node_watch_unwatched(seg, list[i]->monitor_handle);
        node_entry_process(seg, list[i]);
    }
    for (int i = 0; i < view.cleaned_count; ++i) {
        check(std::memchr(view.cleaned[i].name, '\0', qvx_name_size) != nullptr,
              "a cleaned entry's name is a text");
    }
    node_exchange_outcome outcome = node_watch_outcome(seg);
    for (const char* insert : outcome.inserts) {
        check(std::memchr(insert, '\0', node_outcome_insert_size) != nullptr,
              "the outcome's inserts are texts");
    }
}

void look_up_and_clean_up() {
    int32_t pid = seg->nib.exchange.argument;
    qvx_process_entry* found = nullptr;
    node_find_entry(seg, pid, entry_any, &found);
    node_pid_walk walk;
    node_walk_pid(seg, pid, &walk);
    check(walk.count >= 0, "the pid's entries are counted");
    node_entry_at(seg, seg->nib.exchange.entry,
                  {seg->nib.exchange.entry_pid, seg->nib.exchange.entry_start});
    node_cleanup_rest rest;
    node_clean_up_pid(seg, pid, {0, 0}, false, 0, &rest);
    node_finish_clean_up(seg, rest, "");
    // What the monitor's process sees of a failed and a successful cleanup, and of a command 2.
    node_watch_cleaned(seg, pid, "", node_rc_damaged);
    node_watch_cleaned(seg, pid, "CLEANED.QVXNODE", node_ok);
    auto handle = static_cast<int32_t>(seg->nib.exchange.subject_start);
    node_watch_exchange_answered(seg, qvx_command_deregister, handle, handle, pid);
    node_finish_pending(seg);
    node_sweep_ended(seg, true);
}

void repair_and_check() {
    node_repair_counts counts;
    check(node_repair_list(seg, &counts) == node_ok, "the repair leaves a list");
    check(node_check_entries(seg) == node_ok, "the repaired list passes its check");
    static qvx_process_entry* list[node_entry_count];
    int n = node_list_entries(seg, list, node_entry_count);
    for (int i = 0; i < n; ++i) {
        node_process p = node_entry_process(seg, list[i]);
        for (int k = 0; k < i; ++k) {
            node_process q = node_entry_process(seg, list[k]);
            check(p.pid != q.pid || p.start != q.start, "each process listed once");
        }
    }
    node_watch_view view;
    node_watch_read(seg, &view);
    check(view.damage[0] == '\0', "no count past its array after the repair", view.damage);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers journal what they find: into a node directory of the run's own in the
    // temporary directory, rotated small and removed at the end (a crash leaves it).
    static std::string path =
        (std::filesystem::temp_directory_path() / "qvx-node-readers-fuzz-XXXXXX").string();
    check(mkdtemp(path.data()) != nullptr, "a directory for the journal");
    std::atexit([] { std::filesystem::remove_all(path); });
    setenv("QVX_NODE_DIR", path.c_str(), 1);
    setenv("QVX_LOG_MAX_BYTES", "65536", 1);
    map_segment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lay(data, size);
    read_as_the_views_do();
    look_up_and_clean_up();
    repair_and_check();
    return 0;
}
