// Fuzz target: the watchers' name look-up, find_process_name, over a process list built from the
// input inside one buffer: entries at any offset of it (misaligned ones, and ones that overlap
// others), names without a NUL, any pids, links to any entry, back to an earlier one, to
// itself, or null. Every link the list holds lies inside the buffer or is null; the NIB
// segment's region, which the look-up may not leave, is a window of the buffer, so links to the
// buffer's other bytes are links outside the segment. Checked against a walk of this harness that
// keeps a record of the entries it visited: the name of the first entry with the pid, or zeros;
// one entry for a walk cut before it found the pid; the NIB segment's semaphore taken and given
// back; no kernel call.
//
// Input, read in order, 0 past its end: the pid looked up; the entry count (0..32); per entry
// its start (a slot of the buffer, or any offset), its 17 name bytes and its pid (the one looked
// up, or any); per entry its link, then the list's first; a byte whose value 255 makes the
// semaphore fail; two bytes that cut the region's start and end by 4 bytes each (0: none).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/state.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/kernel_seam.h"
#include "tests/support/recording_middleware.h"
#include "watch/cleanup.h"

namespace {

using fuzz::check;
using recording::entry;
using recording::R;

constexpr size_t buffer_size = 2048;
constexpr size_t entry_size = sizeof(qvx_process_entry);
constexpr size_t last_start = buffer_size - entry_size;
constexpr int most_entries = 32;

alignas(qvx_process_entry) unsigned char buffer[buffer_size];

uint32_t address_of(size_t offset) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer + offset));
}

template <typename T> T field(size_t offset) {
    T value;
    std::memcpy(&value, buffer + offset, sizeof value);
    return value;
}

// The offset that a link names; false for null. The harness never writes a link outside.
bool offset_of(uint32_t link, size_t* offset) {
    if (link == 0) {
        return false;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(buffer);
    check(link >= base && link - base <= last_start, "a link of the harness lies in its buffer");
    *offset = link - base;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    seam::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    recording::reset();
    seam::reset();
    std::memset(buffer, 0, sizeof buffer);
    nib_segment = &recording::nib();
    fuzz::input in{data, size};

    auto pid = static_cast<int32_t>(fuzz::word(in));
    int n = fuzz::byte(in) % (most_entries + 1);
    size_t starts[most_entries];
    for (int i = 0; i < n; i++) {
        uint8_t how = fuzz::byte(in);
        unsigned raw = fuzz::byte(in) | fuzz::byte(in) << 8u;
        starts[i] =
            how % 2 == 0 ? raw % (buffer_size / entry_size) * entry_size : raw % (last_start + 1);
        for (size_t k = 0; k < qvx_name_size; k++) {
            buffer[starts[i] + offsetof(qvx_process_entry, resource_name) + k] = fuzz::byte(in);
        }
        int32_t entry_pid = fuzz::byte(in) % 2 == 0 ? pid : static_cast<int32_t>(fuzz::word(in));
        std::memcpy(buffer + starts[i] + offsetof(qvx_process_entry, pid), &entry_pid,
                    sizeof entry_pid);
    }
    // The links last, each a whole word of its own: only an aligned entry's link is ever read,
    // and names or pids written after it could otherwise break it.
    auto choose_link = [&]() -> uint32_t {
        uint8_t to = fuzz::byte(in);
        return n == 0 || to % (n + 1) == n ? 0 : address_of(starts[to % (n + 1)]);
    };
    for (int i = 0; i < n; i++) {
        uint32_t link = choose_link();
        if (starts[i] % alignof(qvx_process_entry) == 0) {
            std::memcpy(buffer + starts[i] + offsetof(qvx_process_entry, next), &link, sizeof link);
        }
    }
    uint32_t first = choose_link();
    recording::nib().first_process =
        reinterpret_cast<qvx_process_entry*>(static_cast<uintptr_t>(first));
    bool no_semaphore = fuzz::byte(in) == 255;
    if (no_semaphore) {
        recording::script("QVX_REQ_SEM", {static_cast<int32_t>(fuzz::word(in) | 1)},
                          recording::nib().semaphore);
    }

    size_t lo = fuzz::byte(in) % 128 * 4;
    size_t hi = buffer_size - fuzz::byte(in) % 128 * 4;
    nib_region = {reinterpret_cast<uintptr_t>(buffer + lo),
                  reinterpret_cast<uintptr_t>(buffer + hi)};

    // The walk the monitor must make, with a record of each entry visited.
    std::vector<bool> visited(buffer_size, false);
    uint32_t walked = 0;
    bool cut = false;
    bool found = false;
    char expected[qvx_name_size] = {};
    size_t at = 0;
    for (uint32_t link = first; offset_of(link, &at);
         link = field<uint32_t>(at + offsetof(qvx_process_entry, next))) {
        if (at % alignof(qvx_process_entry) != 0 || at < lo || at + entry_size > hi ||
            visited[at]) {
            cut = true;
            break;
        }
        visited[at] = true;
        walked++;
        if (!found && field<int32_t>(at + offsetof(qvx_process_entry, pid)) == pid) {
            std::memcpy(expected, buffer + at + offsetof(qvx_process_entry, resource_name),
                        qvx_name_size);
            found = true;
        }
    }

    char name[qvx_name_size];
    std::memset(name, 0xA5, sizeof name);
    find_process_name(pid, name);

    std::vector<std::string> calls{"QVX_REQ_SEM"};
    std::vector<std::string> entries;
    if (no_semaphore) {
        std::memset(expected, 0, sizeof expected);
    } else {
        calls.push_back("QVX_REL_SEM");
        if (!found && cut) {
            std::string text = "process list cut after " + std::to_string(walked) + " entries";
            entries.push_back(entry(0, 603, 69, 0, R, R, {text, "find_process_name"}));
            calls.push_back("logerror");
        }
    }
    check(std::memcmp(name, expected, sizeof name) == 0,
          "the name of the first entry with the pid, or zeros");
    check(fuzz::calls_since(0) == calls, "the look-up's middleware calls",
          [&] { return fuzz::joined(fuzz::calls_since(0)); });
    check(fuzz::entries_since(0) == entries, "the look-up's entries",
          [&] { return fuzz::joined(fuzz::entries_since(0)); });
    check(seam::calls().empty(), "the look-up makes no kernel call");
    check(recording::misuses().empty(), "no misuse of the middleware",
          [&] { return fuzz::joined(recording::misuses()); });
    return 0;
}
