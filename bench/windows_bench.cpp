// Benchmark, Windows (run under Wine): the monitor qvxhlm01.exe on our QVXCALLS.dll and
// QVXCOLIB.dll, on a node of its own, with real Windows client processes
// (bench_windows_client), each figure beside its limit measured in the same run:
//  - death to cleanup at 1 and 63 watched: from the client's last instruction (it stamps the
//    clock into shared memory and calls ExitProcess), or from the benchmark's TerminateProcess
//    of it, to the end of its deregistration as the journal's CLEANUP line stamps it; beside a
//    bare WaitForSingleObject on a handle of the same client in another thread of this process,
//    on the same death;
//  - registration: client_attach (the command 1 exchange) as the client sees it, beside (in
//    turn before or after it) a round trip of events to another process that opens the client
//    once with OpenProcess, from the same client;
//  - components that bound both under Wine: a bare cross-process event round trip, one
//    OpenProcess, one journal-style append under its byte-range lock, the look at the path that
//    follows every record line, one mutex taken and given back.
// It prints median, p99 and the ratio of medians, and writes every sample to a samples file
// (bench/figures.h) that bench_monitor reads into its table and JSON. Wine is not Windows: the
// figures are ratios within one run, not times that Windows would show.
//
//   bench_windows [--rounds N] [--samples FILE] [--keep]
//
// The node lies in a directory of its own under the temporary directory, removed at the end
// (--keep leaves it). Every process it starts is ended by its pid at the end, on failure too: the
// pid names that process for as long as the benchmark holds the handle that CreateProcess gave.
// Main thread, with one waiter thread.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/windows_slots.h"
#include "node/files.h"
#include "node/listing.h"
#include "node/mapping.h"
#include "node/node.h"
#include "node/queue.h"
#include "node/records.h"
#include "tests/support/child.h"
#include "tests/support/poll.h"

namespace {

constexpr int warm_up_rounds = 5;
constexpr int round_limit_ms = 10000; // a death or a registration that takes longer fails
constexpr int start_limit_ms = 60000; // Wine starts processes slowly on a busy machine
constexpr int component_rounds = 500;
constexpr DWORD monitor_rights = 0x1F0400;
constexpr const char* requester_name = "BENCH.QVXNODE";

struct options {
    int rounds = 150;
    std::string samples;
    bool keep = false; // leave the work directory (the monitor's output, the journal) for a look
};

options opts;
sample_file results;
std::string work_dir;
std::string base; // of the run's named objects
windows_shared* shared = nullptr;
HANDLE ping = nullptr;
HANDLE pong = nullptr;
node_segment* seg = nullptr;
std::mt19937 chooser(12);

test_child monitor;
test_child echo;
std::unique_ptr<test_child> clients[windows_slot_count]; // by slot
unsigned name_counter = 0;

void end_everything();
void detach_waiter();

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "bench_windows: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    detach_waiter();
    end_everything();
    std::fprintf(stderr, "bench_windows: the node's files are left in %s\n", work_dir.c_str());
    std::exit(1);
}

// Ends and reaps every process of ours: clients, echo, monitor last.
void end_everything() {
    for (auto& c : clients) {
        if (c && c->pid != 0) {
            end_child(*c);
        }
    }
    for (auto& c : clients) {
        if (c && c->pid != 0) {
            reap_child(*c);
        }
        c.reset();
    }
    for (test_child* t : {&echo, &monitor}) {
        if (t->pid != 0) {
            end_child(*t);
            reap_child(*t);
        }
    }
}

int64_t wall_ns() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return (static_cast<int64_t>(ticks.QuadPart) - 116444736000000000LL) * 100;
}

// The system time minus the performance counter, from the tightest of a few paired reads: the
// journal stamps the system time, the clients and the waiter the counter.
int64_t wall_offset_ns() {
    return clock_offset_ns(windows_now_ns, wall_ns);
}

