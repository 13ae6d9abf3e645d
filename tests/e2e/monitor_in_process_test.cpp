// The whole monitor in this process against the recording middleware: real helper processes
// register through the command block, some end, and the watcher cleans up after each of them;
// then they deregister and a stop request ends the monitor. The kernel-call fakes only record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "service/monitor.h"
#include "tests/support/child.h"
#include "tests/support/poll.h"
#include "tests/support/kernel_seam.h"
#include "tests/support/recording_middleware.h"
#include "watch/acb_table.h"

namespace {

// How long a poll waits for what the monitor does: the recording middleware's patience.
const int patience_ms = static_cast<int>(recording::patience.count());

bool cleaned_up_for(int32_t pid) {
    for (const recording::call& c : recording::calls_named("QVX_CLEANUP")) {
        if (c.pid == pid) {
            return true;
        }
    }
    return false;
}

// The first cleanup on behalf of pid, as the watcher made it: the index of its QVX_DELSDL in
// the calls, after checking the name look-up before it and the pid calls around the cleanup.
void expect_first_cleanup(int32_t pid, const std::string& name) {
    std::vector<recording::call> made = recording::calls();
    auto nib_semaphore = reinterpret_cast<intptr_t>(recording::nib().semaphore);
    for (size_t i = 0; i + 2 < made.size(); i++) {
        if (made[i].name != "QVX_SETPID" || made[i].args != std::vector<intptr_t>{pid}) {
            continue;
        }
        std::thread::id watcher = made[i].thread;
        // This thread's calls, from the look-up to the cleanup's end.
        std::vector<const recording::call*> own;
        for (size_t j = 0; j < made.size(); j++) {
            if (made[j].thread == watcher) {
                own.push_back(&made[j]);
            }
        }
        size_t k = 0;
        while (own[k] != &made[i]) {
            k++;
        }
        ASSERT_GE(k, 3u);
        ASSERT_LT(k + 2, own.size());
        EXPECT_EQ(own[k - 3]->name, "QVX_REQ_SEM");
        EXPECT_EQ(own[k - 3]->args.at(0), nib_semaphore);
        EXPECT_EQ(own[k - 2]->name, "QVX_REL_SEM");
        EXPECT_EQ(own[k - 1]->name, "QVX_DELSDL");
        EXPECT_EQ(own[k - 1]->text, name);
        EXPECT_EQ(own[k + 1]->name, "QVX_CLEANUP");
        EXPECT_EQ(own[k + 1]->pid, pid);
        EXPECT_EQ(own[k + 2]->name, "QVX_SETPID");
        EXPECT_EQ(own[k + 2]->args, std::vector<intptr_t>{own_pid});
        return;
    }
    ADD_FAILURE() << "no cleanup on behalf of " << pid;
}

// Closes of the monitor handle h since OpenProcess gave it (a value may have named another
// object before).
size_t closes_of(HANDLE h) {
    size_t n = 0;
    for (const seam::kernel_call& c : seam::calls()) {
        if (c.name == "OpenProcess" && c.handle == h) {
            n = 0;
        } else if (c.name == "CloseHandle" && c.handle == h) {
            n++;
        }
    }
    return n;
}

TEST(monitor_in_process, ended_clients_are_cleaned_up_for_and_a_stop_request_ends_with_zero) {
    seam::install();
    recording::queue_message(0, "STARTER.QVXNODE");
    std::promise<int> status;
    std::future<int> returned = status.get_future();
    std::thread main_thread([&status] {
        char name[] = "qvxhlm01";
        char* argv[] = {name, nullptr};
        status.set_value(monitor_main(1, argv, nullptr));
    });
    qvx_command_block& block = recording::node_data().command;
    ASSERT_TRUE(recording::wait_for_call("sysack", 1));
    ASSERT_TRUE(recording::wait_for_call_on("QVX_WAIT_EVENT_SEM", &block.request_semaphore, 1));

    // Three clients, named in the process list, register themselves.
    test_child clients[3];
    HANDLE handles[3];
    std::string names[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(start_child(clients[i]));
        char name[qvx_name_size];
        std::snprintf(name, sizeof name, "CLIENT%02d.QVXNODE", i);
        names[i] = name;
        recording::add_process_entry(name, static_cast<int32_t>(clients[i].pid));
        int32_t handle =
            recording::exchange(qvx_command_register, static_cast<int32_t>(clients[i].pid));
        ASSERT_NE(handle, -1);
        ASSERT_NE(handle, recording::exchange_timed_out);
        handles[i] = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
    }

    // Two of them end; each is cleaned up for, then deregistered as the middleware would.
    for (int i : {0, 2}) {
        int32_t pid = static_cast<int32_t>(clients[i].pid);
        ASSERT_TRUE(end_child(clients[i]));
        ASSERT_TRUE(poll_until([pid] { return cleaned_up_for(pid); }, patience_ms)) << pid;
        int32_t value = static_cast<int32_t>(reinterpret_cast<intptr_t>(handles[i]));
        ASSERT_EQ(recording::exchange(qvx_command_deregister, value), value);
        expect_first_cleanup(pid, names[i]);
    }
    EXPECT_FALSE(cleaned_up_for(static_cast<int32_t>(clients[1].pid)));
    int32_t living = static_cast<int32_t>(reinterpret_cast<intptr_t>(handles[1]));
    ASSERT_EQ(recording::exchange(qvx_command_deregister, living), living);

    // The watcher waits on its wake event alone, with nothing pending, before the stop: a
    // watcher still refreshing when command 3 takes the table mutex would wait for it for good.
    ASSERT_TRUE(poll_until(
        [] {
            size_t waits = seam::wait_calls();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return seam::wait_for_blocked_wait(1) && seam::wait_calls() == waits;
        },
        patience_ms));

    recording::queue_message(qvx_request_stop, "OPERATOR.QVXNODE");
    ASSERT_EQ(returned.wait_for(recording::patience), std::future_status::ready);
    main_thread.join();
    EXPECT_EQ(returned.get(), 0);
    ASSERT_TRUE(seam::wait_for_thread_ends(1)) << "the watcher ends at the shutdown";

    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(closes_of(handles[i]), 1u) << i;
    }
    EXPECT_EQ(recording::acks().size(), 2u);
    EXPECT_TRUE(recording::log_entries().empty());
    EXPECT_EQ(seam::middleware_calls_under(table_mutex), std::vector<std::string>{});
    EXPECT_EQ(recording::misuses(), std::vector<std::string>{});
}

} // namespace
