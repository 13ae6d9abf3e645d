// qvx_soak's phases: the churn, the clients' end, the reads of the entries and the journal,
// the idle measure, the stop, and the teardown that ends whatever the soak started.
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

// ---- phases ----

void churn() {
    int64_t start = mono_ms();
    int64_t length = static_cast<int64_t>(opt.duration_s) * 1000;
    int64_t end = start + length;
    // The kills come at one and two thirds of the churn: at 20 s and 40 s of a 60 s run.
    int64_t kill_at[2] = {start + length / 3, start + 2 * length / 3};
    int next_kill = 0;
    int64_t restart_at = 0, start_launched = 0;
    int start_tries = 0;
    // The table fills up shortly before the first kill of the monitor, so that the monitor is
    // killed with it full and the next one adopts it; the fill's clients die around then.
    int64_t fill_length = std::clamp<int64_t>(length / 5, 5000, 20000);
    // For a 60 s run fill_length is 12 s, so the fill lasts from 11 s to 23 s around the kill at
    // 20 s, and its clients are killed between 17 s and 35 s.
    int64_t fill_from = kill_at[0] - fill_length * 3 / 4, fill_to = kill_at[0] + fill_length / 4;
    int64_t fill_kill_from = kill_at[0] - fill_length / 4;
    // The cap at end matters in short runs: with 5 s of churn the fill's clients would otherwise
    // be due until about 7.9 s.
    int64_t fill_kill_to = std::min(kill_at[0] + fill_length * 5 / 4, end);
    int64_t downtime = std::clamp<int64_t>(length / 30, 1000, 10000);
    int target = 100;
    int64_t next_walk = start, next_progress = start + 10000;
    bool fill_reported = false;

    while (!interrupted && mono_ms() < end) {
        int64_t now = mono_ms();
        // A kill that falls due while the monitor is down or starting is not lost: it waits here
        // until a monitor serves again.
        if (next_kill < 2 && now >= kill_at[next_kill] && mstate == monitor_up) {
            int watched = watched_now();
            if (kill_monitor("planned kill")) {
                say("t=%.1fs killed monitor %d (SIGKILL) with %d clients watched; down for %.1f s",
                    static_cast<double>(now - start) / 1000, result.monitors.back().pid, watched,
                    static_cast<double>(downtime) / 1000);
            }
            // Down even when kill_monitor found the monitor already ended, so that a restart
            // follows in both cases.
            mstate = monitor_down;
            // Half to all of downtime: 1 to 2 s in a 60 s run, where downtime is 2 s.
            restart_at =
                now + static_cast<int64_t>(static_cast<double>(downtime) * uniform(0.5, 1.0));
            ++next_kill;
        }
        if (mstate == monitor_down && next_kill > 0 && now >= restart_at) {
            // Renewed for each attempt, because monitor_started copies it into the new record's
            // attached_us.
            start_launched_us = wall_us();
            start_run = launch({"start"}, 90000);
            start_launched = now;
            // When the launch itself fails, the state stays down and restart_at below puts the
            // next attempt a second later.
            mstate = start_run != nullptr ? monitor_starting : monitor_down;
            restart_at = now + 1000;
        }
        // Polled once a round instead of waited for, so that clients go on registering and dying
        // while the monitor starts.
        if (mstate == monitor_starting && start_run->done()) {
            tool_run run = finish(start_run);
            start_run = nullptr;
            // Counts failed starts in a row, since a success sets it back to 0. The third one ends
            // the churn.
            ++start_tries;
            int64_t took = mono_ms() - start_launched;
            if (monitor_started(run, "restart")) {
                mstate = monitor_up;
                start_tries = 0;
                say("t=%.1fs monitor %d serving again (%d clients alive, start took %lld ms)",
                    static_cast<double>(mono_ms() - start) / 1000, result.monitors.back().pid,
                    static_cast<int>(live.size()), static_cast<long long>(took));
            } else if (start_tries >= 3) {
                say("the monitor does not start again: the churn ends here");
                break;
            } else {
                mstate = monitor_down;
            }
        }

        if (now >= next_walk) {
            // A random walk: twice a second the wanted number moves by up to 60 either way, within
            // 30 to 400.
            target = std::clamp(target + static_cast<int>(uniform(-60, 60)), 30, 400);
            next_walk = now + 500;
        }
        bool fill = now >= fill_from && now < fill_to;
        int want = fill ? opt.max_clients : std::min(target, opt.max_clients);
        // Negative when the walk has dropped below the clients present. Then nothing is forked,
        // and the number falls as clients end.
        int room = want - occupancy();
        for (int n = 0; n < std::min(room, fill ? 64 : 32); ++n) {
            client_plan plan;
            int64_t due = 0;
            next_plan(now, fill, fill_kill_from, fill_kill_to, end, &plan, &due);
            // About one client in seven asks for the pid of an ended one. With 0, spawn does a
            // plain fork.
            pid_t wanted = uniform(0, 1) < 0.15 ? reuse_candidate() : 0;
            spawn(plan, due, wanted, end);
        }
        result.peak_watched = std::max(result.peak_watched, fill ? watched_now() : 0);
        if (fill && !fill_reported && result.peak_watched >= opt.max_clients) {
            say("t=%.1fs the table is full: %d clients watched",
                static_cast<double>(now - start) / 1000, result.peak_watched);
            fill_reported = true;
        }

        // The clock is read afresh, since the forks above take time and more kills may be due by
        // now. An entry whose client was already reaped does nothing in kill_client.
        while (!kills.empty() && kills.top().first <= mono_ms()) {
            size_t index = kills.top().second;
            kills.pop();
            kill_client(index);
        }
        if (now >= next_progress) {
            say("t=%.0fs %zu clients started, %zu alive, %d watched, monitor %s",
                static_cast<double>(now - start) / 1000, result.clients.size(), live.size(),
                watched_now(),
                mstate == monitor_up         ? "serving"
                : mstate == monitor_starting ? "starting"
                                             : "down");
            next_progress += 10000;
        }
        // At most 2 ms, so that new clients and kills keep their times: a kill due in 1 ms gives
        // 1, an overdue one 0.
        int64_t wait = kills.empty() ? 2 : std::clamp<int64_t>(kills.top().first - now, 0, 2);
        pump(static_cast<int32_t>(wait));
    }
    result.seconds = (mono_ms() - start) / 1000;
    // A start still under way is seen through, so that its monitor is recorded and measure_idle
    // and stop_monitor can find it.
    if (start_run != nullptr) {
        while (!start_run->done()) {
            pump(20);
        }
        tool_run run = finish(start_run);
        start_run = nullptr;
        if (monitor_started(run, "restart at the end of the churn")) {
            mstate = monitor_up;
        }
    }
}