void progress(const char* what, int done, int total) {
    progress_line(false, what, done, total); // under Wine, its standard error is a pipe or file
}

// --- following the journal: the CLEANUP line of each pid, by reads of what was appended (no
// change notification: its wake-up would be paid inside the path measured). The run writes a
// few hundred lines, far below a rotation.

std::string journal_path;
os_file journal = os_no_file;
int64_t journal_offset = 0;
std::string partial;
std::map<int32_t, int64_t> cleanups;    // pid: the CLEANUP line's time, ns since 1970
std::map<std::string, int64_t> delsdls; // name: the DELSDL line's time
std::map<std::string, int> other_events;
int failed_cleanups = 0;

void take_line(const std::string& line) {
    journal_record r;
    if (!parse_journal_line(line, &r)) {
        ++other_events["(unreadable)"];
        return;
    }
    if (r.event == "CLEANUP") {
        cleanups[static_cast<int32_t>(r.number("for"))] = journal_time_ns(r.time);
        failed_cleanups += r.number("rc") != 0 ? 1 : 0;
        return;
    }
    if (r.event == "DELSDL") {
        if (const std::string* name = r.text("name")) {
            delsdls[*name] = journal_time_ns(r.time);
        }
        return;
    }
    for (const char* usual :
         {"CREATED", "INIT", "STARTED", "ACK", "STOP", "PURGE", "ENDED", "SWEEP"}) {
        if (r.event == usual) {
            return;
        }
    }
    ++other_events[r.event];
}

void tail_begin() {
    journal_path = node_directory() + std::string("\\journal");
    char why[512] = "";
    bool missing = false;
    journal = os_open_read(journal_path.c_str(), &missing, why, sizeof why);
    os_file_id id{};
    if (journal == os_no_file || !os_file_identity(journal, &id, &journal_offset)) {
        fail("cannot read the journal: %s", why);
    }
}

// Reads what was appended since the last read.
void tail_read() {
    char buffer[16384];
    char why[512] = "";
    for (;;) {
        int32_t n = os_read_at(journal, journal_path.c_str(), journal_offset, buffer, sizeof buffer,
                               why, sizeof why);
        if (n < 0) {
            fail("%s", why);
        }
        if (n == 0) {
            return;
        }
        journal_offset += n;
        partial.append(buffer, static_cast<size_t>(n));
        size_t start = 0, end;
        while ((end = partial.find('\n', start)) != std::string::npos) {
            take_line(partial.substr(start, end - start));
            start = end + 1;
        }
        partial.erase(0, start);
    }
}

// The time of the pid's CLEANUP line (ns since 1970), waited for every 2 ms (bounded).
int64_t wait_cleanup(int32_t pid, int limit_ms) {
    int64_t at = -1;
    bool seen = poll_until(
        [&] {
            tail_read();
            auto it = cleanups.find(pid);
            if (it == cleanups.end()) {
                Sleep(1); // with poll_until's, about 2 ms between reads
                return false;
            }
            at = it->second;
            cleanups.erase(it);
            return true;
        },
        limit_ms, 1);
    if (!seen) {
        fail("no CLEANUP line for pid %d within %d ms", static_cast<int>(pid), limit_ms);
    }
    return at;
}

// --- the waiter of the limit: WaitForSingleObject on one client's handle per death, in a
// thread of its own.

struct waiter_state {
    HANDLE go = nullptr; // auto-reset: a target is set
    std::atomic<HANDLE> target{nullptr};
    std::atomic<bool> quit{false};
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
    int64_t since_ns = 0; // just before the wait
    int64_t woke_ns = 0;  // -1: it timed out
    std::thread thread;
};

waiter_state waiter;

// On a failure: the thread may wait on a handle for a while yet; the exit ends it.
void detach_waiter() {
    if (waiter.thread.joinable()) {
        waiter.thread.detach();
    }
}

