// qvxnode status: one screen of what matters of the node, its monitor and its files; exits 0
// only while a monitor serves and watches.
#include <cstdio>
#include <string>
#include <vector>

#include "node/clock.h"
#include "node/directory.h"
#include "node/listing.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/queue.h"
#include "node/records.h"
#include "node/sdl.h"
#include "node/segment.h"
#include "tools/command_line.h"
#include "tools/hold_words.h"
#include "tools/host.h"
#include "tools/qvxnode.h"
#include "tools/snapshot.h"
#include "tools/times.h"

namespace {

// The path is built by node_file for the attached node, and older only appends ".1" to it. The
// result is host_file_size's own; record_bytes takes a negative one as a file that is not there.
int64_t file_size(const char* name, bool older) {
    char path[node_path_size];
    node_file(path, sizeof path, name);
    std::string p = std::string(path) + (older ? ".1" : "");
    return host_file_size(p.c_str());
}

// Units step by 1024, and the unit is chosen before rounding: 1536 gives "1.5 KiB", while 1048575,
// one byte short of a MiB, gives "1024.0 KiB". A negative size would print as bytes, so
// record_bytes tests for it before it calls.
std::string size_text(int64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < 1024LL * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
    }
    return text;
}

// The file's size with NAME.1's, and the words for it.
int64_t record_bytes(const char* name, std::string* words) {
    int64_t now = file_size(name, false), older = file_size(name, true);
    *words = std::string(name) + " " + (now >= 0 ? size_text(now) : "missing");
    if (older >= 0) {
        *words += " (" + std::string(name) + ".1 " + size_text(older) + ")";
    }
    // A missing file counts as 0 here, so that its negative size is not taken off the other's:
    // 2048 bytes now and no older file make 2048, not 2047.
    return (now > 0 ? now : 0) + (older > 0 ? older : 0);
}

// Null for a number that is neither file. gather_status passes that null on as failed_file, and
// the views then leave out the last failed write.
const char* record_file_name(uint32_t file) {
    return file == record_file_journal ? "journal" : file == record_file_log ? "errorlog" : nullptr;
}

// Empty when no end is recorded. A kind other than end_none and end_exited reads as a signal: pid
// 412 with end_exited and value 3 gives "pid 412, exit status 3", with end_signalled and 9 "pid
// 412, killed by signal 9".
std::string end_text(const node_monitor_record& m) {
    if (m.ended_kind == end_none) {
        return "";
    }
    return "pid " + std::to_string(m.ended_pid) +
           (m.ended_kind == end_exited ? ", exit status " : ", killed by signal ") +
           std::to_string(m.ended_value);
}

// How writing a record file goes: "ok", "write failed: REASON" or "not rotated: REASON", and
// the count of lines lost when there are any.
std::string record_file_state(const node_file_health& health) {
    node_record_health h = node_read_health(health);
    std::string text = h.state == file_not_written   ? std::string("write failed: ") + h.reason
                       : h.state == file_not_rotated ? std::string("not rotated: ") + h.reason
                                                     : std::string("ok");
    // The lost lines are told whatever the state is, so a file that can be written again still
    // shows them: "ok (3 lines lost)".
    if (h.lost != 0) {
        text += " (" + std::to_string(h.lost) + " lines lost)";
    }
    return text;
}

// What status shows, gathered before it prints.
struct status_facts {
    // Borrowed, not copied: the snapshot has to outlive these facts, since the print functions
    // read the view, the counts and the hold through it.
    const snapshot* s;
    uint32_t state;    // node_monitor_state
    bool paused;       // the monitor's process is held still (state T)
    int32_t monitor;   // 0: none
    int32_t keeper;    // 0: none alive
    int64_t uptime_us; // -1 without a monitor
    bool serving;
    int processes; // -1: not read
    int sdl;
    int queued;
    std::string journal_words, log_words;
    int64_t journal_bytes, log_bytes;
    const char* failed_file; // the file of the last failed write, null: none
    std::string journal_state, log_state;
};

