// Writes into the node's segment, as any client of the node can make them, with this build's
// qvxhlm01, qvxnode and real processes: a link of the process list that points outside the
// segment, a count of the node's picture of the ACBs set to 2^31, a cycle of three entries, a
// forged record of a cleanup cut short, and the NIB segment's semaphore held by a holder that
// never gives it back. The monitor survives each, every reader stops at the damage and says
// what it found, and qvxnode repair brings the node back.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>

#include "node/client.h"
#include "node/entries.h"
#include "node/node.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/poll.h"

namespace {

class segment_damage : public node_test {
  protected:
    void SetUp() override {
        node_test::SetUp();
        seg = node_attach(false);
        ASSERT_NE(seg, nullptr) << node_failure();
    }

    qvx_process_entry* entry_of(pid_t pid) {
        for (qvx_process_entry& e : seg->entries) {
            if (e.reserved0 == node_entry_in_use && e.pid == pid) {
                return &e;
            }
        }
        return nullptr;
    }
    // Clients registered with the monitor that serves, in list order.
    std::vector<pid_t> clients(int n) {
        std::vector<pid_t> pids;
        for (int i = 0; i < n; ++i) {
            pids.push_back(run_client("C" + std::to_string(i) + ".QVXNODE"));
            EXPECT_TRUE(poll_until([&] { return registered(pids.back()); }, deadline_ms)) << i;
        }
        return pids;
    }
    int32_t monitor_pid() {
        return node_read_monitor(seg).pid;
    }
    bool serving(int32_t pid) {
        node_monitor_record m = node_read_monitor(seg);
        return node_monitor(seg, nullptr) == monitor_serving && m.pid == pid;
    }
    // qvxnode ps --json: its rows, exit status and error.
    tool_result ps_run(std::vector<json_object>* rows) {
        tool_result r = tool({"ps", "--json"});
        *rows = json_lines(r.out);
        return r;
    }
    // A repair that succeeds, and its line.
    std::string repair() {
        tool_result r = tool({"repair"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    void expect_status_names(const std::string& what) {
        tool_result status = tool({"status"});
        EXPECT_EQ(status.status, 1) << status.out;
        EXPECT_NE(status.out.find("DAMAGED     " + what), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("qvxnode repair"), std::string::npos) << status.out;
    }

    // Whether metrics gives qvx_segment_damaged that value, whatever its labels.
    bool damaged_in_metrics(int value) {
        std::string text = tool({"metrics"}).out;
        return std::regex_search(text, std::regex("\nqvx_segment_damaged(\\{[^}]*\\})? " +
                                                  std::to_string(value) + "\n"));
    }

    node_segment* seg = nullptr;
};

// The monitor's name look-up meets an aligned link that points past the segment: it follows
// none, says so in one entry, and lives on; the cleanup that finds the list damaged fails, and
// repair cleans up for the ended client and leaves a list that the monitor serves.
TEST_F(segment_damage, a_link_outside_the_segment_is_followed_by_no_walk) {
    int32_t monitor = start_monitor();
    std::vector<pid_t> c = clients(2);
    auto outside = static_cast<uintptr_t>(node_base_address + node_segment_size + 65536);
    entry_of(c[0])->next = reinterpret_cast<qvx_process_entry*>(outside);
    end_process(c[1]);
    ASSERT_TRUE(poll_until(
        [&] {
            for (const log_record& r : log()) {
                if (r.message == 603 && !r.inserts.empty() &&
                    r.inserts[0] == "process list cut after 1 entries") {
                    return true;
                }
            }
            return false;
        },
        deadline_ms))
        << "the look-up's walk was not cut";
    usleep(200000);
    EXPECT_TRUE(serving(monitor)) << "the monitor lives on";
    expect_status_names("the process list: a link outside the entry pool");
    std::vector<json_object> rows;
    tool_result ps = ps_run(&rows);
    EXPECT_EQ(ps.status, 1);
    ASSERT_EQ(rows.size(), 1u) << ps.out;
    EXPECT_EQ(rows[0]["pid"].n, c[0]);
    EXPECT_NE(ps.err.find("a link outside the entry pool"), std::string::npos) << ps.err;

    EXPECT_NE(repair().find("1 entry kept, 1 of ended processes cleaned up for, 0 dropped"),
              std::string::npos);
    EXPECT_EQ(count_events("SWEEP", "for", c[1]), 1);
    EXPECT_EQ(tool({"status"}).status, 0);
    ASSERT_EQ(ps_run(&rows).status, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["state"].s, "watched");
    end_process(c[0]);
    ASSERT_TRUE(poll_until([&] { return count_events("CLEANUP", "for", c[0]) == 1; }, deadline_ms));
    EXPECT_TRUE(serving(monitor));
    stop_monitor();
}

// A count of the node's picture of the ACBs set to 2^31: status names it instead of a negative
// count, and the monitor's next cleanup, whose deregistration updates the picture in the
// monitor's process, goes through.
TEST_F(segment_damage, an_acb_count_of_2_to_the_31_is_shown_as_damage_and_crashes_nothing) {
    int32_t monitor = start_monitor();
    std::vector<pid_t> c = clients(2);
    seg->watching.acbs[0].count = 0x80000000u;
    tool_result status = tool({"status"});
    EXPECT_EQ(status.out.find("-2147483648"), std::string::npos) << status.out;
    expect_status_names(
        "the node's picture of the ACBs: ACB 0 of the mirror counts 2147483648 of 63 places");
    end_process(c[0]);
    ASSERT_TRUE(poll_until([&] { return count_events("CLEANUP", "for", c[0]) == 1; }, deadline_ms));
    usleep(200000);
    EXPECT_TRUE(serving(monitor)) << "the monitor lives on";

    seg->watching.acbs[0].count = 0x80000000u;
    EXPECT_NE(repair().find("1 count of the node's picture of the ACBs cut back"),
              std::string::npos);
    EXPECT_EQ(tool({"status"}).status, 0);
    end_process(c[1]);
    ASSERT_TRUE(poll_until([&] { return count_events("CLEANUP", "for", c[1]) == 1; }, deadline_ms));
    stop_monitor();
}

// A cycle of three entries: ps lists the three once each and fails, status names the cycle, a
// new monitor is refused (215) until repair, after which it adopts the three and cleans up
// for each once.
TEST_F(segment_damage, a_cycle_of_three_entries_is_listed_once_and_repaired) {
    start_monitor();
    std::vector<pid_t> c = clients(3);
    entry_of(c[2])->next = entry_of(c[0]);
    std::vector<json_object> rows;
    tool_result ps = ps_run(&rows);
    EXPECT_EQ(ps.status, 1);
    ASSERT_EQ(rows.size(), 3u) << "no invented entries";
    EXPECT_NE(ps.err.find("a cycle"), std::string::npos) << ps.err;
    expect_status_names("the process list: a cycle");
    EXPECT_TRUE(damaged_in_metrics(1));
    EXPECT_NE(tool({"top", "--once"}).out.find("DAMAGED   the process list: a cycle"),
              std::string::npos);

    stop_monitor();
    tool_result start = tool({"start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("exit status 215"), std::string::npos) << start.err;

    EXPECT_NE(repair().find("3 entries kept, 0 of ended processes cleaned up for, 0 dropped"),
              std::string::npos);
    int32_t monitor = start_monitor();
    ASSERT_EQ(ps_run(&rows).status, 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(damaged_in_metrics(0));
    for (pid_t pid : c) {
        EXPECT_TRUE(poll_until([&] { return registered(pid); }, deadline_ms)) << pid;
        end_process(pid);
        EXPECT_TRUE(
            poll_until([&] { return count_events("CLEANUP", "for", pid) == 1; }, deadline_ms))
            << pid;
    }
    EXPECT_TRUE(serving(monitor));
    stop_monitor();
}

// A record of a cleanup cut short, forged for a living client, and a holder of the NIB
// segment's semaphore that dies: the taker that recovers the semaphore finishes nothing for
// the living client, which stays listed and watched, and its own end is cleaned up for once.
TEST_F(segment_damage,
       a_forged_record_of_a_cleanup_cut_short_finishes_nothing_for_a_living_client) {
    start_monitor();
    std::vector<pid_t> c = clients(1);
    qvx_process_entry* entry = entry_of(c[0]);
    ASSERT_NE(entry, nullptr);
    pid_t holder = fork_client([&] {
        if (QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms) != 0) {
            return 1;
        }
        node_pending_cleanup& p = seg->pending;
        p.pid = c[0];
        p.entry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
        p.start = node_entry_process(seg, entry).start;
        std::strncpy(p.name, "C0.QVXNODE", qvx_name_size - 1);
        std::atomic_ref<uint32_t>(p.kind).store(pending_cleanup);
        _exit(0); // dies holding the semaphore
    });
    EXPECT_EQ(read_report(holder), INT32_MIN);
    end_process(holder);

    std::vector<json_object> rows;
    ASSERT_EQ(ps_run(&rows).status, 0) << "ps recovers the semaphore";
    EXPECT_EQ(count_events("RECOVER", "holder", holder), 1);
    ASSERT_EQ(rows.size(), 1u) << "the living client keeps its entry";
    EXPECT_EQ(rows[0]["pid"].n, c[0]);
    EXPECT_EQ(rows[0]["state"].s, "watched");
    EXPECT_EQ(count_events("CLEANUP", "for", c[0]), 0);
    EXPECT_EQ(count_events("DAMAGED", "why",
                           "a record of a cleanup cut short for a living process (" +
                               std::to_string(c[0]) + ")"),
              1);
    end_process(c[0]);
    ASSERT_TRUE(poll_until([&] { return count_events("CLEANUP", "for", c[0]) == 1; }, deadline_ms));
    stop_monitor();
}

// The NIB segment's semaphore taken by a process that runs on and never gives it back: repair
// names the holder and changes nothing, and on the operator's word gives the semaphore a new
// lock, after which the node's tools read it again.
TEST_F(segment_damage, repair_releases_a_held_semaphore_only_on_the_operators_word) {
    pid_t client = spawn_sleeper();
    ASSERT_EQ(client_enlist("A.QVXNODE", client), 0);
    pid_t holder = fork_client([&] { return QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms); });
    ASSERT_EQ(read_report(holder), 0);

    tool_result refused = tool({"repair"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("stays held by pid " + std::to_string(holder) + " (running)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(count_events("RELEASED", "holder", holder), 0);

    tool_result released = tool({"repair", "--release-lock"});
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_NE(released.out.find("1 entry kept"), std::string::npos) << released.out;
    EXPECT_EQ(count_events("RELEASED", "holder", holder), 1);
    std::vector<json_object> rows;
    ASSERT_EQ(ps_run(&rows).status, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["pid"].n, client);
}

} // namespace