// Kills every client still alive and reaps them all (bounded).
void end_clients(int32_t limit_ms) {
    // kill_client only sends the signal and leaves live as it is, so the loop may walk the map.
    // The entries go away while pump runs below.
    for (const auto& [pid, index] : live) {
        kill_client(index);
    }
    int64_t deadline = mono_ms() + limit_ms;
    while (!live.empty() && mono_ms() < deadline) {
        pump(20);
    }
}

// The process list once it has settled: empty, or unchanged for 3 s (20 s at most).
void read_entries() {
    int64_t deadline = mono_ms() + 20000;
    std::string last;
    int64_t same_since = mono_ms();
    for (;;) {
        tool_run run = run_tool({"ps", "--json"}, 30000);
        result.entries_read = run.status == 0;
        if (!result.entries_read) {
            result.entries_failure =
                "exited " + std::to_string(run.status) + ": " + one_line(run.err);
            return;
        }
        // Any difference in the text, even in one entry, starts the 3 s again.
        if (run.out != last) {
            last = run.out;
            same_since = mono_ms();
        }
        if (run.out.empty() || mono_ms() - same_since >= 3000 || mono_ms() >= deadline ||
            interrupted) {
            break;
        }
        // The pause between two reads is spent in pump, not in a plain sleep, so that the soak's
        // own events are still handled.
        int64_t pause = mono_ms() + 300;
        while (mono_ms() < pause) {
            pump(20);
        }
    }
    result.entries.clear();
    size_t start = 0;
    // Takes one JSON object per line, each up to its newline. A line that does not parse is left
    // out of the entries.
    for (size_t end; (end = last.find('\n', start)) != std::string::npos; start = end + 1) {
        json_object o;
        if (parse_json_line(last.substr(start, end - start), &o)) {
            auto it = o.find("alive");
            result.entries.push_back({static_cast<pid_t>(json_number(o, "pid")),
                                      json_text(o, "name"), json_number(o, "handle"),
                                      it != o.end() && it->second.b});
        }
    }
}

void measure_idle() {
    monitor_record* m = current_monitor();
    if (m == nullptr) {
        return;
    }
    // main calls this after end_clients and read_entries, so the counts show what the monitor
    // still holds once the clients are gone, to set against fd_floor.
    result.fd_end = proc_fd_count(m->pid);
    result.fd_end_pidfds = proc_fd_count_of(m->pid, "anon_inode:[pidfd]");
    // Each ACB in use keeps its wake event and its watcher's wait set until the stop, and the
    // table mutex is one more event: by design, not a leak.
    result.fd_end_acb_kept = proc_fd_count_of(m->pid, "anon_inode:[eventfd]") +
                             proc_fd_count_of(m->pid, "anon_inode:[eventpoll]");
    result.fd_end_kinds = proc_fd_kinds(m->pid);
    uint64_t before = 0, after = 0;
    if (!proc_cpu_ticks(m->pid, &before)) {
        return;
    }
    int64_t until = mono_ms() + result.idle_seconds * 1000;
    while (mono_ms() < until && !interrupted) {
        pump(50);
    }
    // Checked again after the wait: if the monitor ended meanwhile, its pid could belong to
    // another process, and the difference would mean nothing. cpu_measured is then not set.
    if (same_process(m->pid, m->start_ticks) && proc_cpu_ticks(m->pid, &after)) {
        result.cpu_measured = true;
        result.idle_ticks = after - before;
    }
}