void waiter_run() {
    for (;;) {
        if (WaitForSingleObject(waiter.go, 1000) != WAIT_OBJECT_0) {
            if (waiter.quit.load()) {
                return;
            }
            continue;
        }
        if (waiter.quit.load()) {
            return;
        }
        HANDLE h = waiter.target.load();
        waiter.since_ns = windows_now_ns();
        waiter.armed.store(true);
        DWORD waited = WaitForSingleObject(h, round_limit_ms);
        int64_t woke = windows_now_ns();
        waiter.woke_ns = waited == WAIT_OBJECT_0 ? woke : -1;
        waiter.done.store(true);
    }
}

// Hands the handle over; returns once the thread is about to wait on it.
void waiter_arm(HANDLE h) {
    waiter.armed.store(false);
    waiter.done.store(false);
    waiter.target.store(h);
    SetEvent(waiter.go);
    if (!poll_until([] { return waiter.armed.load(); }, round_limit_ms, 1)) {
        fail("the waiter thread did not take its handle");
    }
}

void waiter_result(int64_t* since, int64_t* woke) {
    if (!poll_until([] { return waiter.done.load(); }, round_limit_ms + 2000, 1)) {
        fail("the waiter thread did not end its wait");
    }
    *since = waiter.since_ns;
    *woke = waiter.woke_ns;
}

// One bare event round trip to the echo process, from this thread: its duration, -1 when the
// echo did not answer.
int64_t bare_round_trip() {
    shared->echo_pid = 0;
    int64_t start = windows_now_ns();
    SetEvent(ping);
    bool answered = WaitForSingleObject(pong, round_limit_ms) == WAIT_OBJECT_0;
    int64_t end = windows_now_ns();
    return answered ? end - start : -1;
}

// --- processes

// Starts a client in a free slot and waits until it waits for orders: the slot.
int start_client() {
    int index = -1;
    for (int i = 0; i < windows_slot_count && index < 0; ++i) {
        index = clients[i] ? -1 : i;
    }
    if (index < 0) {
        fail("no free client slot");
    }
    windows_slot& s = shared->slots[index];
    s = windows_slot{};
    std::snprintf(s.name, sizeof s.name, "W%06u.QVXNODE", name_counter++ % 1000000);
    s.limit_first = name_counter % 2;
    clients[index] = std::make_unique<test_child>();
    if (!start_program(*clients[index], QVX_BENCH_CLIENT,
                       {"client", base, std::to_string(index)})) {
        fail("cannot start %s", QVX_BENCH_CLIENT);
    }
    return index;
}

bool gone(int index) {
    return wait_child(*clients[index], 0) != child_running;
}

// Waits until the client waits for orders; false when it ended first.
bool wait_waiting(int index) {
    windows_slot& s = shared->slots[index];
    if (!poll_until([&] { return s.state != windows_state_starting || gone(index); },
                    start_limit_ms, 1) ||
        s.state == windows_state_failed) {
        fail("client in slot %d did not start (state %u)", index, s.state);
    }
    return s.state == windows_state_waiting;
}

// False when the client has ended: its input has no reader.
bool send_order(int index, char order) {
    DWORD written = 0;
    return WriteFile(reinterpret_cast<HANDLE>(clients[index]->input), &order, 1, &written,
                     nullptr) &&
           written == 1;
}

// Orders the waiting client to register and waits for its answer; false when it ended first.
bool register_client(int index) {
    windows_slot& s = shared->slots[index];
    if (!send_order(index, windows_order_register)) {
        return false;
    }
    if (!poll_until([&] { return s.state == windows_state_registered || gone(index); },
                    round_limit_ms, 1)) {
        fail("client %d did not register within %d ms", s.pid, round_limit_ms);
    }
    if (s.state != windows_state_registered) {
        return false;
    }
    if (s.attach_rc != 0 || s.handle == qvx_no_monitor_handle || s.echo_ns < 0) {
        fail("client %d: client_attach gave %d (%s), handle %d, echo %lld", s.pid, s.attach_rc,
             node_rc_text(s.attach_rc), static_cast<int>(s.handle),
             static_cast<long long>(s.echo_ns));
    }
    return true;
}

