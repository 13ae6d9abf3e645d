// Fuzz target: the control thread, as it starts and then serves. Each input is one start: a
// process list for adoption, then up to 64 commands of the command block with their arguments,
// and with them the ACB table's answers and the faults of the calls the control thread makes.
// The control thread's own code runs unchanged (adopt_listed_processes, serve_command) against
// the recording middleware and the kernel-call recorder; every outcome is checked against what
// its input asks for, and the first difference ends the run.
//
// The table operations are fakes of this harness (add_process, remove_process and
// shutdown_watchers below), not watch/'s. The real ones start watcher threads, which would go on
// waiting and cleaning up between inputs, and command 3 freezes the real table for good: state
// would pass from one input to the next, a crash would not come back from its input alone, and
// after the first command 3 no later input could reach a registration again. No reset of the
// real table is possible while its watchers hold copies of it. The fakes start afresh with each
// input, answer as the input says (kept in an ACB, kept aside, refused) and give back what the
// table's contract says for each handle; the checks then hold the control thread to that
// contract: it closes exactly the handles the table gives back or refuses, once each, and no
// other. watch/ has its own unit tests.
//
// Input, read in order, 0 past its end:
//   adoption: entry count (0..16); per entry its 17 name bytes and a pid choice; per entry its
//             link, then the list's first (a slot, null, or misaligned into a slot); a byte
//             whose value 255 makes the NIB segment's semaphore fail; per entry the walk
//             reaches, a fault byte for its open;
//   commands: per command a kind (register, deregister, shut down, any code), its argument, a
//             fault byte (the open, the close, the post of the done semaphore fail) and the
//             codes of those faults;
//   the table's answers are read from the same stream when it is asked.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/state.h"
#include "platform/platform.h"
#include "service/internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/kernel_seam.h"
#include "tests/support/recording_middleware.h"
#include "watch/registration.h"

namespace {

using fuzz::check;
using fuzz::input;
using recording::entry;
using recording::R;

// The monitor's own pid: above any Linux pid, so that adoption's open of it fails.
constexpr int32_t monitor_pid = 0x7FFF0001;
constexpr uint32_t untouched = 0x0BADF00Du;
constexpr DWORD monitor_rights = 0x1F0400;
constexpr int slot_count = 16;
constexpr int most_commands = 64;

// The process list's entries, in slots of one buffer.
qvx_process_entry slots[slot_count];

int32_t value_of(HANDLE handle) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(handle));
}

HANDLE handle_of(int32_t value) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

// --- The fake table ------------------------------------------------------------------------

struct kept_handle {
    HANDLE handle;
    uint32_t pid;
    bool watched; // stands in an ACB (its watcher closes it after command 3); else kept aside
};

struct table_call {
    const char* name;
    HANDLE handle;
    uint32_t pid;
    int result; // add_process: kept; remove_process: the handle_release
};

struct fake_table {
    input* answers = nullptr;
    std::vector<kept_handle> kept;
    std::vector<HANDLE> given_back; // values that remove_process gave back for closing
    std::vector<table_call> calls;
    bool frozen = false;
};

fake_table table;

} // namespace

bool add_process(HANDLE handle, uint32_t pid) {
    uint8_t answer = fuzz::byte(*table.answers);
    bool kept = answer % 4 != 3;
    if (kept) {
        table.kept.push_back({handle, pid, !table.frozen && answer % 4 != 2});
    }
    table.calls.push_back({"add_process", handle, pid, kept ? 1 : 0});
    return kept;
}

handle_release remove_process(HANDLE handle) {
    handle_release release = release_unknown;
    for (auto k = table.kept.begin(); k != table.kept.end(); ++k) {
        if (k->handle != handle) {
            continue;
        }
        if (table.frozen && k->watched) {
            release = release_watcher;
        } else {
            release = release_close;
            table.kept.erase(k);
            table.given_back.push_back(handle);
        }
        break;
    }
    table.calls.push_back({"remove_process", handle, 0, release});
    return release;
}

void shutdown_watchers() {
    table.frozen = true;
    table.calls.push_back({"shutdown_watchers", nullptr, 0, 0});
}