// Works with a snapshot that was not read too. In that case take_snapshot has filled in just the
// hold, the monitor's state and its record, so the fields that need the list or the rest of the
// view take a fallback here.
status_facts gather_status(node_segment* seg, const snapshot& s) {
    const node_watch_view& v = s.view;
    const node_monitor_record& m = v.monitor;
    status_facts f{};
    f.s = &s;
    std::vector<sdl_name> names(node_sdl_count);
    // The names are room for the listing only; what is kept is the count that it returns.
    f.sdl = node_sdl_list(seg, names.data(), node_sdl_count);
    f.queued = node_queued_count(seg);
    // The start time goes with the pid, so that another process which later got the same pid is
    // not shown as the keeper.
    f.keeper = process_alive({m.keeper_pid, m.keeper_start}) ? m.keeper_pid : 0;
    f.monitor = v.monitor_state != monitor_none ? m.pid : 0;
    f.state = s.read ? v.monitor_state : m.state;
    f.uptime_us = v.attached_us > 0 && f.monitor != 0 ? node_wall_us() - v.attached_us : -1;
    // The pid is tested first, so the process is asked about only when there is a monitor. A
    // stopped process leaves its last state in the segment, which is why serving below also needs
    // it not to be paused.
    f.paused = f.monitor != 0 && process_state(m.pid, m.start) == process_stopped;
    f.serving = serves_and_watches(s) && !f.paused;
    // -1 keeps "not read" apart from a node with 0 entries.
    f.processes = s.read ? static_cast<int>(s.rows.size()) : -1;
    f.journal_bytes = record_bytes(node_journal_file, &f.journal_words);
    f.log_bytes = record_bytes(node_log_file, &f.log_words);
    // With no failed write there is no file to name, and the time of the last failure is not shown
    // either: both views test failed_file before they use that time.
    f.failed_file = v.write_failures != 0 ? record_file_name(v.last_write_failure_file) : nullptr;
    f.journal_state = record_file_state(seg->header.journal_health);
    f.log_state = record_file_state(seg->header.log_health);
    return f;
}

using ull = unsigned long long;

// The monitor's half of status --json, without its closing brace.
void print_json_monitor(const status_facts& f) {
    const node_watch_view& v = f.s->view;
    const node_monitor_record& m = v.monitor;
    const char* ended = m.ended_kind == end_exited      ? "exit"
                        : m.ended_kind == end_signalled ? "signal"
                                                        : "none";
    // The output ends in a comma with the object still open: print_json_damage has to follow, then
    // print_json_counts, which closes it. Values that are not known stay in place, so that the
    // keys are the same in each report: processes and uptime_s as -1, started_at as null without a
    // monitor. An uptime of 90500000 us prints as 90.
    std::printf("{\"node\":%s,\"monitor\":\"%s\",\"pid\":%d,\"keeper\":%d,\"ended_pid\":%d,"
                "\"ended\":\"%s\",\"ended_value\":%d,\"processes\":%d,\"sdl\":%d,\"queued\":%d,"
                "\"serving\":%s,\"shut_down\":%s,\"shut_down_at\":%s,\"started_at\":%s,"
                "\"uptime_s\":%lld,\"starts\":%llu,\"keeper_end\":\"%s\",",
                json_string(node_directory()).c_str(),
                f.paused ? "paused" : node_monitor_state_name(f.state), static_cast<int>(f.monitor),
                static_cast<int>(f.keeper), static_cast<int>(m.ended_pid), ended,
                static_cast<int>(m.ended_value), f.processes, f.sdl, f.queued,
                f.serving ? "true" : "false", v.shut_down ? "true" : "false",
                json_time_or_null(v.shut_down_us).c_str(),
                json_time_or_null(f.monitor != 0 ? v.attached_us : -1).c_str(),
                static_cast<long long>(f.uptime_us >= 0 ? f.uptime_us / 1000000 : -1),
                static_cast<ull>(v.monitor_starts), node_keeper_end_name(m.keeper_end));
}

