// qvxnode ps: the node's process entries with their watch states, and with --all the last
// ones that a cleanup removed.
#include <cstdio>
#include <string>

#include "node/clock.h"
#include "node/listing.h"
#include "node/process.h"
#include "tools/hold_words.h"
#include "tools/host.h"
#include "tools/qvxnode.h"
#include "tools/snapshot.h"
#include "tools/times.h"

namespace {

// Chooses between the number and "-" in the table's HANDLE column. A state not listed here falls
// to the default and shows "-". The JSON output does not ask: it prints the handle in every state.
bool handle_means_something(node_watch_state state) {
    switch (state) {
    case watch_watched:
    case watch_table_full:
    case watch_no_watcher:
    case watch_shut_down:
    case watch_stopping:
    case watch_unknown:
        return true;
    default:
        return false;
    }
}

// One listed entry, with what the system tells of its process while it lives.
void print_entry(const entry_row& r, bool json, int64_t now) {
    // A dead entry's pid may already belong to another process, so the system is asked only while
    // the entry is alive; -1 then stands for no start time.
    int64_t started = r.alive ? host_process_started_us(r.pid) : -1;
    std::string cmdline = r.alive ? host_process_command(r.pid) : "";
    if (json) {
        // The command is null by r.alive, not by emptiness: a live process whose command line
        // comes back empty still prints a string here, while the table shows "-" for both cases.
        std::printf(
            "{\"pid\":%d,\"name\":%s,\"handle\":%d,\"alive\":%s,\"state\":\"%s\","
            "\"started\":%s,\"command\":%s,\"cleaned_at\":null,\"rc\":null}\n",
            static_cast<int>(r.pid), json_string(r.name).c_str(), static_cast<int>(r.handle),
            r.alive ? "true" : "false", node_watch_state_key(r.state),
            started >= 0 ? json_string(utc_text(started, host_process_start_digits())).c_str()
                         : "null",
            r.alive ? json_string(cmdline).c_str() : "null");
        return;
    }
    std::string handle =
        handle_means_something(r.state) ? std::to_string(static_cast<int32_t>(r.handle)) : "-";
    // The column widths repeat those of the heading in cmd_ps and must change with them. They are
    // minimums, so a longer value shifts its row and is not cut.
    std::printf("%8d  %-10s  %-24s  %10s  %-16s  %s\n", static_cast<int>(r.pid),
                started >= 0 ? local_short_text(started, now).c_str() : "-",
                node_watch_state_text(r.state), handle.c_str(), r.name,
                cmdline.empty() ? "-" : cmdline.c_str());
}

// A registration that the monitor holds for a pid with no entry (a raw cmd 1): no name, and
// nothing cleans up after its end, since no entry names it.
void print_unlisted(const unlisted_row& u, bool json, int64_t now) {
    // The pid is paired with the start time read at this moment, so the answer is about whichever
    // process has the pid now.
    bool alive = process_alive({u.pid, process_start_time(u.pid)});
    int64_t started = alive ? host_process_started_us(u.pid) : -1;
    std::string cmdline = alive ? host_process_command(u.pid) : "";
    if (json) {
        // The keys are those of a listed entry, plus "entry":false, by which a reader of the JSON
        // tells these rows apart.
        std::printf("{\"pid\":%d,\"name\":null,\"handle\":%d,\"alive\":%s,\"state\":\"%s\","
                    "\"started\":%s,\"command\":%s,\"cleaned_at\":null,\"rc\":null,"
                    "\"entry\":false}\n",
                    static_cast<int>(u.pid), static_cast<int>(u.handle), alive ? "true" : "false",
                    node_watch_state_key(u.state),
                    started >= 0
                        ? json_string(utc_text(started, host_process_start_digits())).c_str()
                        : "null",
                    alive ? json_string(cmdline).c_str() : "null");
        return;
    }
    std::printf("%8d  %-10s  %-24s  %10d  %-16s  %s\n", static_cast<int>(u.pid),
                started >= 0 ? local_short_text(started, now).c_str() : "-",
                node_watch_state_text(u.state), static_cast<int>(u.handle), "(no entry: cmd 1)",
                cmdline.empty() ? "-" : cmdline.c_str());
}

// One entry that a cleanup removed.
void print_cleaned(const node_cleaned_entry& e, bool json, int64_t now) {
    if (json) {
        // Nothing is asked of the system, as the process is gone: the handle is always -1, and
        // only these rows fill cleaned_at and rc.
        std::printf("{\"pid\":%d,\"name\":%s,\"handle\":-1,\"alive\":false,\"state\":\"%s\","
                    "\"started\":null,\"command\":null,\"cleaned_at\":%s,\"rc\":%d}\n",
                    static_cast<int>(e.pid), json_string(e.name).c_str(),
                    node_watch_state_key(watch_cleaned), json_time_or_null(e.time_us).c_str(),
                    static_cast<int>(e.rc));
        return;
    }
    // Takes the place of the command line in the last column.
    std::string when =
        "(cleaned up " + local_short_text(e.time_us, now) + ", rc " + std::to_string(e.rc) + ")";
    std::printf("%8d  %-10s  %-24s  %10s  %-16s  %s\n", static_cast<int>(e.pid), "-",
                node_watch_state_text(watch_cleaned), "-", e.name, when.c_str());
}

} // namespace

int cmd_ps(const command_line& line) {
    const char* command = "ps";
    expect_operands(line, 0);
    node_segment* seg = attach_or_fail(command);
    static snapshot s;
    take_snapshot(seg, &s, 10000);
    // fail() does not return, so everything below works on a snapshot that was read.
    if (!s.read) {
        fail(command, "%s", nib_hold_text(s.hold).c_str());
    }
    // Taken once, so that all rows shorten their times against the same instant.
    int64_t now = node_wall_us();
    if (!line.json) {
        std::printf("%8s  %-10s  %-24s  %10s  %-16s  %s\n", "PID", "STARTED", "STATE", "HANDLE",
                    "NAME", "COMMAND");
    }
    for (const entry_row& r : s.rows) {
        print_entry(r, line.json, now);
    }
    for (const unlisted_row& u : s.unlisted) {
        print_unlisted(u, line.json, now);
    }
    if (line.all) {
        // Oldest first, after the listed entries, as a process list shows ended processes.
        for (int i = s.view.cleaned_count - 1; i >= 0; --i) {
            // The newest is at index 0: with a cleaned_count of 3 the rows printed are 2, 1, 0,
            // and with 0 the loop does not run.
            print_cleaned(s.view.cleaned[i], line.json, now);
        }
    }
    // Damage is reported after the rows, so whatever could be read is still shown, yet the command
    // ends as a failure.
    if (!s.damage.empty()) {
        // Buffered rows go out first; otherwise the error line could appear ahead of them when
        // both streams share one destination.
        std::fflush(stdout);
        fail(command, "%s; qvxnode repair rebuilds the process list", s.damage.c_str());
    }
    return exit_done;
}
