// The node runtime on its own, across real processes and without a monitor: event and mutex
// semaphores, the message queue and acknowledgements, logerror's checks, cleanups, SDL
// deletions, the monitor's fields and their waiters, processes named by pid and start time, and
// the entries' places. The fixed mapping and qvxnode's exit statuses have files of their own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "node/client.h"
#include "node/entries.h"
#include "node/node.h"
#include "node/queue.h"
#include "node/registrations.h"
#include "node/sdl.h"
#include "platform/platform.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/node_runtime_fixture.h"
#include "tests/e2e/journal_events.h"
#include "tests/support/proc.h"

namespace {

TEST_F(node_runtime, event_semaphore_wakes_another_process_and_stays_posted_until_reset) {
    void* done = &seg->data.fields.command.done_semaphore;
    ASSERT_EQ(QVX_CREATE_EVENT_SEM(done), 0);
    EXPECT_EQ(QVX_WAIT_EVENT_SEM(done, 0), node_rc_timeout);

    pid_t waiter = fork_client([done] { return QVX_WAIT_EVENT_SEM(done, deadline_ms); });
    EXPECT_EQ(QVX_POST_EVENT_SEM(done), 0);
    EXPECT_EQ(read_report(waiter), 0);

    EXPECT_EQ(QVX_WAIT_EVENT_SEM(done, 0), 0);
    EXPECT_EQ(QVX_WAIT_EVENT_SEM(done, qvx_no_limit), 0);
    EXPECT_EQ(QVX_RESET_EVENT_SEM(done), 0);
    EXPECT_EQ(QVX_WAIT_EVENT_SEM(done, 0), node_rc_timeout);

    uint32_t not_in_the_node = 0;
    EXPECT_EQ(QVX_POST_EVENT_SEM(&not_in_the_node), node_rc_bad_argument);
    EXPECT_EQ(QVX_REQ_SEM(done, 0), node_rc_bad_argument); // an event is no mutex semaphore
}

TEST_F(node_runtime, mutex_semaphore_of_a_dead_holder_is_recovered_and_journalled) {
    void* nib = &seg->nib.semaphore;
    pid_t holder = fork_client([nib] { return QVX_REQ_SEM(nib, qvx_no_limit); });
    ASSERT_EQ(read_report(holder), 0);
    EXPECT_EQ(QVX_REQ_SEM(nib, 0), node_rc_timeout);
    EXPECT_EQ(QVX_REL_SEM(nib), node_rc_not_holder);

    end_process(holder);
    ASSERT_EQ(QVX_REQ_SEM(nib, deadline_ms), 0);
    EXPECT_EQ(count_events("RECOVER", "holder", holder), 1);
    EXPECT_EQ(QVX_REL_SEM(nib), 0);
    EXPECT_EQ(QVX_REQ_SEM(nib, 0), 0) << "consistent again: taken without a recovery";
    EXPECT_EQ(QVX_REL_SEM(nib), 0);
    EXPECT_EQ(journal().back().event, "RECOVER");
}

TEST_F(node_runtime, monitor_attaches_once_takes_messages_in_order_and_acknowledges) {
    attached_monitor m;
    ASSERT_EQ(QVX_INIT(&m.init), 0);
    pid_t second = fork_client([] {
        attached_monitor other;
        return QVX_INIT(&other.init);
    });
    EXPECT_EQ(read_report(second), node_rc_monitor_running);

    // Senders learn the answer: acknowledged (1000 + return code) or released (0).
    auto sender = [this](int16_t code) {
        return fork_client([this, code] {
            node_message* slot = nullptr;
            if (node_send(seg, code, "REQ.QVXNODE", "SECOND", &slot) != node_ok) {
                return -1;
            }
            if (!node_wait_answer(seg, slot, deadline_ms)) {
                return -2;
            }
            int32_t answer = slot->acknowledged != 0 ? 1000 + slot->return_code : 0;
            node_drop(seg, slot);
            return answer;
        });
    };
    qvx_rd_record* rd = nullptr;
    ASSERT_EQ(QVX_SRCH_RD(node_monitor_resource, 0, &rd), 0);
    EXPECT_EQ(QVX_SRCH_RD("OTHER.QVXNODE", 0, &rd), node_rc_no_resource);

    pid_t first = sender(7);
    qvx_request_message* message = nullptr;
    ASSERT_EQ(QVX_DELMSG(&message, rd, 0, deadline_ms), 0);
    EXPECT_EQ(message->request_code, 7);
    EXPECT_STREQ(message->requester_name, "REQ.QVXNODE");
    EXPECT_STREQ(message->second_name, "SECOND");
    EXPECT_EQ(sysack(&message, 5), 0);
    EXPECT_EQ(message, nullptr) << "sysack takes the message over";
    EXPECT_EQ(read_report(first), 1005);

    pid_t released = sender(qvx_request_stop);
    ASSERT_EQ(QVX_DELMSG(&message, rd, 0, deadline_ms), 0);
    EXPECT_EQ(message->request_code, qvx_request_stop);
    qvx_request_message* same = message;
    EXPECT_EQ(QVX_FREEMAIN(message), 0);
    EXPECT_EQ(read_report(released), 0);
    EXPECT_EQ(sysack(&same, 0), node_rc_bad_message) << "released: no longer taken";
    EXPECT_EQ(QVX_DELMSG(&message, rd, 0, 0), node_rc_timeout);

    attached_monitor stranger;
    EXPECT_EQ(QVX_STOP_RES(&stranger.init), node_rc_not_attached);
    EXPECT_EQ(QVX_STOP_RES(&m.init), 0);
    EXPECT_EQ(QVX_PURGE_RES(&m.init), 0);
    EXPECT_EQ(node_monitor(seg, nullptr), monitor_none);
}

// An adoption opens each listed process by its pid. A process that ends after the sweep before
// the adoption and whose pid a new process takes before its OpenProcess gives a handle on the
// new process: the old entry is cleaned up for then, once, and the handle becomes the new
// process's registration. A process that ends after its OpenProcess keeps its entry, whose
// cleanup its own signalled handle brings.
TEST_F(node_runtime, an_adoption_that_opened_a_new_process_of_a_pid_cleans_up_the_old_entry_once) {
    if (!can_force_pids()) {
        GTEST_SKIP() << "forcing pid reuse needs root (ns_last_pid)";
    }
    pid_t ended_late = spawn_sleeper();
    pid_t reused = spawn_sleeper();
    ASSERT_EQ(client_enlist("LATE.QVXNODE", ended_late), 0);
    ASSERT_EQ(client_enlist("OLD.QVXNODE", reused), 0);
    attached_monitor m;
    ASSERT_EQ(QVX_INIT(&m.init), 0);
    // This process is the monitor until it leaves, whatever fails below.
    struct leave {
        attached_monitor& m;
        ~leave() {
            QVX_STOP_RES(&m.init);
            QVX_PURGE_RES(&m.init);
        }
    } leaving{m};
    ASSERT_EQ(count_events("SWEEP", "for", reused), 0) << "both ran at the sweep";

    // The adoption's hold of the NIB segment's semaphore, as the control thread makes it.
    ASSERT_EQ(QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms), 0);
    qvx_process_entry* late = nullptr;
    qvx_process_entry* old = nullptr;
    ASSERT_EQ(node_find_entry(seg, ended_late, entry_any, &late), 0);
    ASSERT_EQ(node_find_entry(seg, reused, entry_any, &old), 0);
    ASSERT_TRUE(late != nullptr && old != nullptr);
    HANDLE late_handle = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(ended_late));
    end_process(ended_late);
    end_process(reused);
    pid_t newcomer = spawn_at(reused, {"/bin/sleep", "600"});
    ASSERT_EQ(newcomer, reused);
    HANDLE new_handle = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(reused));
    ASSERT_TRUE(late_handle != nullptr && new_handle != nullptr);
    auto value = [](HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); };
    late->monitor_handle = value(late_handle);
    old->monitor_handle = value(new_handle);
    ASSERT_EQ(QVX_REL_SEM(&seg->nib.semaphore), 0);

    std::vector<json_object> rows = ps();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"].s, "LATE.QVXNODE");
    EXPECT_EQ(count_events("SWEEP", "for", ended_late), 0);
    EXPECT_EQ(count_events("SWEEP", "for", reused), 1);
    EXPECT_EQ(count_events("SWEEP", "name", "OLD.QVXNODE"), 1);
    EXPECT_EQ(count_events("ADOPTED", "for", reused), 1);
    node_registration* r = node_find_registration(seg, reused, entry_living, node_self());
    ASSERT_NE(r, nullptr) << "the handle is the new process's";
    EXPECT_EQ(r->handle, value(new_handle));
    EXPECT_EQ(r->start, process_start_time(newcomer));

    CloseHandle(late_handle);
    CloseHandle(new_handle);
}

