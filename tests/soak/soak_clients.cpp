// qvx_soak: the clients, forked (onto a reused pid when planned), and killed at their time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <queue>
#include <random>
#include <unordered_map>

#include "node/node.h"
#include "tests/soak/pid_reuse.h"
#include "tests/soak/soak.h"
#include "tests/soak/soak_run.h"

namespace soak_run {

// ---- clients ----

int32_t life_limit_ms(int64_t churn_end_ms) {
    return static_cast<int32_t>(std::max<int64_t>(churn_end_ms - mono_ms(), 0) + 180000);
}

// Live clients that hold (or may hold) a place in the monitor's table, and owed clients that
// ended a moment ago, whose place the monitor may not have given back yet.
int occupancy() {
    int64_t now = mono_ms();
    while (!recent_deaths.empty() && recent_deaths.front() < now - 500) {
        recent_deaths.pop_front();
    }
    int n = static_cast<int>(recent_deaths.size());
    for (const auto& [pid, index] : live) {
        const client_record& c = result.clients[index];
        client_class k = classify(c);
        n += k == class_refused || k == class_detached ? 0 : 1;
    }
    return n;
}

int watched_now() {
    int n = 0;
    for (const auto& [pid, index] : live) {
        const client_record& c = result.clients[index];
        n += classify(c) == class_registered && c.handle != 0xFFFFFFFFu ? 1 : 0;
    }
    return n;
}

// A pid of an ended client for the next client to take, or 0. Pids of clients that ended while
// no monitor served come first: their entries are the ones most likely to be left behind.
pid_t reuse_candidate() {
    int64_t now = mono_ms();
    for (std::deque<reusable>* pool : {&reuse_pool_unserved, &reuse_pool}) {
        while (pool->size() > 4096) {
            pool->pop_front();
        }
        if (!pool->empty() && pool->front().reaped_ms <= now - 300 &&
            (pool == &reuse_pool || uniform(0, 1) < 0.5)) {
            pid_t pid = pool->front().pid;
            pool->pop_front();
            return pid;
        }
    }
    return 0;
}

void spawn(const client_plan& plan, int64_t kill_due_ms, pid_t wanted, int64_t churn_end_ms) {
    client_record c;
    c.index = static_cast<int32_t>(result.clients.size());
    c.plan = plan;
    std::vector<int> close_fds = child_close_fds();
    int32_t limit = life_limit_ms(churn_end_ms);
    c.fork_us = wall_us();
    pid_t pid = -1;
    if (wanted > 0) {
        ++result.reuse_tried;
        pid = fork_with_pid(wanted, 20);
        if (pid == 0) {
            client_main(c.index, plan, report_w, close_fds, limit);
        }
        if (pid > 0) {
            ++result.reuse_made;
            c.forced_pid = true;
        } else {
            ++result.reuse_failures[errno];
        }
    }
    if (pid < 0) {
        c.fork_us = wall_us();
        pid = fork();
        if (pid == 0) {
            client_main(c.index, plan, report_w, close_fds, limit);
        }
    }
    if (pid < 0) {
        return; // no process now: the next round tries again
    }
    c.pid = pid;
    proc_start_time(pid, &c.start_ticks); // ours and unreaped: the pid is this process's
    c.kill_due_ms = kill_due_ms;
    if (kill_due_ms > 0) {
        kills.push({kill_due_ms, static_cast<size_t>(c.index)});
    }
    if (plan.kind == plan_hold_semaphore) {
        holder = c.index;
    }
    live[pid] = static_cast<size_t>(c.index);
    result.clients.push_back(c);
}

void kill_client(size_t index) {
    client_record& c = result.clients[index];
    if (c.reaped || c.kill_us != 0) {
        return;
    }
    c.kill_us = wall_us();
    kill(c.pid, SIGKILL); // our child, not yet reaped: the pid is still this client's
}

// The next client's plan and when it is to be killed (0: never, it ends on its own).
void next_plan(int64_t now, bool fill, int64_t fill_kill_from, int64_t fill_kill_to,
               int64_t churn_end_ms, client_plan* plan, int64_t* kill_due) {
    int32_t forever = life_limit_ms(churn_end_ms);
    int32_t life = log_uniform_ms(2, 1500);
    double r = uniform(0, 1);
    *plan = client_plan{};
    *kill_due = 0;
    if (fill) {
        plan->kind = plan_kill;
        plan->first_ms = forever;
        *kill_due =
            std::max(now + 10, static_cast<int64_t>(uniform(static_cast<double>(fill_kill_from),
                                                            static_cast<double>(fill_kill_to))));
    } else if (r < 0.12) {
        plan->kind = plan_kill_early;
        plan->first_ms = forever;
        *kill_due = now + static_cast<int64_t>(uniform(0, 4));
    } else if (r < 0.14 && holder < 0) {
        plan->kind = plan_hold_semaphore;
        *kill_due = now + 5000; // when it never gets to hold it
    } else if (r < 0.40) {
        plan->kind = plan_exit;
        plan->first_ms = life;
    } else if (r < 0.68) {
        plan->kind = plan_kill;
        plan->first_ms = forever;
        *kill_due = now + life;
    } else if (r < 0.80) {
        plan->kind = plan_detach_exit;
        plan->first_ms = life / 2;
        plan->second_ms = life / 2;
    } else if (r < 0.90) {
        plan->kind = plan_detach_kill;
        plan->first_ms = life;
        plan->second_ms = forever;
        *kill_due = now + static_cast<int64_t>(life * uniform(0.8, 1.6));
    } else if (r < 0.95) {
        plan->kind = plan_kill;
        plan->first_ms = forever;
        *kill_due = now + life / 4;
    } else {
        plan->kind = plan_kill; // a long life: watched across a monitor restart
        plan->first_ms = forever;
        *kill_due = std::min(now + static_cast<int64_t>(uniform(1000, 10000)), churn_end_ms);
    }
}

} // namespace soak_run
