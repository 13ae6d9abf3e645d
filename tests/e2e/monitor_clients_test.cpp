// The monitor end to end on both targets: this build's qvxhlm01 (on Windows, qvxhlm01.exe with
// our QVXCALLS.dll and QVXCOLIB.dll beside it) on a real node, with clients as real processes
// that register, end on their own or are killed, and are cleaned up after.
//
// What only Linux runs, and why (monitor_e2e_test.cpp, node_runtime_test.cpp): the cases that
// go through qvxnode, which is a Linux program so far, and a client dying in the middle of its
// exchange, which needs the monitor held still while the client dies (SIGSTOP). Windows has no
// such signal; holding the monitor still there would take a debugger attached to it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "node/client.h"
#include "node/monitor.h"
#include "node/node.h"
#include "node/sdl.h"
#include "tests/e2e/node_harness.h"

namespace {

std::string client_name(const char* prefix, int i) {
    char name[32]; // at most 16 characters for the clients' few thousand numbers
    std::snprintf(name, sizeof name, "%s%04d.QVXNODE", prefix, i);
    return name;
}

// The whole table on Linux (32 threads of 63 ACBs, and one client more); on Windows, where
// every process under Wine costs tens of megabytes, three ACBs' worth.
constexpr int table_clients = QVX_E2E_TABLE_CLIENTS;
constexpr int acb_size = 63;
constexpr int table_size = 32 * acb_size;

class monitor_clients : public node_harness {
  protected:
    void add_sdl(const std::string& name) {
        ASSERT_EQ(node_sdl_add(seg, name.c_str()), node_ok) << name;
    }
    bool all_registered(const std::vector<int32_t>& pids) {
        std::vector<entry_row> rows = entries();
        return std::all_of(pids.begin(), pids.end(), [&](int32_t pid) {
            const entry_row* row = entry_of(pid, rows);
            return row != nullptr && row->handle != qvx_no_monitor_handle;
        });
    }
    // Whether the client started in "hold" mode came to hold the NIB segment's semaphore (its
    // attach took it for a while before).
    bool holds_nib(int32_t holder) {
        return poll_until([&] { return output_of(holder).find("holding") != std::string::npos; },
                          limit_ms) &&
               std::atomic_ref<int32_t>(seg->nib.holder).load() == holder;
    }
    bool every_cleanup_rc_0() {
        bool ok = true;
        for (const journal_record& r : journal()) {
            if (r.event == "CLEANUP" && r.number("rc") != 0) {
                ADD_FAILURE() << "CLEANUP for " << r.number("for") << " rc " << r.number("rc");
                ok = false;
            }
        }
        return ok;
    }
};

TEST_F(monitor_clients, clients_that_end_on_their_own_or_are_killed_are_each_cleaned_up_once) {
    constexpr int clients = 24;
    enum fate { killed, ends, detaches, stays };
    auto fate_of = [](int i) { return static_cast<fate>(i % 4); };
    ASSERT_GT(start_monitor(), 0);
    std::vector<int32_t> pids;
    for (int i = 0; i < clients; ++i) {
        add_sdl(client_name("C", i));
        pids.push_back(
            start_client(fate_of(i) == detaches ? "detach" : "attach", client_name("C", i)));
    }
    ASSERT_TRUE(poll_until([&] { return all_registered(pids); }, limit_ms))
        << "every client registered";
    std::set<uint32_t> handles;
    for (const entry_row& row : entries()) {
        handles.insert(row.handle);
    }
    EXPECT_EQ(handles.size(), static_cast<size_t>(clients)) << "one monitor handle each";

    for (int i = 0; i < clients; ++i) {
        if (fate_of(i) == killed) {
            kill_process(pids[i]);
        } else if (fate_of(i) != stays) {
            EXPECT_EQ(let_end(pids[i]), 0) << output_of(pids[i]);
        }
    }
    ASSERT_TRUE(poll_until(
        [&] {
            for (int i = 0; i < clients; ++i) {
                if ((fate_of(i) == killed || fate_of(i) == ends) && !cleaned_up(pids[i])) {
                    return false;
                }
            }
            return entries().size() == clients / 4;
        },
        limit_ms));
    EXPECT_EQ(stop_monitor(), 0);

    for (int i = 0; i < clients; ++i) {
        int expected = fate_of(i) == killed || fate_of(i) == ends ? 1 : 0;
        EXPECT_EQ(count_events("CLEANUP", "for", pids[i]), expected) << client_name("C", i);
        EXPECT_EQ(count_events("DELSDL", "name", client_name("C", i)), expected)
            << client_name("C", i);
    }
    EXPECT_TRUE(every_cleanup_rc_0());
    std::vector<sdl_name> names(node_sdl_count);
    int left = node_sdl_list(seg, names.data(), node_sdl_count);
    EXPECT_EQ(left, clients / 2) << "the detached and the running keep their SDL entries";
    EXPECT_TRUE(log().empty());
}

// Clients that come while the monitor adopts and before it serves are watched exactly once (a
// process watched twice would be cleaned up twice), and none waits for ever.
TEST_F(monitor_clients, clients_registering_while_the_monitor_starts_are_watched_exactly_once) {
    constexpr int clients = 16;
    std::vector<int32_t> pids;
    ASSERT_GT(start_monitor([&] {
                  for (int i = 0; i < clients; ++i) {
                      pids.push_back(start_client("attach", client_name("S", i)));
                  }
              }),
              0);
    ASSERT_TRUE(poll_until([&] { return all_registered(pids); }, limit_ms));
    for (int32_t pid : pids) {
        kill_process(pid);
    }
    ASSERT_TRUE(poll_until([&] { return entries().empty(); }, limit_ms));
    EXPECT_EQ(stop_monitor(), 0);
    for (int32_t pid : pids) {
        EXPECT_EQ(count_events("CLEANUP", "for", pid), 1) << pid;
    }
    EXPECT_TRUE(log().empty());
}

// Adoption with a dead entry: one whose process ended but whose pid still names it (not
// reaped). The node sweeps it before the monitor adopts (its process has ended, whatever holds
// the pid), so only the living are adopted. An entry for a pid that names no process cannot be
// made any more: the node takes a process by its pid and its start time. The pid is one that no
// process gets on either target: above Linux's largest pid, far beyond the ids that Wine hands
// out.
TEST_F(monitor_clients, adoption_at_start_watches_enlisted_processes_and_their_dead_entries) {
    constexpr int32_t no_process = 0x40000000;
    int32_t first = start_client("idle");
    int32_t dead = start_client("idle");
    int32_t last = start_client("idle");
    ASSERT_EQ(client_enlist("FIRST.QVXNODE", first), node_ok);
    ASSERT_EQ(client_enlist("DEAD.QVXNODE", dead), node_ok);
    EXPECT_EQ(client_enlist("NOBODY.QVXNODE", no_process), node_rc_not_running);
    ASSERT_EQ(client_enlist("LAST.QVXNODE", last), node_ok);
    for (const char* name : {"DEAD.QVXNODE", "LAST.QVXNODE", "EARLY.QVXNODE"}) {
        add_sdl(name);
    }
    int32_t early = start_client("attach", "EARLY.QVXNODE"); // no monitor yet: an entry to adopt
    ASSERT_TRUE(poll_until([&] { return listed(early); }, limit_ms));
    const node_process dead_process{dead, process_start_time(dead)};
    kill_unreaped(dead);
    ASSERT_TRUE(poll_until([&] { return !process_alive(dead_process); }, limit_ms));

    ASSERT_GT(start_monitor(), 0);
    for (int32_t pid : {first, last, early}) {
        EXPECT_TRUE(registered(pid)) << pid;
    }
    // Swept by the node before the adoption (its SDL entries with it), never adopted.
    ASSERT_TRUE(poll_until([&] { return count_events("SWEEP", "for", dead) > 0; }, limit_ms));
    EXPECT_EQ(count_events("SWEEP", "for", dead), 1);
    EXPECT_EQ(count_events("CLEANUP", "for", dead), 0);
    EXPECT_FALSE(listed(dead));
    std::vector<entry_row> rows = entries();
    EXPECT_EQ(entry_of(no_process, rows), nullptr);
    EXPECT_TRUE(log().empty());

    kill_process(last);
    kill_process(early);
    ASSERT_TRUE(poll_until([&] { return cleaned_up(last) && cleaned_up(early); }, limit_ms));
    EXPECT_EQ(count_events("DELSDL", "name", "LAST.QVXNODE"), 1);
    EXPECT_EQ(count_events("DELSDL", "name", "EARLY.QVXNODE"), 1);
    EXPECT_TRUE(registered(first));
    EXPECT_EQ(stop_monitor(), 0);
}

TEST_F(monitor_clients, clients_across_acbs_are_all_watched_and_their_ends_cleaned_up) {
    ASSERT_GT(start_monitor(), 0);
    // The table's worth first, then the clients beyond it (Linux: the one client more), so that
    // it is known which ones the table holds.
    std::vector<int32_t> pids;
    int watched = std::min(table_clients, table_size);
    for (int group_end : {watched, table_clients}) {
        while (static_cast<int>(pids.size()) < group_end) {
            pids.push_back(start_client("attach", client_name("T", static_cast<int>(pids.size()))));
            ASSERT_GT(pids.back(), 0);
        }
        ASSERT_TRUE(poll_until([&] { return all_registered(pids); }, 4 * limit_ms));
    }
    // A client beyond a full table still gets a handle, though no watcher holds it; the monitor
    // logs that the table is full.
    std::vector<log_record> entries_logged = log();
    if (table_clients > table_size) {
        ASSERT_EQ(entries_logged.size(), 1u);
        EXPECT_EQ(entries_logged[0].message, 603);
        EXPECT_EQ(entries_logged[0].inserts,
                  (std::vector<std::string>{"too many ACBs; number QVXHLM01 threads is 32",
                                            "thread_data"}));
    } else {
        EXPECT_TRUE(entries_logged.empty());
    }

    // A client beyond the table that ends brings no cleanup: the node sweeps its entry at the
    // next cleanup and hands its handle back to the monitor.
    std::vector<int32_t> unwatched(pids.begin() + watched, pids.end());
    for (int32_t pid : unwatched) {
        kill_process(pid);
    }

    // One client of each ACB, the table's last and one in its middle.
    std::vector<int32_t> ended;
    for (int i = 0; i < watched; i += acb_size) {
        ended.push_back(pids[i]);
    }
    ended.push_back(pids[watched / 2]);
    ended.push_back(pids[watched - 1]);
    std::sort(ended.begin(), ended.end());
    ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
    for (int32_t pid : ended) {
        kill_process(pid);
    }
    ASSERT_TRUE(poll_until(
        [&] {
            return std::all_of(ended.begin(), ended.end(),
                               [&](int32_t pid) { return cleaned_up(pid); });
        },
        limit_ms));
    for (int32_t pid : unwatched) {
        EXPECT_TRUE(poll_until([&] { return !listed(pid); }, limit_ms)) << pid << " swept";
        EXPECT_EQ(count_events("SWEEP", "for", pid), 1) << pid;
        EXPECT_EQ(count_events("CLEANUP", "for", pid), 0) << pid;
    }
    EXPECT_EQ(entries().size(), static_cast<size_t>(watched) - ended.size());
    // Their handles went back to the monitor by command 2: none is left aside.
    EXPECT_EQ(std::atomic_ref<uint32_t>(seg->watching.unwatched_count).load(), 0u);
    EXPECT_EQ(stop_monitor(), 0);
    EXPECT_TRUE(every_cleanup_rc_0());
}

TEST_F(monitor_clients, client_killed_while_holding_the_nib_semaphore_hangs_nothing) {
    ASSERT_GT(start_monitor(), 0);
    add_sdl("HOLDER.QVXNODE");
    int32_t holder = start_client("hold", "HOLDER.QVXNODE");
    ASSERT_TRUE(holds_nib(holder)) << output_of(holder);
    int32_t next = start_client("attach", "NEXT.QVXNODE"); // waits for the semaphore
    kill_process(holder);

    ASSERT_TRUE(poll_until([&] { return cleaned_up(holder) && registered(next); }, limit_ms));
    EXPECT_EQ(count_events("RECOVER", "holder", holder), 1);
    EXPECT_EQ(count_events("DELSDL", "name", "HOLDER.QVXNODE"), 1);
    EXPECT_FALSE(listed(holder));

    kill_process(next);
    ASSERT_TRUE(poll_until([&] { return cleaned_up(next); }, limit_ms));
    EXPECT_EQ(stop_monitor(), 0);
}

// With no other process holding the semaphore open, a holder's death takes a Windows mutex
// with it: the holder's pid left in the segment tells the next taker instead (on Linux the
// robust mutex tells it). The test takes the semaphore only after the holder has died.
TEST_F(monitor_clients, semaphore_of_a_holder_that_died_alone_with_it_is_recovered_once) {
    int32_t holder = start_client("hold", "ALONE.QVXNODE"); // no monitor: an entry only
    ASSERT_TRUE(holds_nib(holder)) << output_of(holder);
    kill_process(holder);

    void* nib = &seg->nib.semaphore;
    ASSERT_EQ(QVX_REQ_SEM(nib, limit_ms), node_ok);
    EXPECT_EQ(count_events("RECOVER", "holder", holder), 1);
    EXPECT_EQ(QVX_REL_SEM(nib), node_ok);
    EXPECT_EQ(QVX_REL_SEM(nib), node_rc_not_holder);
    ASSERT_EQ(QVX_REQ_SEM(nib, 0), node_ok) << "consistent again: taken without a recovery";
    EXPECT_EQ(QVX_REQ_SEM(nib, 0), node_rc_failed) << "not taken twice by one thread";
    EXPECT_EQ(QVX_REL_SEM(nib), node_ok);
    EXPECT_EQ(count_events("RECOVER", "holder", holder), 1);
}

TEST_F(monitor_clients, bad_commands_are_logged_and_the_monitor_keeps_serving) {
    int32_t monitor = start_monitor();
    ASSERT_GT(monitor, 0);
    struct raw {
        int32_t code, argument, afterwards;
    };
    const raw commands[] = {
        {7, 5, 5},        {-1, 0, 0}, {2, 123456, 123456}, // no monitor handle
        {1, monitor, -1},                                  // the monitor's own pid
        {2, -1, -1},                                       // no handle: nothing to do
    };
    for (const raw& c : commands) {
        int32_t argument = c.argument;
        EXPECT_EQ(client_command(c.code, &argument), node_ok);
        EXPECT_EQ(argument, c.afterwards) << "command " << c.code << " " << c.argument;
    }
    std::vector<log_record> entries_logged = log();
    ASSERT_EQ(entries_logged.size(), 3u);
    EXPECT_EQ(entries_logged[0].message, 36);
    EXPECT_EQ(entries_logged[0].reason, 7);
    EXPECT_EQ(entries_logged[1].message, 36);
    EXPECT_EQ(entries_logged[1].reason, -1);
    EXPECT_EQ(entries_logged[2].message, 603);
    EXPECT_EQ(entries_logged[2].reason, 6);
    EXPECT_EQ(entries_logged[2].inserts, (std::vector<std::string>{"6", "CLOSEHANDLE_MSG"}));

    add_sdl("AFTER.QVXNODE");
    int32_t after = start_client("attach", "AFTER.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(after); }, limit_ms));
    kill_process(after);
    ASSERT_TRUE(poll_until([&] { return cleaned_up(after); }, limit_ms));
    EXPECT_EQ(count_events("DELSDL", "name", "AFTER.QVXNODE"), 1);
    EXPECT_EQ(stop_monitor(), 0);
}

TEST_F(monitor_clients, stop_exits_zero_a_second_monitor_is_refused_and_a_killed_one_replaced) {
    int32_t monitor = start_monitor();
    ASSERT_GT(monitor, 0);
    int32_t second = launch_monitor();
    EXPECT_EQ(wait_end(second), node_rc_monitor_running) << output_of(second);
    int32_t state_pid = 0;
    EXPECT_EQ(node_monitor(seg, &state_pid), monitor_serving);
    EXPECT_EQ(state_pid, monitor);

    EXPECT_EQ(stop_monitor(), 0);
    EXPECT_EQ(node_monitor(seg, &state_pid), monitor_none);
    EXPECT_EQ(count_events("ACK", "code", qvx_request_stop), 1);

    // A monitor that dies unasked leaves the node to the next one.
    int32_t killed = start_monitor();
    ASSERT_GT(killed, 0);
    kill_process(killed);
    EXPECT_EQ(node_monitor(seg, &state_pid), monitor_none);
    EXPECT_EQ(count_events("LOST", "monitor", killed), 1);
    int32_t third = start_monitor();
    ASSERT_GT(third, 0);
    int32_t client = start_client("attach", "LATE.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(client); }, limit_ms));
    EXPECT_EQ(stop_monitor(), 0);
}

TEST_F(monitor_clients, a_taken_segment_address_is_a_clear_error) {
    int32_t client = start_client("occupy");
    EXPECT_EQ(wait_end(client), node_rc_no_node);
    EXPECT_NE(output_of(client).find("cannot map the node segment at 0x5A000000: that address is "
                                     "taken in this process"),
              std::string::npos)
        << output_of(client);
}

} // namespace