// A holder of the NIB segment's semaphore that dies in the middle of a cleanup for an entry,
// after marking it under way and before its record, whether or not the entry was out yet: the
// taker that recovers the semaphore finishes it and writes the record, once.
TEST_F(node_runtime, a_cleanup_cut_short_by_its_holder_s_death_is_finished_and_recorded_once) {
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "entry already out" : "entry still listed");
        std::string name = removed ? "GONE.QVXNODE" : "LISTED.QVXNODE";
        // Only this pass's records count: a pid of the first pass may come again in the second
        // when something on the machine forces pids into reuse.
        size_t earlier = journal().size();
        auto count_now = [&](const char* event, const char* key, int64_t value) {
            std::vector<journal_record> records = journal();
            records.erase(records.begin(), records.begin() + static_cast<long>(earlier));
            return count_journal_events(records, event, key, value);
        };
        pid_t ended = spawn_sleeper();
        ASSERT_EQ(client_enlist(name.c_str(), ended), 0);
        end_process(ended);
        pid_t sweeper = fork_client([&] {
            if (QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms) != 0) {
                return 1;
            }
            qvx_process_entry* entry = nullptr;
            if (node_find_entry(seg, ended, entry_any, &entry) != 0 || entry == nullptr) {
                return 2;
            }
            node_pending_cleanup& p = seg->pending;
            p.pid = ended;
            p.entry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
            p.start = node_entry_process(seg, entry).start;
            std::strncpy(p.name, name.c_str(), qvx_name_size - 1);
            p.kind = pending_sweep;
            if (removed) {
                node_remove_entry(seg, entry);
            }
            _exit(0); // dies holding the semaphore, before the record
        });
        EXPECT_EQ(read_report(sweeper), INT32_MIN) << "it ended without a report";
        end_process(sweeper);

        ASSERT_EQ(QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms), 0);
        ASSERT_EQ(QVX_REL_SEM(&seg->nib.semaphore), 0);
        ASSERT_EQ(QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms), 0) << "no second recovery";
        ASSERT_EQ(QVX_REL_SEM(&seg->nib.semaphore), 0);
        EXPECT_EQ(count_now("RECOVER", "holder", sweeper), 1);
        EXPECT_EQ(count_events("SWEEP", "name", name), 1);
        EXPECT_EQ(count_now("SWEEP", "for", ended), 1);
        EXPECT_TRUE(ps().empty());
    }
}