namespace {

// --- What happened since a point -----------------------------------------------------------

struct mark {
    size_t kernel;
    size_t middleware;
    size_t entries;
    size_t table;
};

mark now() {
    return {seam::call_count(), recording::call_count(), recording::entry_count(),
            table.calls.size()};
}

std::vector<seam::kernel_call> kernel_since(const mark& m, const char* name = nullptr) {
    std::vector<seam::kernel_call> found;
    for (const seam::kernel_call& c : seam::calls_since(m.kernel)) {
        if (name == nullptr || c.name == name) {
            found.push_back(c);
        }
    }
    return found;
}

std::vector<table_call> table_since(const mark& m) {
    return std::vector<table_call>(table.calls.begin() + static_cast<std::ptrdiff_t>(m.table),
                                   table.calls.end());
}

std::string os_failure(int32_t first, int32_t severity, DWORD error, const char* call) {
    std::string code = std::to_string(static_cast<int32_t>(error));
    return entry(first, 603, severity, static_cast<int32_t>(error), R, R, {code, call});
}

void check_no_misuse() {
    std::vector<std::string> misuses = recording::misuses();
    check(misuses.empty(), "no misuse of the middleware", [&] { return fuzz::joined(misuses); });
}

// --- Adoption ------------------------------------------------------------------------------

qvx_process_entry* link(input& in, int n) {
    uint8_t choice = fuzz::byte(in);
    if (n == 0 || choice % (n + 2) == n) {
        return nullptr;
    }
    if (choice % (n + 2) < n) {
        return &slots[choice % (n + 2)];
    }
    uint8_t into = fuzz::byte(in);
    auto address = reinterpret_cast<uintptr_t>(&slots[into % n]) + 1 + into / n % 3;
    return reinterpret_cast<qvx_process_entry*>(address);
}

bool misaligned(const qvx_process_entry* entry) {
    return reinterpret_cast<uintptr_t>(entry) % alignof(qvx_process_entry) != 0;
}

void adopt(input& in) {
    int n = fuzz::byte(in) % (slot_count + 1);
    for (int i = 0; i < n; i++) {
        slots[i] = {};
        for (char& c : slots[i].resource_name) {
            c = static_cast<char>(fuzz::byte(in));
        }
        slots[i].pid = fuzz::choose_pid(in, monitor_pid);
        slots[i].monitor_handle = untouched;
    }
    for (int i = 0; i < n; i++) {
        slots[i].next = link(in, n);
    }
    qvx_process_entry* first = link(in, n);
    recording::nib().first_process = first;
    bool no_semaphore = fuzz::byte(in) == 255;
    if (no_semaphore) {
        recording::script("QVX_REQ_SEM", {static_cast<int32_t>(fuzz::word(in) | 1)},
                          recording::nib().semaphore);
    }

    // The walk the monitor must make: each entry once, up to null, a misaligned link or the
    // first entry met again.
    std::vector<int> walk;
    bool cut = false;
    bool visited[slot_count] = {};
    for (const qvx_process_entry* at = first; at != nullptr; at = at->next) {
        if (misaligned(at)) {
            cut = true;
            break;
        }
        int slot = static_cast<int>(at - slots);
        if (visited[slot]) {
            cut = true;
            break;
        }
        visited[slot] = true;
        walk.push_back(slot);
    }
    if (!no_semaphore) {
        for (size_t i = 0; i < walk.size(); i++) {
            if (fuzz::byte(in) % 4 == 3) {
                seam::fail_call("OpenProcess", i + 1, fuzz::word(in));
            }
        }
    }

    mark before = now();
    table.answers = &in;
    adopt_listed_processes();
    seam::heal("OpenProcess");

    std::vector<seam::kernel_call> opens = kernel_since(before, "OpenProcess");
    std::vector<seam::kernel_call> closes = kernel_since(before, "CloseHandle");
    std::vector<table_call> adds = table_since(before);
    if (no_semaphore) {
        check(opens.empty() && adds.empty() && fuzz::entries_since(before.entries).empty(),
              "without the semaphore nothing is adopted or written");
        check(fuzz::calls_since(before.middleware) == std::vector<std::string>{"QVX_REQ_SEM"},
              "without the semaphore no other call");
        for (int i = 0; i < n; i++) {
            check(slots[i].monitor_handle == untouched, "without the semaphore no entry changes");
        }
        return;
    }

    check(opens.size() == walk.size(), "one open for each entry of the walk, in order");
    std::vector<std::string> entries;
    std::vector<std::string> calls{"QVX_REQ_SEM"};
    std::vector<HANDLE> refused;
    size_t add = 0;
    for (size_t i = 0; i < walk.size(); i++) {
        const qvx_process_entry& e = slots[walk[i]];
        const seam::kernel_call& o = opens[i];
        check(o.value == static_cast<DWORD>(e.pid) && o.access == monitor_rights && !o.inherit,
              "the open names the entry's pid, with the monitor's rights, not inherited");
        if (o.handle == nullptr) {
            check(e.monitor_handle == qvx_no_monitor_handle, "a failed open leaves -1");
            entries.push_back(os_failure(1, 69, o.error, "OpenProcess"));
            calls.push_back("logerror");
            continue;
        }
        check(add < adds.size() && adds[add].handle == o.handle &&
                  adds[add].pid == static_cast<uint32_t>(e.pid),
              "an opened process is added with its handle and pid");
        bool kept = adds[add].result != 0;
        add++;
        if (kept) {
            check(e.monitor_handle == static_cast<uint32_t>(value_of(o.handle)),
                  "a kept process's entry holds its handle");
        } else {
            check(e.monitor_handle == qvx_no_monitor_handle, "a refused process's entry holds -1");
            refused.push_back(o.handle);
        }
    }
    check(add == adds.size(), "no other table operation");
    calls.push_back("QVX_REL_SEM");
    if (cut) {
        std::string text = "process list cut after " + std::to_string(walk.size()) + " entries";
        entries.push_back(entry(1, 603, 69, 0, R, R, {text, "adopt_listed_processes"}));
        calls.push_back("logerror");
    }
    std::vector<std::string> written = fuzz::entries_since(before.entries);
    check(written == entries, "adoption's entries", [&] { return fuzz::joined(written); });
    check(fuzz::calls_since(before.middleware) == calls, "adoption's middleware calls",
          [&] { return fuzz::joined(fuzz::calls_since(before.middleware)); });
    check(closes.size() == refused.size(), "only refused handles are closed");
    for (size_t i = 0; i < closes.size(); i++) {
        check(closes[i].handle == refused[i], "each refused handle is closed, once");
    }
    for (int i = 0; i < n; i++) {
        check(visited[i] || slots[i].monitor_handle == untouched,
              "an entry off the walk is not written");
    }
    check_no_misuse();
}

// --- Commands ------------------------------------------------------------------------------

int32_t choose_handle(input& in) {
    uint8_t how = fuzz::byte(in);
    uint8_t index = fuzz::byte(in);
    switch (how % 4) {
    case 0:
        return -1;
    case 1:
        return table.kept.empty() ? -1 : value_of(table.kept[index % table.kept.size()].handle);
    case 2:
        return table.given_back.empty()
                   ? -1
                   : value_of(table.given_back[index % table.given_back.size()]);
    default:
        return static_cast<int32_t>(fuzz::word(in));
    }
}

// written: the command's own entries (without that of a failed post).
void check_register(const mark& before, const std::vector<std::string>& written, int32_t pid,
                    int32_t answer) {
    std::vector<seam::kernel_call> kernel = kernel_since(before);
    std::vector<table_call> ops = table_since(before);
    if (pid == own_pid) {
        check(answer == -1 && kernel.empty() && ops.empty() && written.empty(),
              "the own pid gets -1 and nothing else");
        return;
    }
    check(!kernel.empty() && kernel[0].name == "OpenProcess" &&
              kernel[0].value == static_cast<DWORD>(pid) && kernel[0].access == monitor_rights &&
              !kernel[0].inherit,
          "command 1 opens the pid with the monitor's rights, not inherited");
    HANDLE h = kernel[0].handle;
    if (h == nullptr) {
        check(answer == -1 && kernel.size() == 1 && ops.empty(),
              "a failed open gives -1 and adds nothing");
        check(written ==
                  std::vector<std::string>{os_failure(0, 73, kernel[0].error, "OpenProcess")},
              "a failed open writes entry E", [&] { return fuzz::joined(written); });
        return;
    }
    check(ops.size() == 1 && std::strcmp(ops[0].name, "add_process") == 0 && ops[0].handle == h &&
              ops[0].pid == static_cast<uint32_t>(pid),
          "an opened process is added with its handle and pid");
    check(written.empty(), "a registration writes no entry", [&] { return fuzz::joined(written); });
    if (ops[0].result != 0) {
        check(answer == value_of(h) && kernel.size() == 1,
              "a kept process's requester gets its handle, which stays open");
    } else {
        check(answer == -1 && kernel.size() == 2 && kernel[1].name == "CloseHandle" &&
                  kernel[1].handle == h,
              "a refused handle is closed, once, and the requester gets -1");
    }
}

void check_deregister(const mark& before, const std::vector<std::string>& written, int32_t value,
                      int32_t afterwards) {
    std::vector<seam::kernel_call> kernel = kernel_since(before);
    std::vector<table_call> ops = table_since(before);
    check(afterwards == value, "command 2 leaves the argument");
    if (value == -1) {
        check(kernel.empty() && ops.empty() && written.empty(), "command 2 with -1 does nothing");
        return;
    }
    check(ops.size() == 1 && std::strcmp(ops[0].name, "remove_process") == 0 &&
              ops[0].handle == handle_of(value),
          "command 2 asks the table for the value");
    switch (ops[0].result) {
    case release_close:
        check(kernel.size() == 1 && kernel[0].name == "CloseHandle" &&
                  kernel[0].handle == handle_of(value),
              "a handle the table gives back is closed, once");
        if (kernel[0].result == 0) {
            check(written == std::vector<std::string>{os_failure(0, 69, kernel[0].error,
                                                                 "CLOSEHANDLE_MSG")},
                  "a failed close writes entry F", [&] { return fuzz::joined(written); });
        } else {
            check(written.empty(), "a close writes no entry",
                  [&] { return fuzz::joined(written); });
        }
        break;
    case release_unknown:
        check(kernel.empty(), "a value the table does not know is not closed");
        check(written == std::vector<std::string>{os_failure(0, 69, 6, "CLOSEHANDLE_MSG")},
              "a value the table does not know is written as a failed close",
              [&] { return fuzz::joined(written); });
        break;
    default:
        check(kernel.empty() && written.empty(),
              "a handle left to its watcher is neither closed nor written");
        break;
    }
}

void serve(input& in) {
    qvx_command_block& block = recording::node_data().command;
    for (int c = 0; c < most_commands && !fuzz::used_up(in); c++) {
        uint8_t kind = fuzz::byte(in);
        int32_t code = 0;
        int32_t argument = 0;
        switch (kind % 8) {
        case 0:
        case 1:
        case 2:
            code = qvx_command_register;
            argument = fuzz::choose_pid(in, own_pid);
            break;
        case 3:
        case 4:
        case 5:
            code = qvx_command_deregister;
            argument = choose_handle(in);
            break;
        case 6:
            code = qvx_command_shutdown;
            break;
        default:
            code = static_cast<int32_t>(fuzz::word(in));
            argument = static_cast<int32_t>(fuzz::word(in));
            break;
        }
        uint8_t faults = fuzz::byte(in);
        if ((faults & 0x03) == 0x03) {
            seam::fail_call("OpenProcess", 1, fuzz::word(in));
        }
        if ((faults & 0x0C) == 0x0C) {
            seam::fail_call("CloseHandle", 1, fuzz::word(in));
        }
        int32_t post_code = 0;
        if ((faults & 0x30) == 0x30) {
            post_code = static_cast<int32_t>(fuzz::word(in) | 1);
            recording::script("QVX_POST_EVENT_SEM", {post_code}, &block.done_semaphore);
        }

        mark before = now();
        // As a requester: code and argument, the done semaphore reset, the request posted.
        block.code = code;
        block.argument = argument;
        recording::reset_event(&block.done_semaphore);
        recording::post_event(&block.request_semaphore);
        serve_command(block);
        seam::heal("OpenProcess");
        seam::heal("CloseHandle");

        // The post's failure is the last entry; what the command wrote comes before it.
        std::vector<std::string> written = fuzz::entries_since(before.entries);
        if (post_code != 0) {
            check(!written.empty() &&
                      written.back() == entry(0, 4319, 69, post_code, R, R, {"Post", "Event"}),
                  "a failed post writes entry I", [&] { return fuzz::joined(written); });
            written.pop_back();
        }
        if (code == qvx_command_register) {
            check_register(before, written, argument, block.argument);
        } else if (code == qvx_command_deregister) {
            check_deregister(before, written, argument, block.argument);
        } else {
            std::vector<std::string> expected;
            if (code != qvx_command_shutdown) {
                expected.push_back(entry(0, 36, 69, code, R, R));
            }
            std::vector<table_call> ops = table_since(before);
            check(block.argument == argument && kernel_since(before).empty(),
                  "commands other than 1 and 2 leave the argument and make no kernel call");
            check(code == qvx_command_shutdown
                      ? ops.size() == 1 && std::strcmp(ops[0].name, "shutdown_watchers") == 0
                      : ops.empty(),
                  "command 3 shuts the watchers down; an unknown code touches no table");
            check(written == expected, "the entry of an unknown code",
                  [&] { return fuzz::joined(written); });
        }

        std::vector<std::string> names;
        for (const std::string& name : fuzz::calls_since(before.middleware)) {
            if (name != "logerror") {
                names.push_back(name);
            }
        }
        check(names == std::vector<std::string>{"QVX_WAIT_EVENT_SEM", "QVX_RESET_EVENT_SEM",
                                                "QVX_POST_EVENT_SEM"},
              "one wait, one reset, one post", [&] { return fuzz::joined(names); });
        check(!recording::is_posted(&block.request_semaphore), "the request is reset");
        check(recording::is_posted(&block.done_semaphore) == (post_code == 0),
              "the done semaphore is posted unless the post failed");
        check_no_misuse();
    }
}

// Closes, through the system's own call, every handle the input left open: kept ones, and those
// whose close a fault stopped.
void close_what_is_open() {
    std::vector<HANDLE> open;
    for (const seam::kernel_call& c : seam::calls()) {
        if (c.name == "OpenProcess" && c.handle != nullptr) {
            open.push_back(c.handle);
        } else if (c.name == "CloseHandle" && c.result != 0) {
            for (auto o = open.begin(); o != open.end(); ++o) {
                if (*o == c.handle) {
                    open.erase(o);
                    break;
                }
            }
        }
    }
    for (HANDLE h : open) {
        platform_call_defaults.close_handle(h);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    seam::install();
    seam::skip_pauses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    recording::reset();
    seam::reset();
    table = fake_table{};
    input in{data, size};

    // The control thread's start, as far as a harness needs it: the own pid, the segments, the
    // command block's semaphores.
    recording::set_own_pid(monitor_pid);
    QVX_GETPID(&own_pid);
    node_data = &recording::node_data();
    nib_segment = &recording::nib();
    // The list's entries lie in the harness's slots: they are the segment's memory here.
    nib_region = {reinterpret_cast<uintptr_t>(slots),
                  reinterpret_cast<uintptr_t>(slots + slot_count)};
    qvx_command_block& block = node_data->command;
    QVX_CREATE_EVENT_SEM(&block.done_semaphore);
    QVX_CREATE_EVENT_SEM(&block.request_semaphore);
    block.code = qvx_command_none;

    adopt(in);
    serve(in);
    close_what_is_open();
    // What this input recorded goes with it: a run that left its records to the next run's
    // reset would end with more allocations than releases, which libFuzzer takes for a leak and
    // checks by running the input again under the leak checker.
    recording::reset();
    seam::reset();
    return 0;
}
