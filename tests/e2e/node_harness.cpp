// End-to-end harness for both targets: temporary nodes, the monitor's start and stop, client
// processes, and what the node records.
#include "tests/e2e/node_harness.h"
#include "tests/e2e/journal_events.h"
#include "tests/support/poll.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "node/entries.h"
#include "node/node.h"
#include "node/mapping.h"
#include "node/monitor.h"
#include "node/queue.h"
#include "node/records.h"

const char* const monitor_program = QVX_E2E_MONITOR;
const char* const client_program = QVX_E2E_CLIENT;

namespace {

constexpr const char* requester_name = "E2E.QVXNODE";

// Removes the tree, each file and directory once, and leaves what cannot be removed: a file that
// some process still holds open on Windows stays until it is closed, and removing it again and
// again, as std::filesystem::remove_all does there, would never end.
void remove_tree(const std::filesystem::path& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link to a directory is removed as a link and the
    // tree it points to is left untouched.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) {
        // The children are collected first because removing entries while a directory is being
        // iterated may or may not affect what the iterator still returns.
        std::vector<std::filesystem::path> children;
        for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
            children.push_back(entry.path());
        }
        for (const auto& child : children) {
            remove_tree(child);
        }
    }
    // By now a directory is empty unless some child could not be removed. In that case this
    // removal fails too, and the error is dropped.
    std::filesystem::remove(path, ignored);
}