TEST_F(node_runtime, logerror_takes_only_calls_whose_words_it_can_trust) {
    const char* n = node_monitor_resource;
    const int32_t E = qvx_severity_error;
    struct bad_call {
        const char* what;
        int32_t rc;
    };
    const bad_call bad[] = {
        {"four inserts", logerror(0, 603, E, 0, n, n, n, 4, 10, "a", 10, "b", 10, "c", 10, "d")},
        {"negative count", logerror(0, 603, E, 0, n, n, n, -1)},
        {"insert type 11", logerror(0, 603, E, 0, n, n, n, 1, 11, "a")},
        {"null insert", logerror(0, 603, E, 0, n, n, n, 1, 10, static_cast<char*>(nullptr))},
        {"severity X", logerror(0, 603, 'X', 0, n, n, n, 0)},
        {"null name", logerror(0, 603, E, 0, n, static_cast<char*>(nullptr), n, 0)},
    };
    for (const bad_call& call : bad) {
        EXPECT_NE(call.rc, 0) << call.what;
    }
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(count_events("REJECT", "call", "logerror"), 6);

    ASSERT_EQ(logerror(1, 603, qvx_severity_inform, 87, n, "SECOND", "THIRD", 2, 10, "87", 10,
                       "Open\tProcess\"\\"),
              0);
    tool_result r = tool({"log", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json_object> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    json_object& e = lines[0];
    EXPECT_TRUE(
        std::regex_match(e["time"].s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << e["time"].s;
    EXPECT_EQ(e["pid"].n, getpid());
    EXPECT_EQ(e["first"].n, 1);
    EXPECT_EQ(e["msg"].n, 603);
    EXPECT_EQ(e["severity"].s, "I");
    EXPECT_EQ(e["reason"].n, 87);
    EXPECT_EQ(e["names"].items, (std::vector<std::string>{n, "SECOND", "THIRD"}));
    EXPECT_EQ(e["inserts"].items, (std::vector<std::string>{"87", "Open\tProcess\"\\"}));
    EXPECT_EQ(e["text"].s, "603 an operating-system call failed: Open\tProcess\"\\, 87");
    EXPECT_EQ(e.size(), 9u);
}

TEST_F(node_runtime, cleanup_releases_the_entry_of_the_pid_set_for_this_thread) {
    pid_t client = spawn_sleeper();
    ASSERT_EQ(client_enlist("SLEEPER.QVXNODE", client), 0);
    ASSERT_EQ(node_sdl_add(seg, "SLEEPER.QVXNODE"), 0);

    // Another thread's pid set does not reach this one: its cleanup acts for the process.
    int32_t other_thread = -1;
    std::thread([&] {
        QVX_SETPID(client + 100000);
        other_thread = QVX_CLEANUP();
    }).join();
    EXPECT_EQ(other_thread, node_rc_no_process);
    EXPECT_EQ(count_events("CLEANUP", "for", client + 100000), 1);

    // A process that runs is left alone: its pid may name a new process already.
    QVX_SETPID(client);
    EXPECT_EQ(QVX_CLEANUP(), node_rc_no_process);
    EXPECT_EQ(ps().size(), 1u);
    end_process(client);
    EXPECT_EQ(QVX_CLEANUP(), 0);
    EXPECT_TRUE(ps().empty());
    EXPECT_EQ(QVX_CLEANUP(), node_rc_no_process) << "nothing left to release";
    int ok = 0, unknown = 0;
    for (const journal_record& j : journal()) {
        if (j.event == "CLEANUP" && j.number("for") == client) {
            ok += j.number("rc") == 0 ? 1 : 0;
            unknown += j.number("rc") == node_rc_no_process ? 1 : 0;
        }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(unknown, 2);
}

// A cleanup deletes the SDL entries of its entry's name, after it has given the NIB segment's
// semaphore back, unless this thread's QVX_DELSDL just deleted that name: an entry of the name
// made since is a new process's. That QVX_DELSDL counts for the next cleanup only.
TEST_F(node_runtime, cleanup_deletes_the_sdl_entries_of_its_entrys_name_but_none_made_since) {
    auto names = [this] {
        sdl_name list[8];
        int n = node_sdl_list(seg, list, 8);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            out.emplace_back(list[i].text);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    pid_t a = spawn_sleeper();
    pid_t b = spawn_sleeper();
    pid_t c = spawn_sleeper();
    ASSERT_EQ(client_enlist("A.QVXNODE", a), 0);
    ASSERT_EQ(client_enlist("B.QVXNODE", b), 0);
    ASSERT_EQ(client_enlist("A.QVXNODE", c), 0);
    ASSERT_EQ(node_sdl_add(seg, "B.QVXNODE"), 0);
    // Each ends just before its cleanup: the sweep after a cleanup takes every other ended
    // entry that no monitor handle watches.
    end_process(a);
    EXPECT_EQ(QVX_DELSDL("A.QVXNODE"), 0);
    ASSERT_EQ(node_sdl_add(seg, "A.QVXNODE"), 0); // made after the monitor's deletion
    QVX_SETPID(a);
    EXPECT_EQ(QVX_CLEANUP(), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"A.QVXNODE", "B.QVXNODE"}));

    end_process(b);
    QVX_SETPID(b);
    EXPECT_EQ(QVX_CLEANUP(), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"A.QVXNODE"}));

    end_process(c);
    QVX_SETPID(c); // no QVX_DELSDL of its own came before it
    EXPECT_EQ(QVX_CLEANUP(), 0);
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(ps().empty());
}

TEST_F(node_runtime, delsdl_deletes_every_entry_of_that_name_and_no_other) {
    for (const char* name : {"A.QVXNODE", "B.QVXNODE", "A.QVXNODE"}) {
        ASSERT_EQ(tool({"sdl", "add", name}).status, 0);
    }
    EXPECT_EQ(QVX_DELSDL("A.QVXNODE"), 0);
    EXPECT_EQ(QVX_DELSDL(""), 0);
    char unterminated[qvx_name_size];
    std::memset(unterminated, 'Z', sizeof unterminated);
    EXPECT_EQ(QVX_DELSDL(unterminated), node_rc_bad_argument);

    tool_result r = tool({"sdl", "--json"});
    std::vector<json_object> left = json_lines(r.out);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"].s, "B.QVXNODE");
    EXPECT_EQ(count_events("DELSDL", "name", "A.QVXNODE"), 1);
    EXPECT_EQ(count_events("DELSDL", "name", ""), 1);
}

TEST_F(node_runtime, run_without_a_monitor_execs_in_the_same_process_and_waits_for_adoption) {
    pid_t client = run_client("WAITING.QVXNODE");
    std::vector<json_object> rows;
    ASSERT_TRUE(poll_until(
        [&] {
            rows = ps();
            return rows.size() == 1;
        },
        deadline_ms));
    EXPECT_EQ(rows[0]["pid"].n, client);
    EXPECT_EQ(rows[0]["name"].s, "WAITING.QVXNODE");
    EXPECT_EQ(rows[0]["handle"].n, -1);
    EXPECT_TRUE(rows[0]["alive"].b);
    ASSERT_TRUE(poll_until(
        [&] {
            char path[64], comm[32] = "";
            std::snprintf(path, sizeof path, "/proc/%d/comm", client);
            FILE* f = std::fopen(path, "r");
            bool is_sleep = f != nullptr && std::fgets(comm, sizeof comm, f) != nullptr &&
                            std::string(comm) == "sleep\n";
            if (f != nullptr) {
                std::fclose(f);
            }
            return is_sleep;
        },
        deadline_ms))
        << "the registered pid runs the command itself";

    tool_result missing = tool({"run", "--name", "GONE.QVXNODE", "--", "/nonexistent/program"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(ps().size(), 1u) << "a command that cannot run leaves no entry";
}

// The fields a change of the monitor's record is checked on; pids: 1 stands for the monitor,
// 2 for the keeper.
struct monitor_fields {
    uint32_t state;
    int32_t pid, keeper, launched, ended, kind, value;
    uint32_t restarts, stop_asked;
};

struct monitor_change {
    const char* what;
    std::function<void(node_segment*, node_process monitor, node_process keeper)> before;
    std::function<void(node_segment*, node_process monitor, node_process keeper)> change;
    monitor_fields expected;
};

// Every write of the monitor's fields, the keeper's among them, wakes a process that waits for
// a change at once: one that only saw it at its next poll would sleep out its whole wait here.
TEST_F(node_runtime, every_change_of_the_monitor_fields_wakes_the_waiters) {
    using process = node_process;
    auto attach = [](node_segment* s, process monitor, process) {
        node_lock(s);
        node_set_monitor(s, monitor_attached, monitor);
        node_unlock(s);
    };
    auto launch = [](node_segment* s, process monitor, process keeper) {
        node_keeper_launched(s, keeper, monitor);
    };
    auto nothing = [](node_segment*, process, process) {};
    const monitor_change changes[] = {
        {"set_monitor", nothing, attach, {monitor_attached, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"claim_start",
         nothing,
         [](node_segment* s, process, process) {
             node_monitor_record found{};
             node_claim_start(s, restart_on_failure, &found);
         },
         {monitor_none, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"keeper_launched", nothing, launch, {monitor_none, 0, 2, 1, 0, 0, 0, 0, 0}},
        {"keeper_ended, monitor still attached, then keeper_leaving",
         [=](node_segment* s, process monitor, process keeper) {
             attach(s, monitor, keeper);
             launch(s, monitor, node_self()); // this process is the keeper that records the end
         },
         [](node_segment* s, process monitor, process) {
             EXPECT_TRUE(node_keeper_ended(s, monitor.pid, end_exited, 3));
             node_keeper_leaving(s, keeper_end_done);
         },
         {monitor_none, 0, 0, 1, 1, end_exited, 3, 0, 0}},
        {"keeper_ended, restarting",
         launch,
         [](node_segment* s, process monitor, process) {
             EXPECT_FALSE(node_keeper_ended(s, monitor.pid, end_signalled, 9));
         },
         {monitor_none, 0, 2, 1, 1, end_signalled, 9, 0, 0}},
        {"keeper_restarting",
         nothing,
         [](node_segment* s, process monitor, process) {
             node_keeper_restarting(s, monitor.pid, 1, 100);
         },
         {monitor_none, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"ask_stop",
         nothing,
         [](node_segment* s, process, process) { node_ask_stop(s); },
         {monitor_none, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const monitor_change& c : changes) {
        SCOPED_TRACE(c.what);
        pid_t monitor_pid = spawn_sleeper();
        pid_t keeper_pid = spawn_sleeper();
        ASSERT_TRUE(poll_until(
            [&] {
                return process_start_time(monitor_pid) != 0 && process_start_time(keeper_pid) != 0;
            },
            deadline_ms));
        process monitor{monitor_pid, process_start_time(monitor_pid)};
        process keeper{keeper_pid, process_start_time(keeper_pid)};
        auto pid_of = [&](int32_t stand_in) {
            return stand_in == 1 ? monitor.pid : stand_in == 2 ? keeper.pid : stand_in;
        };
        c.before(seg, monitor, keeper);
        node_segment* s = seg;
        pid_t waiter = fork_client(
            [s] { return node_wait_monitor(s, node_monitor_seq(s), deadline_ms) ? 1 : 0; });
        // A child whose only sleep is its wait is in it once it sleeps (state S).
        ASSERT_TRUE(poll_until([waiter] { return proc_state(waiter) == 'S'; }, deadline_ms));
        c.change(seg, monitor, keeper);
        EXPECT_EQ(read_report(waiter), 1) << "the waiter slept until its wait ran out";

        node_monitor_record now = node_read_monitor(seg);
        const monitor_fields& e = c.expected;
        EXPECT_EQ(now.state, e.state);
        EXPECT_EQ(now.pid, pid_of(e.pid));
        EXPECT_EQ(now.keeper_pid, pid_of(e.keeper));
        EXPECT_EQ(now.launched_pid, pid_of(e.launched));
        EXPECT_EQ(now.ended_pid, pid_of(e.ended));
        EXPECT_EQ(now.ended_kind, e.kind);
        EXPECT_EQ(now.ended_value, e.value);
        EXPECT_EQ(now.restarts, e.restarts);
        EXPECT_EQ(now.stop_asked, e.stop_asked);
        end_process(waiter);
        // Back to no monitor, no keeper and no record of either for the next case.
        node_lock(seg);
        node_set_monitor(seg, monitor_none, {0, 0});
        seg->header.ended_pid = 0;
        seg->header.ended_kind = end_none;
        seg->header.ended_value = 0;
        seg->header.restarts = 0;
        seg->header.stop_asked = 0;
        seg->header.starter_pid = 0;
        node_unlock(seg);
        node_keeper_launched(seg, {0, 0}, {0, 0});
    }
    EXPECT_EQ(count_events("ENDED", "status", 3), 1);
    EXPECT_EQ(count_events("ENDED", "signal", 9), 1);
    EXPECT_EQ(count_events("RESTART", "delay_ms", 100), 1);
}

// A process is named by its pid and its start time: a stopped one is alive, a zombie has
// ended, and a pid that names a new process no longer names the old one, which nothing can then
// reach by that pid. The start time is found however odd the command name.
TEST_F(node_runtime, a_pid_with_its_start_time_names_one_process_only) {
    EXPECT_NE(node_own_start(), 0u);
    EXPECT_EQ(process_start_time(node_own_pid()), node_own_start());
    EXPECT_EQ(process_state(node_own_pid(), node_own_start()), process_running);
    EXPECT_EQ(process_state(node_own_pid(), node_own_start() + 1), process_gone);
    EXPECT_EQ(process_state(node_own_pid(), 0), process_gone);

    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t odd = fork_client([gate] {
        char byte;
        int32_t ok = read(gate[0], &byte, 1) == 1 ? 1 : 0;
        prctl(PR_SET_NAME, "a) b ) (c", 0, 0, 0); // ')' and spaces in field 2
        return ok;
    });
    uint64_t before = process_start_time(odd);
    ASSERT_EQ(write(gate[1], "x", 1), 1);
    ASSERT_EQ(read_report(odd), 1);
    EXPECT_NE(before, 0u);
    EXPECT_EQ(process_start_time(odd), before);
    EXPECT_EQ(process_state(odd, before), process_running);
    close(gate[0]);
    close(gate[1]);

    pid_t child = spawn_sleeper();
    ASSERT_TRUE(poll_until([child] { return process_start_time(child) != 0; }, deadline_ms));
    node_process p{child, process_start_time(child)};
    hold(child);
    EXPECT_TRUE(
        poll_until([p] { return process_state(p.pid, p.start) == process_stopped; }, deadline_ms));
    EXPECT_TRUE(process_alive(p));
    let_go(child);
    EXPECT_TRUE(
        poll_until([p] { return process_state(p.pid, p.start) == process_running; }, deadline_ms));
    kill(child, SIGKILL); // a zombie until it is reaped: it holds its pid, and it has ended
    EXPECT_TRUE(
        poll_until([p] { return process_state(p.pid, p.start) == process_gone; }, deadline_ms));
    EXPECT_EQ(process_start_time(child), p.start);
    EXPECT_FALSE(process_kill(p.pid, p.start));
    end_process(child);
    EXPECT_EQ(process_start_time(child), 0u);

    if (!can_force_pids()) {
        GTEST_SKIP() << "forcing a pid needs root";
    }
    node_process now = sleeper_at(child);
    ASSERT_EQ(now.pid, child);
    ASSERT_NE(now.start, 0u);
    EXPECT_NE(now.start, p.start);
    EXPECT_EQ(process_state(p.pid, p.start), process_gone);
    EXPECT_FALSE(process_kill(p.pid, p.start)) << "the old process's name reaches no new one";
    EXPECT_EQ(process_state(now.pid, now.start), process_running);
    EXPECT_TRUE(process_kill(now.pid, now.start));
    EXPECT_TRUE(poll_until([now] { return !process_alive(now); }, deadline_ms));
}

// The descriptor of this process that is a pidfd on the pid (its fdinfo names the pid), or -1.
int pidfd_of(pid_t pid) {
    char want[32];
    std::snprintf(want, sizeof want, "\nPid:\t%d\n", static_cast<int>(pid));
    for (int fd = 3; fd < 1024; ++fd) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) {
            continue;
        }
        char text[1024];
        size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = '\0';
        if (std::strstr(text, want) != nullptr) {
            return fd;
        }
    }
    return -1;
}

// The kept handle answers for the process whose start time it was checked against when it was
// opened, never for a later process of the same pid: asked about another start, it opens anew.
TEST_F(node_runtime, the_kept_handle_follows_one_process_and_not_its_pid) {
    EXPECT_TRUE(process_alive_kept(node_self()));
    EXPECT_FALSE(process_alive_kept({node_own_pid(), node_own_start() + 1}));
    EXPECT_FALSE(process_alive_kept({node_own_pid(), 0}));

    pid_t child = spawn_sleeper();
    ASSERT_TRUE(poll_until([child] { return process_start_time(child) != 0; }, deadline_ms));
    node_process first{child, process_start_time(child)};
    EXPECT_TRUE(process_alive_kept(first));
    // A process may close descriptors it does not know of, and the number may name another
    // file then: one that poll finds readable is no sign of the process's end.
    int kept_fd = pidfd_of(child);
    ASSERT_GE(kept_fd, 0);
    int other = open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(dup2(other, kept_fd), kept_fd);
    close(other);
    EXPECT_TRUE(process_alive_kept(first));
    EXPECT_GE(pidfd_of(child), 0) << "the process is kept again";
    close(kept_fd);
    hold(child);
    EXPECT_TRUE(process_alive_kept(first)) << "a stopped process has not ended";
    let_go(child);
    kill(child, SIGKILL); // a zombie: it holds its pid, and it has ended
    EXPECT_TRUE(poll_until([first] { return !process_alive_kept(first); }, deadline_ms));
    end_process(child);
    EXPECT_FALSE(process_alive_kept(first));

    if (!can_force_pids()) {
        GTEST_SKIP() << "forcing a pid needs root";
    }
    node_process second = sleeper_at(child);
    ASSERT_EQ(second.pid, child);
    ASSERT_NE(second.start, 0u);
    pid_t again = second.pid;
    ASSERT_NE(second.start, first.start);
    EXPECT_FALSE(process_alive_kept(first)) << "the first process's handle, kept, is stale";
    EXPECT_TRUE(process_alive_kept(second));
    EXPECT_FALSE(process_alive_kept(first)) << "the second process does not answer for the first";
    EXPECT_TRUE(process_alive_kept(second));
    kill(again, SIGKILL);
    EXPECT_TRUE(poll_until([second] { return !process_alive_kept(second); }, deadline_ms));
    EXPECT_EQ(process_state(second.pid, second.start), process_gone);
}

// The key of the process that has the pid now, as node_own_key gives it in that process.
uint64_t key_of_pid(pid_t pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return 0;
    }
    struct stat st {};
    uint64_t key = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
    close(fd);
    return key;
}

// A key recorded with a process opens a handle on it without a look at its start time: only
// while the pid's process has that key, never for a later process of the same pid, and never
// for a start stamp of another process.
TEST_F(node_runtime, a_process_key_opens_the_kept_handle_on_that_process_only) {
    pid_t child = spawn_sleeper();
    ASSERT_TRUE(poll_until([child] { return process_start_time(child) != 0; }, deadline_ms));
    node_process first{child, process_start_time(child)};
    uint64_t first_key = key_of_pid(child);
    if (first_key == 0 || node_own_key() == 0) {
        GTEST_SKIP() << "pidfds have no inode of their own on this kernel";
    }
    EXPECT_EQ(node_own_key(), key_of_pid(getpid()));
    EXPECT_NE(first_key, node_own_key());

    struct check {
        const char* what;
        node_process p;
        uint64_t key;
        bool alive;
    };
    const check checks[] = {
        {"its own key", first, first_key, true},
        {"another process's key: the start time decides", first, node_own_key(), true},
        {"its key with another start stamp", {child, first.start + 1}, first_key, false},
    };
    for (const check& c : checks) {
        // Another process in between, so that nothing kept answers for the one asked about.
        process_alive_kept({getppid(), process_start_time(getppid())});
        EXPECT_EQ(process_alive_kept(c.p, c.key), c.alive) << c.what;
    }
    process_alive_kept({getppid(), process_start_time(getppid())});
    EXPECT_TRUE(process_alive_kept(first, first_key));
    EXPECT_GE(pidfd_of(child), 0) << "the handle opened by the key is kept";

    kill(child, SIGKILL); // a zombie has the key still, and it has ended
    EXPECT_TRUE(poll_until(
        [first, first_key] {
            process_alive_kept(node_self());
            return !process_alive_kept(first, first_key);
        },
        deadline_ms));
    end_process(child);

    if (!can_force_pids()) {
        GTEST_SKIP() << "forcing a pid needs root";
    }
    node_process second = sleeper_at(child);
    ASSERT_EQ(second.pid, child);
    ASSERT_NE(second.start, 0u);
    pid_t again = second.pid;
    uint64_t second_key = key_of_pid(again);
    EXPECT_NE(second_key, first_key);
    process_alive_kept(node_self());
    EXPECT_FALSE(process_alive_kept(first, first_key)) << "the pid's new process has another key";
    process_alive_kept(node_self());
    EXPECT_FALSE(process_alive_kept(first, second_key))
        << "the new process's key does not stand for the first process";
    EXPECT_TRUE(process_alive_kept(second, second_key));
    kill(again, SIGKILL);
    EXPECT_TRUE(poll_until(
        [second, second_key] {
            process_alive_kept(node_self());
            return !process_alive_kept(second, second_key);
        },
        deadline_ms));
}

// The monitor's key goes with the monitor's pid and start time: set by the monitor itself, kept
// by another setter of the same monitor, cleared with the monitor.
TEST_F(node_runtime, the_monitor_key_is_the_monitors_own) {
    node_set_monitor(seg, monitor_serving, node_self());
    EXPECT_EQ(node_read_monitor(seg).key, node_own_key());
    pid_t other = fork_client([this] {
        node_monitor_record now = node_read_monitor(seg);
        node_set_monitor(seg, monitor_stopping, {now.pid, now.start});
        return node_read_monitor(seg).key == node_own_key() ? 1 : 0;
    });
    EXPECT_EQ(read_report(other), 0) << "another setter does not put its own key";
    EXPECT_EQ(node_read_monitor(seg).key, node_own_key()) << "kept for the same monitor";
    node_set_monitor(seg, monitor_serving, {getppid(), process_start_time(getppid())});
    EXPECT_EQ(node_read_monitor(seg).key, 0u) << "not known for another monitor";
    node_set_monitor(seg, monitor_none, {0, 0});
    EXPECT_EQ(node_read_monitor(seg).key, 0u);
}

// The pids of the list's entries, in list order.
std::vector<int32_t> listed_pids(node_segment* seg) {
    std::vector<qvx_process_entry*> list(node_entry_count);
    int n = node_list_entries(seg, list.data(), node_entry_count);
    std::vector<int32_t> pids;
    for (int i = 0; i < n; ++i) {
        pids.push_back(list[i]->pid);
    }
    return pids;
}

// A new entry takes the lowest free place that the search from its hint finds, whatever the
// hint says, and goes to the list's end: at the end that a walk found, or, when that end is not
// one any more, at the end it walks to itself.
TEST_F(node_runtime, a_new_entry_takes_a_free_place_and_the_lists_end_whatever_it_is_told) {
    ASSERT_EQ(QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms), 0);
    auto add = [this](int32_t pid, qvx_process_entry** tail = nullptr) {
        qvx_process_entry* added = nullptr;
        EXPECT_EQ(node_add_entry(seg, "E.QVXNODE", {pid, 1}, &added, tail), node_ok);
        return added;
    };
    qvx_process_entry* a = add(101);
    qvx_process_entry* b = add(102);
    add(103);
    node_remove_entry(seg, b);
    EXPECT_EQ(add(104), b) << "the place freed below the others";

    node_pid_walk w{};
    ASSERT_EQ(node_walk_pid(seg, 104, &w), node_ok);
    ASSERT_EQ(w.count, 1);
    EXPECT_EQ(w.of_pid[0], b);
    qvx_process_entry** end = w.tail;
    add(105, end);
    add(106, end); // that end is 105's link now, not null: the call walks to the real one
    auto outside = reinterpret_cast<qvx_process_entry**>(&seg->entry_starts[0]);
    add(107, outside);
    EXPECT_EQ(listed_pids(seg), (std::vector<int32_t>{101, 103, 104, 105, 106, 107}));

    // A hint past the pool is no place.
    node_remove_entry(seg, a);
    seg->nib.entries_free_from = 0xFFFFFFF0u;
    EXPECT_EQ(add(108), a);

    // The pool's last places; a free place below the hint is found by going round; then none.
    std::vector<qvx_process_entry*> list(node_entry_count);
    int used = node_list_entries(seg, list.data(), node_entry_count);
    ASSERT_EQ(node_walk_pid(seg, 0, &w), node_ok);
    for (int i = used; i < node_entry_count; ++i) {
        qvx_process_entry* added = nullptr;
        ASSERT_EQ(node_add_entry(seg, "F.QVXNODE", {1000 + i, 1}, &added, w.tail), node_ok);
        w.tail = &added->next;
    }
    node_remove_entry(seg, a);
    seg->nib.entries_free_from = 7;
    EXPECT_EQ(add(109), a);
    qvx_process_entry* none = nullptr;
    seg->nib.entries_free_from = 7;
    EXPECT_EQ(node_add_entry(seg, "G.QVXNODE", {99, 1}, &none), node_rc_full);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(node_walk_pid(seg, 1000 + used, &w), node_ok);
    EXPECT_EQ(w.count, 1);
    EXPECT_EQ(QVX_REL_SEM(&seg->nib.semaphore), 0);
}

} // namespace