void stop_monitor() {
    monitor_record* m = current_monitor();
    if (m == nullptr) {
        result.stop_output = "no monitor ran at the end";
        return;
    }
    tool_run run = run_tool({"stop"}, 90000);
    result.stopped = true;
    result.stop_status = run.status;
    result.stop_output = one_line(run.out + run.err);
    // From here current_monitor no longer returns this record, so teardown's monitor step passes
    // it by. That is why the wait and the kill for a monitor that hangs on come right below,
    // through m.
    m->down_us = wall_us();
    // A monitor that did not stop is ended here, so that the journal stops growing.
    int64_t deadline = mono_ms() + 5000;
    while (same_process(m->pid, m->start_ticks) && mono_ms() < deadline) {
        pump(20);
    }
    if (same_process(m->pid, m->start_ticks)) {
        kill(m->pid, SIGKILL);
        result.stop_output += " (the monitor still ran: killed)";
    }
}

void read_journal() {
    // Set before the first line is read: digest_journal_line gets only the journal and the line,
    // so the client records have to be reachable from the journal.
    result.journal.clients = &result.clients;
    tool_run run = run_tool({"journal", "--json"}, 300000, [](const std::string& line) {
        digest_journal_line(&result.journal, line);
    });
    result.journal_read = run.status == 0;
    if (!result.journal_read) {
        result.journal_failure = "exited " + std::to_string(run.status) + ": " + one_line(run.err);
    }
    tool_run log = run_tool({"log", "--json"}, 120000, [](const std::string& line) {
        digest_log_line(&result.journal, line);
    });
    struct stat s {};
    // Read here because teardown removes the directory unless --keep was given.
    if (stat((node_dir + "/" + node_journal_file).c_str(), &s) == 0) {
        result.journal_bytes = static_cast<int64_t>(s.st_size);
    }
}

// Ends, by its own pid, every process the soak started that still runs, and reaps them.
void teardown() {
    // Also runs after a set_up that failed at any step and from the terminate handler, so each
    // step must cope with nothing having been started.
    for (const auto& [pid, index] : live) {
        kill_client(index);
    }
    for (const auto& t : tools) {
        // A reaped tool's pid may already belong to another process. An unreaped one is still the
        // tool's.
        if (!t->reaped) {
            kill(t->pid, SIGKILL);
        }
    }
    if (monitor_record* m = current_monitor()) {
        // The start ticks tell the monitor from a later process that got its pid. The keepers
        // below are checked the same way.
        if (same_process(m->pid, m->start_ticks)) {
            kill(m->pid, SIGKILL);
        }
        m->down_us = wall_us();
    }
    for (const keeper_record& k : keepers) {
        if (same_process(k.pid, k.ticks)) {
            kill(k.pid, SIGKILL);
        }
    }
    // Whatever else came back to this subreaper: our children, so their pids are theirs.
    char path[64];
    // The kernel lists children per thread. The main thread's id equals the process id, so this is
    // the list of what the main thread forked or was handed.
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
    if (FILE* f = std::fopen(path, "r")) {
        int pid = 0;
        while (std::fscanf(f, "%d", &pid) == 1) {
            kill(pid, SIGKILL);
        }
        std::fclose(f);
    }
    // Reaping comes after all the kills. Processes orphaned by them are handed to this subreaper,
    // so the loop waits for any child until ECHILD says none is left, or 10 s have passed.
    int64_t deadline = mono_ms() + 10000;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            // The pid is tried as a client first, then as a tool. Anything else, such as a keeper,
            // needs no more than the waitpid above.
            if (reap_client(pid, status) == nullptr) {
                if (tool_run* t = tool_of(pid)) {
                    tool_reaped(t, status);
                }
            }
            // Goes straight on to the next ended child. The sleep below is only for when none is
            // ready.
            continue;
        }
        if (pid < 0 && errno == ECHILD) {
            break;
        }
        if (mono_ms() >= deadline) {
            say("some processes did not end within 10 s");
            break;
        }
        usleep(5000);
    }
    for (const auto& t : tools) {
        pump_tool(t.get());
    }
    tools.clear();
    if (!opt.keep) {
        // With an error code a failed removal does not throw, which matters because the terminate
        // handler runs this too.
        std::error_code ignored;
        std::filesystem::remove_all(base_dir, ignored);
    } else {
        say("the node is kept in %s", node_dir.c_str());
    }
}

} // namespace soak_run