std::string read_text(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, while setenv below keeps it with an empty
    // value.
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void node_harness::SetUp() {
#ifndef _WIN32
    // A pipe to each client: the full table's worth of them.
    rlimit files{};
    // A process may raise its soft limit up to the hard one without special rights. If that fails,
    // the test goes on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
#endif
    static int made = 0;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::filesystem::path path;
    std::error_code error;
    // create_directory returns false without an error when the directory already exists, so the
    // loop tries the next number: after qvx-e2e-4120-1 comes qvx-e2e-4120-2. A real error ends the
    // loop and is reported below.
    do {
        path = base / ("qvx-e2e-" + std::to_string(node_own_pid()) + "-" + std::to_string(++made));
    } while (!std::filesystem::create_directory(path, error) && !error);
    ASSERT_FALSE(error) << path.string() << ": " << error.message();
    dir = path.string();
    node_dir = (path / "node").string();
    // This must come before the first call of node_directory(), whose result then stays fixed for
    // the process.
    set_environment("QVX_NODE_DIR", node_dir);
    // The runtime resolves its directory once per process: one test per process, as ctest runs
    // them.
    ASSERT_EQ(std::string(node_directory()), node_dir) << "run each test in a process of its own";
    char why[512] = "";
    ASSERT_EQ(node_create(why, sizeof why), node_ok) << why;
    seg = node_attach(false);
    ASSERT_NE(seg, nullptr) << node_failure();
}

void node_harness::TearDown() {
    // All processes are told to end before any is waited for, so that they can end side by side
    // instead of one after the other.
    for (auto& [pid, p] : processes) {
        if (!p.reaped) {
            end_child(*p.child);
        }
    }
    for (auto& [pid, p] : processes) {
        if (!p.reaped) {
            EXPECT_NE(reap(pid, limit_ms), child_running) << "pid " << pid << " stays";
        }
    }
    processes.clear();
    // The node's files go with the directory; Windows removes no file that is mapped or open.
    if (seg != nullptr) {
        // seg is null here when SetUp failed before attaching, as googletest runs TearDown even
        // then.
        os_unmap_segment(seg);
        seg = nullptr;
    }
    node_close_records();
    remove_tree(dir);
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " stays";
}

int32_t node_harness::launch(const char* program, const std::vector<std::string>& arguments) {
    process p;
    p.child = std::make_unique<test_child>();
    p.output = dir + "/output." + std::to_string(++outputs);
    if (!start_program(*p.child, program, arguments, p.output.c_str())) {
        ADD_FAILURE() << "cannot start " << program;
        return 0;
    }
    // The record enters the map only once the program has started, so TearDown never waits for a
    // child that does not exist. A pid that the system gives out again replaces the older record.
    auto pid = static_cast<int32_t>(p.child->pid);
    processes[pid] = std::move(p);
    return pid;
}

int32_t node_harness::launch_monitor() {
    return launch(monitor_program, {});
}

std::string node_harness::output_of(int32_t pid) const {
    auto it = processes.find(pid);
    return it == processes.end() ? "" : read_text(it->second.output);
}

int32_t node_harness::start_monitor(const std::function<void()>& meanwhile) {
    node_message* slot = nullptr;
    // The message is queued before the monitor is launched, so it is already waiting when the
    // monitor comes up. From here on each way out must drop the slot.
    if (node_send(seg, 1, requester_name, "START", &slot) != node_ok) {
        ADD_FAILURE() << "no room for the start message";
        return 0;
    }
    int32_t pid = launch_monitor();
    if (pid == 0) {
        node_drop(seg, slot);
        return 0;
    }
    if (meanwhile) {
        meanwhile();
    }
    // Each round waits up to 50 ms for the answer and then looks whether the monitor still runs,
    // so one that dies at once fails the test without using up limit_ms.
    bool answered =
        poll_until([&] { return node_wait_answer(seg, slot, 50) || !running(pid); }, limit_ms);
    // The poll also succeeds when the monitor has ended, so the slot's state decides whether there
    // was an answer.
    answered = answered && slot->state == message_answered;
    // The slot's fields are read before node_drop gives it back.
    bool acknowledged = answered && slot->acknowledged != 0 && slot->return_code == 0;
    node_drop(seg, slot);
    if (!acknowledged) {
        ADD_FAILURE() << "the monitor (pid " << pid << ") did not acknowledge its start:\n"
                      << output_of(pid);
        return 0;
    }
    return pid;
}

int node_harness::stop_monitor() {
    int32_t pid = 0;
    node_monitor(seg, &pid);
    // Only a monitor in this test's own map can be waited for; pid stays 0 if no other value is
    // stored.
    if (processes.count(pid) == 0) {
        ADD_FAILURE() << "no monitor of this test runs (node's monitor: " << pid << ")";
        return child_running;
    }
    node_message* slot = nullptr;
    if (node_send(seg, qvx_request_stop, requester_name, "STOP", &slot) != node_ok) {
        ADD_FAILURE() << "no room for the stop request";
        return child_running;
    }
    bool answered =
        poll_until([&] { return node_wait_answer(seg, slot, 50) || !running(pid); }, limit_ms);
    // A failure here does not return, so the slot is still dropped and the monitor's end is still
    // awaited.
    EXPECT_TRUE(answered && slot->acknowledged != 0) << "stop request not acknowledged";
    node_drop(seg, slot);
    int status = wait_end(pid);
    EXPECT_NE(status, child_running) << "the monitor did not end:\n" << output_of(pid);
    return status;
}

int32_t node_harness::start_client(const std::string& mode, const std::string& name) {
    std::vector<std::string> arguments = {mode};
    // An empty name is left out altogether, so the client gets one argument and not a second,
    // empty one.
    if (!name.empty()) {
        arguments.push_back(name);
    }
    return start_client(arguments);
}

int32_t node_harness::start_client(const std::vector<std::string>& arguments) {
    return launch(client_program, arguments);
}

int node_harness::reap(int32_t pid, int limit) {
    auto it = processes.find(pid);
    if (it == processes.end()) {
        ADD_FAILURE() << "pid " << pid << " is no process of this test";
        return -2;
    }
    process& p = it->second;
    // The child is waited for successfully only once; later calls return the kept status. While it
    // still runs nothing is stored, so a call may time out and a later one try again.
    if (!p.reaped) {
        int status = wait_child(*p.child, limit);
        if (status == child_running) {
            return status;
        }
        p.reaped = true;
        p.status = status;
    }
    return p.status;
}

void node_harness::kill_process(int32_t pid) {
    // at() throws for a pid that this test did not start.
    ASSERT_TRUE(end_child(*processes.at(pid).child)) << pid;
    EXPECT_EQ(reap(pid, limit_ms), child_ended) << pid;
}

void node_harness::kill_unreaped(int32_t pid) {
    // The record stays unreaped, so TearDown finishes it. Calling running() or wait_end() for this
    // pid before then would reap it and give up the state the test wants.
    ASSERT_TRUE(end_child(*processes.at(pid).child)) << pid;
}

int node_harness::let_end(int32_t pid) {
    close_input(*processes.at(pid).child);
    return wait_end(pid);
}

int node_harness::wait_end(int32_t pid) {
    return reap(pid, limit_ms);
}

bool node_harness::running(int32_t pid) {
    // A limit of 0 only looks. If the process has ended, this reaps it as a side effect, and
    // wait_end() still returns its status afterwards.
    return reap(pid, 0) == child_running;
}

std::vector<entry_row> node_harness::entries() {
    std::vector<entry_row> rows;
    if (QVX_REQ_SEM(&seg->nib.semaphore, limit_ms) != node_ok) {
        ADD_FAILURE() << "the NIB segment's semaphore stays taken";
        return rows;
    }
    std::vector<qvx_process_entry*> found(node_entry_count);
    int n = node_list_entries(seg, found.data(), node_entry_count);
    for (int i = 0; i < n; ++i) {
        // The rows are copied while the semaphore is held, because the entries lie in the shared
        // segment and may change once it is released.
        rows.push_back({found[i]->pid, found[i]->resource_name, found[i]->monitor_handle});
    }
    QVX_REL_SEM(&seg->nib.semaphore);
    return rows;
}

// The result points into rows, so it is valid only while the caller keeps that vector unchanged.
const entry_row* node_harness::entry_of(int32_t pid, std::vector<entry_row>& rows) {
    for (const entry_row& row : rows) {
        if (row.pid == pid) {
            return &row;
        }
    }
    return nullptr;
}

bool node_harness::registered(int32_t pid) {
    std::vector<entry_row> rows = entries();
    const entry_row* row = entry_of(pid, rows);
    // An entry can be in the list without a monitor handle; such a process is listed but not
    // registered.
    return row != nullptr && row->handle != qvx_no_monitor_handle;
}

bool node_harness::listed(int32_t pid) {
    std::vector<entry_row> rows = entries();
    return entry_of(pid, rows) != nullptr;
}

bool node_harness::cleaned_up(int32_t pid) {
    return count_events("CLEANUP", "for", pid) > 0;
}

std::vector<journal_record> node_harness::journal() const {
    return read_journal();
}

std::vector<log_record> node_harness::log() const {
    return read_log();
}

int node_harness::count_events(const std::string& event, const std::string& key,
                               int64_t value) const {
    return count_journal_events(journal(), event, key, value);
}

int node_harness::count_events(const std::string& event, const std::string& key,
                               const std::string& value) const {
    return count_journal_events(journal(), event, key, value);
}