// The watching's, the counts' and the files' half of status --json, with the closing brace.
void print_json_counts(const status_facts& f) {
    const snapshot& s = *f.s;
    const node_watch_view& v = s.view;
    // nib_holder is 0 after a read; otherwise it is the hold's holder while that process lives,
    // else its owner. nib_held_s is -1 unless the snapshot went unread and the hold counts as too
    // long; 12500 ms then prints as 12. waiting and ended_entries come from the snapshot's rows
    // and are 0 when it was not read, so processes being -1 is what tells that apart from an empty
    // node.
    std::printf(
        "\"acbs\":%d,\"watched\":%d,\"unwatched\":%d,\"waiting\":%d,\"ended_entries\":%d,"
        "\"registrations\":%llu,\"refused\":%llu,\"cleanups\":%llu,\"failed_cleanups\":%llu,"
        "\"journal_bytes\":%lld,\"log_bytes\":%lld,\"write_failures\":%llu,"
        "\"last_write_failure\":%s,\"last_write_failure_file\":%s,\"journal\":%s,"
        "\"log\":%s,\"nib_holder\":%d,\"nib_held_s\":%lld}\n",
        v.acbs_in_use, v.watched, v.unwatched, s.counts[watch_waiting], s.counts[watch_ended],
        static_cast<ull>(v.registrations), static_cast<ull>(v.refused),
        static_cast<ull>(v.cleanups), static_cast<ull>(v.failed_cleanups),
        static_cast<long long>(f.journal_bytes), static_cast<long long>(f.log_bytes),
        static_cast<ull>(v.write_failures),
        json_time_or_null(f.failed_file != nullptr ? v.last_write_failure_us : -1).c_str(),
        f.failed_file != nullptr ? json_string(f.failed_file).c_str() : "null",
        json_string(f.journal_state).c_str(), json_string(f.log_state).c_str(),
        static_cast<int>(s.read                ? 0
                         : s.hold.holder_alive ? s.hold.holder
                                               : s.hold.owner),
        static_cast<long long>(!s.read && s.hold.too_long ? s.hold.held_ms / 1000 : -1));
}

// Why the last keeper ended, in a status line.
const char* keeper_end_words(uint32_t why) {
    switch (why) {
    case keeper_end_done:
        return "done: its monitor ended and its policy starts none again";
    case keeper_end_stopped:
        return "stopped";
    case keeper_end_limit:
        // The 5 and the 30 s are plain text here, not read from the keeper, so a change to its
        // restart limit needs this line changed as well.
        return "restart-limit: 5 restarts within 30 s, none started again (qvxnode start)";
    case keeper_end_node_gone:
        return "node-gone: the node's segment was gone or short";
    case keeper_end_cannot_run:
        return "cannot-run: the monitor program could not be started";
    case keeper_end_lost:
        return "lost: it was killed (journal: KEEPER)";
    default:
        // A reason without words of its own still prints, by its short name.
        return node_keeper_end_name(why);
    }
}

void print_monitor_lines(const status_facts& f) {
    const node_watch_view& v = f.s->view;
    std::printf("node        %s\n", node_directory());
    // Paused goes before the recorded state, which may still say that the monitor serves.
    std::printf("monitor     %s", f.paused ? "paused" : node_monitor_state_name(f.state));
    if (f.monitor != 0) {
        std::printf(", pid %d", static_cast<int>(f.monitor));
    }
    if (f.keeper != 0) {
        std::printf(", keeper pid %d", static_cast<int>(f.keeper));
    }
    if (f.uptime_us >= 0) {
        std::printf(", up %s", duration_text(f.uptime_us).c_str());
    }
    std::printf("\n");
    std::printf("            %llu start%s on this node", static_cast<ull>(v.monitor_starts),
                v.monitor_starts == 1 ? "" : "s");
    if (v.monitor.ended_kind != end_none) {
        std::printf("; last end: %s", end_text(v.monitor).c_str());
    }
    std::printf("\n");
    // Told only while no keeper lives: beside a running keeper, the recorded end of an earlier one
    // would read as its own.
    if (f.keeper == 0 && v.monitor.keeper_end != keeper_end_none) {
        std::printf("keeper      pid %d ended: %s\n", static_cast<int>(v.monitor.keeper_end_pid),
                    keeper_end_words(v.monitor.keeper_end));
    }
}

