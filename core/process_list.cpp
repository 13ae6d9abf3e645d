// Walks of the NIB segment's process list (see process_list.h). Runs on the control thread and
// on the watcher threads, under the NIB segment's semaphore.
#include "core/process_list.h"

#include <cstdio>

#include "core/error_log.h"
#include "core/messages.h"
#include "platform/platform.h"

namespace {

// Steps the measuring walk may take. Brent's cycle search meets the first repeated entry within
// three times the list's distinct entries, so a list within the bound is always measured whole.
constexpr uint32_t step_budget = 4 * process_list_bound;

// A link that can be followed: a process entry's fields are read only at its own alignment, and
// only where the whole entry lies inside the NIB segment's region.
bool followable(const qvx_process_entry* link, const list_region& region) {
    auto at = reinterpret_cast<uintptr_t>(link);
    return at % alignof(qvx_process_entry) == 0 && at >= region.begin && at < region.end &&
           region.end - at >= sizeof(qvx_process_entry);
}

uint32_t bounded(uint32_t entries) {
    return entries < process_list_bound ? entries : process_list_bound;
}

} // namespace

list_region segment_region(const void* segment) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(segment, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT) {
        return {0, 0};
    }
    auto base = reinterpret_cast<uintptr_t>(info.AllocationBase);
    auto end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    return {base, end > base ? end : base};
}

qvx_process_entry* next_process(const qvx_process_entry* entry, const list_region& region) {
    qvx_process_entry* next = entry->next;
    return followable(next, region) ? next : nullptr;
}

list_extent process_list_extent(qvx_process_entry* first, const list_region& region) {
    if (first == nullptr) {
        return {0, false};
    }
    if (!followable(first, region)) {
        return {0, true};
    }
    // Brent's search: the hare walks on; the tortoise waits at the hare's place of each power of
    // two, and the hare meets it once the tortoise stands in a cycle and a power exceeds the
    // cycle's length, which is then the steps since the tortoise last moved.
    const qvx_process_entry* tortoise = first;
    const qvx_process_entry* hare = first;
    uint32_t power = 1;
    uint32_t cycle = 0;
    for (uint32_t visited = 1;; visited++) {
        qvx_process_entry* next = hare->next;
        if (next == nullptr || !followable(next, region)) {
            // The end, or damage that is not followed; until here no entry came twice.
            return {bounded(visited), next != nullptr || visited > process_list_bound};
        }
        if (visited == step_budget) {
            return {process_list_bound, true};
        }
        hare = next;
        cycle++;
        if (hare == tortoise) {
            break;
        }
        if (cycle == power) {
            tortoise = hare;
            power *= 2;
            cycle = 0;
        }
    }
    // The entries before the cycle: a walker that starts the cycle's length ahead meets one from
    // the start at the cycle's first entry. The links were all followed once already; they are
    // checked again since clients may write the list meanwhile.
    const qvx_process_entry* behind = first;
    const qvx_process_entry* ahead = first;
    for (uint32_t i = 0; i < cycle && ahead != nullptr; i++) {
        ahead = next_process(ahead, region);
    }
    uint32_t before_cycle = 0;
    while (ahead != nullptr && behind != nullptr && behind != ahead &&
           before_cycle < process_list_bound) {
        behind = next_process(behind, region);
        ahead = next_process(ahead, region);
        before_cycle++;
    }
    if (ahead == nullptr || behind == nullptr) {
        // The list changed under the walk: the walk that follows checks every link again.
        return {bounded(before_cycle), true};
    }
    return {bounded(before_cycle + cycle), true};
}

void log_list_walk_cut(int32_t first, const char* routine, uint32_t entries) {
    char text[48];
    std::snprintf(text, sizeof text, "process list cut after %u entries",
                  static_cast<unsigned>(entries));
    log_entry(first, message_list_walk_cut, qvx_severity_error, 0, nullptr, nullptr, 2, text,
              routine);
}