void reap_client(int index) {
    if (wait_child(*clients[index], round_limit_ms) == child_running) {
        fail("client %d does not end", shared->slots[index].pid);
    }
    clients[index].reset();
}

// Clients that ended before their order. Wine does that now and then: after a process's end its
// server sends a SIGKILL to the Linux pid that the process had, which by then may be a new
// client's (the machine's pids wrap around quickly).
int lost_clients = 0;
constexpr int lost_limit = 20;

// A client that ended before its order: reaped, and its cleanup (when it had registered) taken
// from the journal, so that it counts for no later death.
void note_lost(int32_t pid) {
    if (pid != 0) {
        std::printf("  client %d ended before its order; replaced\n", static_cast<int>(pid));
    } else {
        std::printf("  a client ended while it started; replaced\n");
    }
    if (++lost_clients > lost_limit) {
        fail("%d clients ended before their orders", lost_clients);
    }
}

void drop_lost(int index) {
    windows_slot& s = shared->slots[index];
    note_lost(s.pid);
    bool registered = s.state == windows_state_registered;
    reap_client(index);
    if (registered) {
        wait_cleanup(s.pid, round_limit_ms);
    }
}

// Registers the started client, or one started in its place when it ended first: its slot.
// Its registration goes to reg when given.
int ready_client(int index, sample_row* reg) {
    while (!wait_waiting(index) || !register_client(index)) {
        drop_lost(index);
        index = start_client();
    }
    if (reg != nullptr) {
        reg->monitor.push_back(shared->slots[index].attach_ns);
        reg->limit.push_back(shared->slots[index].echo_ns);
    }
    return index;
}

// Queues the start message, starts the monitor and waits for the acknowledgement.
void start_monitor() {
    node_message* slot = nullptr;
    if (node_send(seg, 1, requester_name, "START", &slot) != node_ok) {
        fail("no room for the start message");
    }
    std::string output = work_dir + "\\monitor.out";
    if (!start_program(monitor, QVX_BENCH_MONITOR, {}, output.c_str())) {
        fail("cannot start %s", QVX_BENCH_MONITOR);
    }
    bool answered = poll_until(
        [&] { return node_wait_answer(seg, slot, 50) || wait_child(monitor, 0) != child_running; },
        start_limit_ms, 1);
    bool acknowledged = answered && slot->state == message_answered && slot->acknowledged != 0 &&
                        slot->return_code == 0;
    node_drop(seg, slot);
    if (!acknowledged) {
        fail("the monitor did not acknowledge its start (its output: %s)", output.c_str());
    }
}

bool stop_monitor() {
    node_message* slot = nullptr;
    if (node_send(seg, qvx_request_stop, requester_name, "STOP", &slot) != node_ok) {
        return false;
    }
    bool answered = poll_until([&] { return node_wait_answer(seg, slot, 50); }, start_limit_ms, 1);
    node_drop(seg, slot);
    int status = wait_child(monitor, start_limit_ms);
    return answered && status == 0;
}

// --- the figures

sample_row& new_row(const std::string& id, const std::string& label, const std::string& limit_label,
                    double goal_median, double goal_p99) {
    sample_row row;
    row.id = id;
    row.label = label;
    row.limit_label = limit_label;
    row.goal_median_ratio = goal_median;
    row.goal_p99_ratio = goal_p99;
    results.rows.push_back(row);
    return results.rows.back();
}

