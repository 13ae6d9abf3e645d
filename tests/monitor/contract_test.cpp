// The contract between the monitor and the node (middleware/qvxhlm01.h), held from both sides:
// the monitor's own error-log entries, as the kernel seam's faults make it write them, read by
// the node's picture of the ACBs (node/acb_picture.h); and that picture kept beside the
// monitor's thread_data through registrations, a removal and a failed cleanup. An entry or a
// placement that one side changes and the other does not follow fails here.
#include <algorithm>
#include <string>
#include <vector>

#include "core/state.h"
#include "node/acb_picture.h"
#include "service/monitor.h"
#include "tests/monitor/service_fixture.h"
#include "tests/support/child.h"
#include "tests/support/kernel_seam.h"
#include "watch/acb_table.h"
#include "watch/registration.h"

using namespace recording;
using namespace service_fixture;
using ::testing::IsEmpty;

namespace {

// The node's picture, as the segment holds it (large: static).
node_watching picture;

uint32_t value_of(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

// What the node reads in one of the monitor's entries.
node_entry_meaning meaning_of(const log_record& e) {
    const char* inserts[3] = {};
    int32_t count = static_cast<int32_t>(std::min<size_t>(e.inserts.size(), 3));
    for (int32_t i = 0; i < count; ++i) {
        inserts[i] = e.inserts[static_cast<size_t>(i)].c_str();
    }
    return node_entry_meaning_of(e.message, count, inserts);
}

// Every ACB full, as 2,016 registrations would leave the table, or the counts put back as they
// were before the stop, which signals each ACB in use.
uint32_t counts_before[acb_count];
bool table_filled = false;

void fill_table() {
    lock_table();
    for (int32_t k = 0; k < acb_count; ++k) {
        counts_before[k] = thread_data[k].pids[0];
        thread_data[k].pids[0] = acb_size;
    }
    table_filled = true;
    unlock_table();
}

void unfill_table() {
    lock_table();
    for (int32_t k = 0; k < acb_count && table_filled; ++k) {
        thread_data[k].pids[0] = counts_before[k];
    }
    table_filled = false;
    unlock_table();
}

// --- The monitor's entry for each fault, read by the node ------------------------------------

enum class exchange_kind { registration, deregistration, unknown_code };

struct seam_fault {
    const char* name;
    void (*arrange)(); // the fault, made just before the exchange that meets it
    exchange_kind kind;
    bool serving;              // the node takes the entry as the exchange's
    bool refused;              // the registration is answered with -1
    node_watch_state state;    // the registered process's state in the picture afterwards
    bool entry_after_exchange; // the entry may come after the answer (a watcher writes it)
};

void no_fault() {}

const seam_fault seam_faults[] = {
    {"TableFull", fill_table, exchange_kind::registration, true, false, watch_table_full, false},
    {"CreateEventFails", [] { seam::fail_call("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY); },
     exchange_kind::registration, true, false, watch_no_watcher, false},
    {"ThreadStartFails", [] { seam::fail_call("_beginthread", 1, ERROR_NOT_ENOUGH_MEMORY); },
     exchange_kind::registration, true, false, watch_no_watcher, false},
    {"OpenProcessFails", [] { seam::fail_call("OpenProcess", 1, ERROR_ACCESS_DENIED); },
     exchange_kind::registration, true, true, watch_unknown, false},
    {"CloseFails",
     [] { seam::fail_call("CloseHandle", 1, ERROR_ACCESS_DENIED, seam::from_then_on); },
     exchange_kind::deregistration, true, false, watch_unknown, false},
    {"UnknownCode", no_fault, exchange_kind::unknown_code, true, false, watch_watched, false},
    {"WaitFails", [] { seam::fail_call("WaitForMultipleObjects", 1, ERROR_NOT_ENOUGH_MEMORY); },
     exchange_kind::registration, false, false, watch_watched, true},
};

class seam_fault_test : public MonitorTest, public ::testing::WithParamInterface<seam_fault> {
  protected:
    void TearDown() override {
        unfill_table();
        queue_message(qvx_request_stop, "CLIENT09.QVXNODE");
        int status = -1;
        EXPECT_TRUE(monitor_returned(status));
        MonitorTest::TearDown();
    }

    // The node's side of an exchange's answer: a handle placed with the reason that the entries
    // written while it was served gave (as node/watching.cpp keeps it), or taken out.
    void node_sees(int32_t code, int32_t argument, int32_t answer, int32_t pid, size_t first) {
        uint32_t reason = 0;
        for (const log_record& e : log_entries_since(first)) {
            node_entry_meaning m = meaning_of(e);
            if (m.serving && m.unwatched != 0) {
                reason = m.unwatched;
            }
        }
        if (code == qvx_command_register && answer != -1) {
            node_picture_place(picture, pid, static_cast<uint32_t>(answer), reason);
        } else if (code == qvx_command_deregister) {
            node_picture_remove(picture, static_cast<uint32_t>(argument));
        }
    }
};

TEST_P(seam_fault_test, the_monitors_entry_gives_the_node_its_watch_state) {
    const seam_fault& c = GetParam();
    node_picture_clear(picture);
    test_child child;
    ASSERT_TRUE(start_child(child));
    auto pid = static_cast<int32_t>(child.pid);
    queue_message(0, "CLIENT01.QVXNODE");
    start_monitor();
    ASSERT_TRUE(serving());

    int32_t handle = -1;
    if (c.kind != exchange_kind::registration) {
        size_t first = entry_count();
        handle = exchange(qvx_command_register, pid);
        ASSERT_NE(handle, -1);
        node_sees(qvx_command_register, pid, handle, pid, first);
        ASSERT_THAT(entry_texts(), IsEmpty());
    }

    size_t first = entry_count();
    c.arrange();
    int32_t code = c.kind == exchange_kind::registration     ? qvx_command_register
                   : c.kind == exchange_kind::deregistration ? qvx_command_deregister
                                                             : 7;
    int32_t argument = c.kind == exchange_kind::registration ? pid : handle;
    int32_t answer = exchange(code, argument);
    if (c.entry_after_exchange) {
        ASSERT_TRUE(wait_for_call("logerror", 1));
    }
    seam::heal("CloseHandle");
    if (c.kind == exchange_kind::registration) {
        handle = answer;
        EXPECT_EQ(answer == -1, c.refused);
    }

    std::vector<log_record> written = log_entries_since(first);
    ASSERT_EQ(written.size(), 1u) << entries_dump(entry_texts());
    EXPECT_EQ(meaning_of(written[0]).serving, c.serving) << entry_texts()[0];
    node_sees(code, argument, answer, pid, first);
    EXPECT_EQ(node_picture_state(picture, static_cast<uint32_t>(handle), pid), c.state)
        << entry_texts()[0];
}

INSTANTIATE_TEST_SUITE_P(faults, seam_fault_test, ::testing::ValuesIn(seam_faults),
                         [](const auto& c) { return std::string(c.param.name); });

// --- The picture beside thread_data ----------------------------------------------------------

// A handle that can be waited on and becomes signalled only when the test sets it.
HANDLE stand_in() {
    return platform_call_defaults.create_event(nullptr, TRUE, FALSE, nullptr);
}

bool stand_in_ended(uint32_t handle) {
    return platform_call_defaults.wait_for_single_object(
               reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), 0) == WAIT_OBJECT_0;
}

// thread_data as the picture should show it: for each ACB in use, its processes' handles and
// pids in order, as text.
std::string table_text() {
    std::string text;
    lock_table();
    for (int32_t k = 0; k < acb_count; ++k) {
        const acb& block = thread_data[k];
        if (block.pids[0] == 0) {
            continue;
        }
        text += "acb " + std::to_string(k) + ":";
        for (uint32_t j = 1; j < block.pids[0]; ++j) {
            text += " " + std::to_string(value_of(block.handles[j])) + "/" +
                    std::to_string(block.pids[j]);
        }
        text += "\n";
    }
    unlock_table();
    return text;
}

std::string picture_text() {
    std::string text;
    for (int32_t k = 0; k < acb_count; ++k) {
        const node_acb_mirror& acb = picture.acbs[k];
        if (acb.in_use == 0) {
            continue;
        }
        text += "acb " + std::to_string(k) + ":";
        for (uint32_t j = 0; j < acb.count; ++j) {
            text += " " + std::to_string(acb.places[j].handle) + "/" +
                    std::to_string(acb.places[j].pid);
        }
        text += "\n";
    }
    return text;
}

class picture_beside_table : public ::testing::Test {
  protected:
    void SetUp() override {
        seam::install();
        seam::skip_pauses();
        own_pid = 4242;
        nib_segment = &recording::nib();
        node_picture_clear(picture);
    }

    void TearDown() override {
        shutdown_watchers();
        EXPECT_TRUE(seam::wait_for_thread_ends(watchers));
        EXPECT_THAT(recording::misuses(), IsEmpty());
    }

    // Command 1 for the pid, on both sides.
    HANDLE add(uint32_t pid) {
        HANDLE h = stand_in();
        EXPECT_TRUE(add_process(h, pid));
        EXPECT_EQ(node_picture_place(picture, static_cast<int32_t>(pid), value_of(h), 0), 0u);
        return h;
    }

    size_t watchers = 0;
};

// 63 processes fill ACB 0 and the 64th opens ACB 1; one taken out of the middle by command 2
// leaves room in ACB 0, where a second registration of a pid that stands there already goes.
// That one's process ends and its cleanup fails: the watcher takes out its own position, and
// the picture must take out that one too, not the pid's first.
TEST_F(picture_beside_table,
       holds_the_monitors_places_through_registrations_removal_and_a_failed_cleanup) {
    std::vector<HANDLE> handles;
    for (uint32_t i = 0; i < static_cast<uint32_t>(acb_processes) + 1; ++i) {
        handles.push_back(add(1000 + i));
    }
    watchers = 2;
    ASSERT_EQ(thread_data[0].pids[0], static_cast<uint32_t>(acb_size));
    ASSERT_EQ(thread_data[1].pids[0], 2u);
    EXPECT_EQ(picture_text(), table_text());

    ASSERT_EQ(remove_process(handles[9]), release_close);
    platform_call_defaults.close_handle(handles[9]);
    EXPECT_TRUE(node_picture_remove(picture, value_of(handles[9])));
    EXPECT_EQ(picture_text(), table_text());

    HANDLE again = add(1020); // pid 1020 stands in ACB 0 already
    ASSERT_EQ(thread_data[0].handles[acb_processes], again);
    EXPECT_EQ(picture_text(), table_text());

    // The node sees the failed cleanup inside QVX_CLEANUP, before the watcher closes the handle.
    recording::script("QVX_CLEANUP", {5});
    recording::close_gate("QVX_CLEANUP");
    platform_call_defaults.set_event(again);
    ASSERT_TRUE(wait_for_call("QVX_CLEANUP", 1));
    node_picture_cleanup_failed(picture, 1020, stand_in_ended);
    recording::open_gate("QVX_CLEANUP");
    ASSERT_TRUE(wait_for_call("logerror", 1));
    EXPECT_EQ(thread_data[0].pids[0], static_cast<uint32_t>(acb_processes));
    EXPECT_EQ(picture_text(), table_text());
    EXPECT_EQ(node_picture_state(picture, value_of(handles[20]), 1020), watch_watched);
    // The watcher waits again before the shutdown: one still refreshing would wait for ever on
    // the table mutex that the shutdown keeps.
    EXPECT_TRUE(seam::wait_for_blocked_wait(static_cast<size_t>(acb_processes)));
}

} // namespace