// The first branch that matches wins, so their order matters. Paused comes first because a stopped
// process watches nothing, whatever the segment says. An unread snapshot comes next, since the
// shut_down flag tested after it is filled in only by a read. Shut down goes before the states
// because a monitor can be serving and shut down at once, and would otherwise reach the last
// branch and be shown as watching.
void print_watching_line(const status_facts& f) {
    const snapshot& s = *f.s;
    const node_watch_view& v = s.view;
    if (f.paused) {
        std::printf("watching    nothing while paused: the monitor (pid %d) is stopped (state T); "
                    "ends go uncleaned until it is continued (kill -CONT %d)\n",
                    static_cast<int>(f.monitor), static_cast<int>(f.monitor));
    } else if (!s.read) {
        std::printf("watching    unknown: %s\n", nib_hold_text(s.hold).c_str());
    } else if (v.shut_down) {
        std::printf("watching    SHUT DOWN by command 3 at %s: nothing is watched any more\n",
                    shown_time(v.shut_down_us, 0).c_str());
    } else if (f.state == monitor_attached) {
        std::printf("watching    not yet: the monitor is adopting the listed processes\n");
    } else if (f.state == monitor_stopping) {
        std::printf("watching    ending: the monitor is stopping\n");
    } else if (f.state == monitor_none) {
        std::printf("watching    nothing: no monitor; new entries wait for adoption\n");
    } else {
        std::printf("watching    %d process%s in %d of %d ACBs\n", v.watched,
                    v.watched == 1 ? "" : "es", v.acbs_in_use, node_acb_count);
    }
}

// Damage that a reader found in the segment, and the way back.
void print_damage_line(const snapshot& s) {
    if (!s.damage.empty()) {
        std::printf("DAMAGED     %s\n            qvxnode repair rebuilds the process list\n",
                    s.damage.c_str());
    }
}

// Null also when the snapshot was not read, as nothing was then looked at for damage; processes is
// -1 in that case.
void print_json_damage(const snapshot& s) {
    std::printf("\"damage\":%s,", s.damage.empty() ? "null" : json_string(s.damage).c_str());
}

void print_entries_lines(const status_facts& f) {
    const snapshot& s = *f.s;
    const node_watch_view& v = s.view;
    // Without a read the counts are all 0, which would look like a node with no entries.
    if (!s.read) {
        return;
    }
    // Each row was counted under one state, and unwatched_entries adds up several of them, the
    // unknown one included. Five rows with 3 watched, 1 unknown and 1 ended print as 5: 3 watched,
    // 1 not watched, 0 waiting, 1 of ended processes.
    std::printf("entries     %d: %d watched, %d not watched, %d waiting for adoption, %d of "
                "ended processes\n",
                f.processes, s.counts[watch_watched], unwatched_entries(s), s.counts[watch_waiting],
                s.counts[watch_ended]);
    // This number is the view's, not a count of the rows, so it need not equal the "not watched"
    // of the line above.
    if (v.unwatched != 0) {
        std::printf("            %d registration%s handed out but not watched%s\n", v.unwatched,
                    v.unwatched == 1 ? "" : "s",
                    v.shut_down ? " (shut down)" : " (the table is full)");
    }
}

void print_files_lines(const status_facts& f) {
    const node_watch_view& v = f.s->view;
    std::printf("files       %s, %s\n", f.journal_words.c_str(), f.log_words.c_str());
    std::printf("journal     %s\n", f.journal_state.c_str());
    std::printf("log         %s\n", f.log_state.c_str());
    // The two states above are what the segment records of past writes; this asks the host about
    // each file now, and adds a line only for one that may not be written.
    for (const char* name : {node_journal_file, node_log_file}) {
        char path[node_path_size];
        node_file(path, sizeof path, name);
        std::string why;
        if (!host_may_write(path, &why)) {
            std::printf("            %s cannot be written: %s\n", name, why.c_str());
        }
    }
    // The count is of failed lines overall, while the name and the time belong to the last one
    // alone.
    if (f.failed_file != nullptr) {
        std::printf("            %llu line%s could not be written; the last to %s at %s\n",
                    static_cast<ull>(v.write_failures), v.write_failures == 1 ? "" : "s",
                    f.failed_file, shown_time(v.last_write_failure_us, 0).c_str());
    }
}