void print_row(const sample_row& row) {
    summary m = summarize(row.monitor);
    std::printf("%s (%zu samples)\n", row.label.c_str(), m.count);
    std::printf("  %-48s median %9.1f us   p99 %9.1f us\n", "monitor", m.median_us, m.p99_us);
    if (!row.limit.empty()) {
        summary l = summarize(row.limit);
        std::printf("  %-48s median %9.1f us   p99 %9.1f us\n", row.limit_label.c_str(),
                    l.median_us, l.p99_us);
        std::printf("  ratio of medians %.2f, of p99 %.2f\n",
                    l.median_us > 0 ? m.median_us / l.median_us : 0,
                    l.p99_us > 0 ? m.p99_us / l.p99_us : 0);
    }
    std::fflush(stdout);
}

// Starts clients until the fleet has size of them, all registered. Registrations go to reg
// when given.
void grow_fleet(std::vector<int>& fleet, int size, sample_row* reg) {
    size_t first = fleet.size();
    while (fleet.size() < static_cast<size_t>(size)) {
        fleet.push_back(start_client());
    }
    for (size_t i = first; i < fleet.size(); ++i) {
        fleet[i] = ready_client(fleet[i], reg);
    }
}

// Ends every client of the fleet, waits for their cleanups, reaps them.
void end_fleet(std::vector<int>& fleet) {
    std::vector<int32_t> pids;
    for (int index : fleet) {
        pids.push_back(shared->slots[index].pid);
        end_child(*clients[index]);
    }
    for (int32_t pid : pids) {
        wait_cleanup(pid, round_limit_ms * 3);
    }
    for (int index : fleet) {
        reap_client(index);
    }
    fleet.clear();
}

// Deaths one after another at the fleet's size, each client chosen at random and replaced by a
// new one that registers (into reg, when given). terminate: the benchmark ends the client with
// TerminateProcess instead of the client's own ExitProcess.
void deaths(std::vector<int>& fleet, bool terminate, sample_row* reg) {
    const int size = static_cast<int>(fleet.size());
    std::string id = "windows.death." + std::to_string(size) + (terminate ? ".terminate" : "");
    std::string label = "5. Windows death to cleanup, " + std::to_string(size) + " watched" +
                        (terminate ? ", TerminateProcess" : "");
    sample_row row;
    std::vector<int64_t> woke_to_delsdl, delsdl_to_cleanup, beyond, round_trips;
    int late_waits = 0;
    for (int round = 0; round < warm_up_rounds + opts.rounds; ++round) {
        size_t position = std::uniform_int_distribution<size_t>(0, fleet.size() - 1)(chooser);
        int index = fleet[position];
        windows_slot& s = shared->slots[index];
        int32_t pid = s.pid;
        std::string name = s.name;
        if (gone(index)) {
            drop_lost(index);
            fleet[position] = ready_client(start_client(), nullptr);
            --round;
            continue;
        }
        tail_read();
        cleanups.erase(pid); // a line of an earlier process with the pid
        delsdls.erase(name);
        HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        if (h == nullptr) {
            fail("OpenProcess(%d): error %lu", static_cast<int>(pid), GetLastError());
        }
        waiter_arm(h);
        int64_t offset_before = wall_offset_ns();
        int64_t ended_ns = -1;
        bool ordered = true;
        if (terminate) {
            Sleep(2); // as the client does: the waiter waits by now
            ended_ns = windows_now_ns();
            TerminateProcess(static_cast<HANDLE>(clients[index]->process), 1);
        } else {
            ordered = send_order(index, windows_order_exit);
        }
        int64_t cleanup_wall = wait_cleanup(pid, round_limit_ms);
        int64_t since = 0, woke = 0;
        waiter_result(&since, &woke);
        if (woke < 0) {
            fail("the wait on client %d saw no end", static_cast<int>(pid));
        }
        int64_t offset = (offset_before + wall_offset_ns()) / 2;
        int64_t round_trip = bare_round_trip(); // in the same conditions, between deaths
        if (!terminate) {
            ended_ns = s.exit_ns; // 0 when it ended before the order: no fair pair
        }
        CloseHandle(h);
        reap_client(index);
        if (!ordered) {
            note_lost(pid);
        }
        fleet[position] = ready_client(start_client(), round < warm_up_rounds ? nullptr : reg);
        if (!ordered) {
            --round; // no death of ours: the round again
            continue;
        }
        if (round < warm_up_rounds) {
            continue;
        }
        if (ended_ns <= 0 || since > ended_ns) {
            ++late_waits;
            continue;
        }
        row.monitor.push_back(cleanup_wall - offset - ended_ns);
        row.limit.push_back(woke - ended_ns);
        beyond.push_back(cleanup_wall - offset - woke);
        if (round_trip >= 0) {
            round_trips.push_back(round_trip);
        }
        auto d = delsdls.find(name);
        if (d != delsdls.end()) {
            woke_to_delsdl.push_back(d->second - offset - woke);
            delsdl_to_cleanup.push_back(cleanup_wall - d->second);
        }
        progress("deaths", round + 1 - warm_up_rounds, opts.rounds);
    }
    sample_row& kept = new_row(id, label, "limit: WaitForSingleObject on the same handle", 1.25, 2);
    kept.monitor = row.monitor;
    kept.limit = row.limit;
    print_row(kept);
    // The monitor's share, from the moment a bare wait saw the end.
    new_row(id + ".woke_to_delsdl", "  step: wait woke to DELSDL line", "", 0, 0).monitor =
        woke_to_delsdl;
    print_row(results.rows.back());
    new_row(id + ".delsdl_to_cleanup", "  step: DELSDL line to CLEANUP line", "", 0, 0).monitor =
        delsdl_to_cleanup;
    print_row(results.rows.back());
    new_row(id + ".beyond", "  step: wait woke to CLEANUP line", "", 0, 0).monitor = beyond;
    print_row(results.rows.back());
    new_row(id + ".round_trip", "  bare event round trip, between the deaths", "", 0, 0).monitor =
        round_trips;
    print_row(results.rows.back());
    // What bounds it under Wine: every step of the path is a request to the one wineserver
    // process, and a bare cross-process event round trip is a few of them.
    double share = summarize(beyond).median_us;
    double trip = summarize(round_trips).median_us;
    if (trip > 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s: the monitor's share beyond the wait is %.1f bare Wine event round "
                      "trips (medians)",
                      id.c_str(), share / trip);
        std::printf("  %s\n", text);
        results.notes.push_back(text);
    }
    if (late_waits > 0) {
        results.notes.push_back(id + ": " + std::to_string(late_waits) +
                                " deaths left out, the wait began after the client's end");
    }
}

// Interleaved costs of the single operations that the Wine paths are made of.
void components() {
    std::vector<int64_t> round_trip, open_close, append, check, mutex;
    std::string scratch = work_dir + "\\scratch";
    char why[512] = "";
    os_file file = os_open_append(scratch.c_str(), why, sizeof why);
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    os_file_id id{};
    int64_t size = 0;
    if (file == os_no_file || m == nullptr || !os_file_identity(file, &id, &size)) {
        fail("component set-up: %s", why);
    }
    const char line[] = "2026-01-01T00:00:00.000000Z\t12345\tCLEANUP\tfor=12345\trc=0\n";
    DWORD me = GetCurrentProcessId();
    for (int i = 0; i < component_rounds; ++i) {
        int64_t t0 = windows_now_ns();
        bool answered = bare_round_trip() >= 0;
        int64_t t1 = windows_now_ns();
        HANDLE h = OpenProcess(monitor_rights, FALSE, me);
        if (h != nullptr) {
            CloseHandle(h);
        }
        int64_t t2 = windows_now_ns();
        bool written = os_append(file, scratch.c_str(), line, sizeof line - 1, why, sizeof why);
        int64_t t3 = windows_now_ns();
        bool named = os_path_names(scratch.c_str(), id, &size);
        int64_t t4 = windows_now_ns();
        bool taken = WaitForSingleObject(m, round_limit_ms) == WAIT_OBJECT_0;
        ReleaseMutex(m);
        int64_t t5 = windows_now_ns();
        if (!answered || h == nullptr || !written || !named || !taken) {
            fail("component measurement failed (%s)", why);
        }
        round_trip.push_back(t1 - t0);
        open_close.push_back(t2 - t1);
        append.push_back(t3 - t2);
        check.push_back(t4 - t3);
        mutex.push_back(t5 - t4);
    }
    os_close_file(file);
    CloseHandle(m);
    std::remove(scratch.c_str());
    new_row("windows.component.round_trip", "component (Wine): cross-process event round trip", "",
            0, 0)
        .monitor = round_trip;
    new_row("windows.component.open_process", "component (Wine): OpenProcess + CloseHandle", "", 0,
            0)
        .monitor = open_close;
    new_row("windows.component.append", "component (Wine): journal append under its lock", "", 0, 0)
        .monitor = append;
    new_row("windows.component.path_check", "component (Wine): path check after a record line", "",
            0, 0)
        .monitor = check;
    new_row("windows.component.mutex", "component (Wine): mutex wait + release", "", 0, 0).monitor =
        mutex;
    for (size_t i = results.rows.size() - 5; i < results.rows.size(); ++i) {
        print_row(results.rows[i]);
    }
}