void print_status_text(const status_facts& f) {
    const node_watch_view& v = f.s->view;
    print_monitor_lines(f);
    print_watching_line(f);
    print_damage_line(*f.s);
    print_entries_lines(f);
    std::printf("so far      %llu registration%s accepted, %llu refused; %llu cleanup%s, %llu "
                "failed\n",
                static_cast<ull>(v.registrations), v.registrations == 1 ? "" : "s",
                static_cast<ull>(v.refused), static_cast<ull>(v.cleanups),
                v.cleanups == 1 ? "" : "s", static_cast<ull>(v.failed_cleanups));
    print_files_lines(f);
    std::printf("sdl         %d entr%s; %d message%s queued\n", f.sdl, f.sdl == 1 ? "y" : "ies",
                f.queued, f.queued == 1 ? "" : "s");
}

// status of several nodes (--node given more than once), as systemctl status of several units:
// each node's status in turn, from a qvxnode of its own (a process attaches one node), a blank
// line between them. Exits 0 when every node's monitor serves, 3 when one does not, and with a
// failure's status when one node could not be read.
int status_of_nodes(const command_line& line) {
    // The first status that is not exit_done replaces it, a failure replaces exit_not_serving, and
    // a failure once held stays: done, not serving, failure, not serving ends as failure.
    int worst = exit_done;
    bool first = true;
    for (const char* node : line.nodes) {
        std::vector<std::string> args = {"--node", node, "status"};
        // Only these options reach each node's own run; another one that should hold for several
        // nodes has to be added here.
        for (option_id id : {opt_json, opt_quiet, opt_utc}) {
            if ((line.given & bit(id)) != 0) {
                args.push_back(std::string("--") + option_long_name(id));
            }
        }
        // The blank line is for text alone: with --json each node's object stays on a line of its
        // own, and with --quiet nothing is printed.
        if (!first && !line.json && !line.quiet) {
            std::printf("\n");
        }
        first = false;
        std::string why;
        int status = host_run_self(args, &why);
        // Negative means that the run itself did not work, not that a node is down. fail exits, so
        // the nodes after this one are not reported.
        if (status < 0) {
            fail("status", "%s", why.c_str());
        }
        if (status != exit_done && (worst == exit_done || worst == exit_not_serving)) {
            worst = status;
        }
    }
    return worst;
}

} // namespace

int cmd_status(const command_line& line) {
    expect_operands(line, 0);
    // Decided before attaching, because each node gets a process of its own and this one needs
    // none.
    if (line.nodes.size() > 1) {
        return status_of_nodes(line);
    }
    node_segment* seg = attach_or_fail("status");
    // Done before the snapshot, so that what this check may change in the segment is already in
    // the report.
    node_keeper_check(seg);
    static snapshot s;
    // Waits at most 5 seconds for the semaphore, and less when the hold is already known to last
    // too long. On giving up, the report is still printed from what could be read.
    take_snapshot(seg, &s, 5000);
    status_facts f = gather_status(seg, s);
    // Quiet wins when --json is given too. The facts are gathered in either case, since the exit
    // status needs them.
    if (line.quiet) {
        // -q: the exit status alone.
    } else if (line.json) {
        print_json_monitor(f);
        print_json_damage(s);
        print_json_counts(f);
    } else {
        print_status_text(f);
    }
    // Damage decides before serving does: a node whose monitor serves still exits with a failure
    // while its list or its picture of the ACBs is damaged.
    if (!s.damage.empty()) {
        return exit_failure;
    }
    return f.serving ? exit_done : exit_not_serving;
}