// The run's named objects (mapping, ping, pong) and the echo process.
void begin_shared() {
    base = "qvx-winbench-" + std::to_string(GetCurrentProcessId());
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, windows_shared_size,
                           windows_object_name(base, "map").c_str());
    ping = CreateEventA(nullptr, FALSE, FALSE, windows_object_name(base, "ping").c_str());
    pong = CreateEventA(nullptr, FALSE, FALSE, windows_object_name(base, "pong").c_str());
    waiter.go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (mapping == nullptr || ping == nullptr || pong == nullptr || waiter.go == nullptr) {
        fail("cannot create the run's objects: error %lu", GetLastError());
    }
    shared = static_cast<windows_shared*>(
        MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, windows_shared_size));
    if (shared == nullptr) {
        fail("cannot map the run's slots: error %lu", GetLastError());
    }
    std::string output = work_dir + "\\echo.out";
    if (!start_program(echo, QVX_BENCH_CLIENT,
                       {"echo", base, std::to_string(GetCurrentProcessId())}, output.c_str()) ||
        !poll_until([] { return shared->echo_ready != 0; }, start_limit_ms, 1)) {
        fail("the echo process did not start (its output: %s)", output.c_str());
    }
}

void end_echo() {
    shared->echo_stop = 1;
    SetEvent(ping);
    if (wait_child(echo, round_limit_ms) == child_running) {
        fail("the echo process does not end");
    }
}

// Removes the node (unmapped and closed by now: Windows removes no file that is open), then
// the outputs and the work directory. What cannot be removed is said, not fatal.
void remove_work() {
    char why[512] = "";
    bool removed = node_remove(why, sizeof why) == node_ok;
    for (const char* name : {"monitor.out", "echo.out"}) {
        std::string path = work_dir + "\\" + name;
        removed = os_remove_file(path.c_str(), why, sizeof why) && removed;
    }
    removed =
        removed && os_remove_directory(work_dir.c_str(), why, sizeof why) == os_directory_removed;
    if (!removed) {
        std::fprintf(stderr, "bench_windows: %s is left: %s\n", work_dir.c_str(), why);
    }
}

const char* wine_version() {
    using version_call = const char* (*)();
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto call = ntdll == nullptr ? nullptr
                                 : reinterpret_cast<version_call>(reinterpret_cast<void*>(
                                       GetProcAddress(ntdll, "wine_get_version")));
    return call == nullptr ? "none (Windows)" : call();
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_windows [--rounds N] [--samples FILE] [--keep]\n");
    std::exit(2);
}

void parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--keep") {
            opts.keep = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
        }
        std::string v = argv[++i];
        if (a == "--rounds") {
            opts.rounds = std::atoi(v.c_str());
        } else if (a == "--samples") {
            opts.samples = v;
        } else {
            usage();
        }
    }
    if (opts.rounds < 1) {
        usage();
    }
}

} // namespace

int main(int argc, char** argv) {
    parse(argc, argv);
    std::error_code error;
    std::filesystem::path dir = std::filesystem::temp_directory_path(error) /
                                ("qvx-winbench-" + std::to_string(GetCurrentProcessId()));
    if (error || !std::filesystem::create_directory(dir, error)) {
        fail("cannot make the work directory %s", dir.string().c_str());
    }
    work_dir = dir.string();
    std::string node_dir = (dir / "node").string();
    _putenv_s("QVX_NODE_DIR", node_dir.c_str());
    char why[512] = "";
    if (node_create(why, sizeof why) != node_ok || (seg = node_attach(false)) == nullptr) {
        fail("cannot create the node in %s: %s", node_dir.c_str(), why);
    }
    begin_shared();
    waiter.thread = std::thread(waiter_run);
    tail_begin();
    start_monitor();
    std::printf("monitor pid %lu on node %s (Wine %s)\n\n", static_cast<unsigned long>(monitor.pid),
                node_dir.c_str(), wine_version());
    results.settings.push_back({"wine", wine_version()});
    results.settings.push_back({"rounds", std::to_string(opts.rounds)});

    std::printf("== components\n");
    components();

    std::vector<int> fleet;
    sample_row reg;
    std::printf("\n== death to cleanup, 1 watched (ExitProcess)\n");
    grow_fleet(fleet, 1, nullptr);
    deaths(fleet, false, nullptr);
    std::printf("\n== death to cleanup, 63 watched (ExitProcess)\n");
    grow_fleet(fleet, 63, &reg);
    deaths(fleet, false, &reg);
    std::printf("\n== death to cleanup, 63 watched (TerminateProcess)\n");
    deaths(fleet, true, &reg);
    sample_row& kept = new_row("windows.register", "5. Windows registration (client_attach)",
                               "limit: event round trip + OpenProcess", 1.5, 0);
    kept.monitor = reg.monitor;
    kept.limit = reg.limit;
    std::printf("\n");
    print_row(kept);
    end_fleet(fleet);

    std::printf("\n== stop\n");
    bool stopped = stop_monitor();
    waiter.quit.store(true);
    SetEvent(waiter.go);
    waiter.thread.join();
    end_echo();
    tail_read();
    if (failed_cleanups > 0) {
        results.notes.push_back("windows: " + std::to_string(failed_cleanups) +
                                " CLEANUP lines with a result other than 0");
    }
    for (const auto& [event, count] : other_events) {
        results.notes.push_back("windows: journal " + event + " " + std::to_string(count));
    }
    if (size_t entries = read_log().size(); entries > 0) {
        results.notes.push_back("windows: " + std::to_string(entries) +
                                " entries in the error log");
    }
    if (lost_clients > 0) {
        results.notes.push_back("windows: " + std::to_string(lost_clients) +
                                " clients ended before their orders (Wine's SIGKILL to a reused "
                                "pid), replaced");
    }
    results.notes.push_back("windows: under Wine, which is not Windows: ratios within one run, "
                            "not times");
    os_close_file(journal);
    node_close_records();
    os_unmap_segment(seg);
    if (opts.keep) {
        std::printf("the work directory stays: %s\n", work_dir.c_str());
    } else {
        remove_work();
    }
    if (!opts.samples.empty() && !write_sample_file(opts.samples, results)) {
        fail("cannot write %s", opts.samples.c_str());
    }
    if (!stopped) {
        std::fprintf(stderr, "bench_windows: the monitor did not stop with status 0\n");
        return 1;
    }
    return 0;
}
