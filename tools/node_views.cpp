// qvxnode status, ps, top and metrics: what the node knows of its monitor and its clients, read
// in one short hold of the NIB segment's semaphore (node/watching.h), and what /proc tells of
// the processes themselves. Single-threaded.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "node/clock.h"
#include "node/directory.h"
#include "node/entries.h"
#include "node/listing.h"
#include "node/locks.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/queue.h"
#include "node/rc.h"
#include "node/records.h"
#include "node/sdl.h"
#include "node/segment.h"
#include "node/watching.h"
#include "tools/host.h"
#include "tools/line_reader.h"
#include "tools/qvxnode.h"
#include "tools/times.h"

namespace {

// --- The node at one moment -------------------------------------------------------------------

struct entry_row {
    int32_t pid;
    char name[qvx_name_size];
    uint32_t handle;
    bool alive;
    node_watch_state state;
    uint64_t start; // the start time the node recorded with the pid
};

// Callers keep one static snapshot and take_snapshot refills it, so top uses the same object for
// frame after frame. When read is false, rows is empty, counts is zero, and view holds a new
// monitor record but otherwise what the last good read left there.
struct snapshot {
    bool read = false;  // false: the NIB segment's semaphore stayed held
    int32_t holder = 0; // ... by this pid
    node_watch_view view;
    std::vector<entry_row> rows;
    // Indexed by node_watch_state, with watch_unknown as the highest index. A state numbered above
    // watch_unknown would be counted past the end of the array.
    int counts[watch_unknown + 1] = {};
};

// Reads the node: the view and the entries in one hold of the NIB segment's semaphore, which
// waits at most limit_ms; the processes' liveness after it, so that the hold stays short.
void take_snapshot(node_segment* seg, snapshot* s, int32_t limit_ms) {
    // These pointers lead into the shared segment and are used only during the hold. What outlives
    // it is copied into the rows. The array is static, so this function must not run in two
    // threads at once.
    static qvx_process_entry* entries[node_entry_count];
    // The reset comes before the semaphore is asked for, so a read that fails leaves no rows or
    // counts of the previous frame behind.
    s->rows.clear();
    for (int& c : s->counts) {
        c = 0;
    }
    // Every return before the release below must be one where the semaphore was not obtained, as
    // here. Otherwise the node's other users would wait on this command.
    if (QVX_REQ_SEM(&seg->nib.semaphore, limit_ms) != node_ok) {
        s->read = false;
        // Read without the semaphore, so it names who held it at this moment. By the time it is
        // printed the holder may be another.
        s->holder = seg->nib.holder;
        node_monitor(seg, nullptr);
        // The monitor record is the one part of the view that is refreshed without the semaphore.
        // status takes the monitor's state from it when the rest could not be read.
        s->view.monitor = node_read_monitor(seg);
        return;
    }
    node_watch_read(seg, &s->view);
    int n = node_list_entries(seg, entries, node_entry_count);
    for (int i = 0; i < n; ++i) {
        // The row starts as alive, and that is settled after the release. The name starts as all
        // zeros, so copying one byte less than its size below leaves it terminated even when the
        // resource name fills its field.
        entry_row r{entries[i]->pid, {}, entries[i]->monitor_handle, true, watch_unknown, 0};
        std::memcpy(r.name, entries[i]->resource_name, qvx_name_size - 1);
        // Entry and view must come from the same hold, because the state is worked out by
        // comparing the two.
        r.state = node_entry_watch(seg, s->view, *entries[i], true);
        r.start = node_entry_process(seg, entries[i]).start;
        s->rows.push_back(r);
    }
    QVX_REL_SEM(&seg->nib.semaphore);
    s->read = true;
    for (entry_row& r : s->rows) {
        // The pid goes with its recorded start time, so that a later process that was given the
        // same pid is not taken for the one in the entry.
        r.alive = process_alive({r.pid, r.start});
        if (!r.alive) {
            // An ended process overrides whatever the node's tables say. With three entries
            // standing in ACBs and one process gone, counts shows 2 watched and 1 ended, while
            // view.watched may still say 3.
            r.state = watch_ended;
        }
        // Counted after the liveness check, so each row adds to exactly one state and the counts
        // add up to the number of rows.
        s->counts[r.state]++;
    }
}

int64_t wall_now() {
    return node_wall_us();
}

bool serves_and_watches(const snapshot& s) {
    // This decides both the exit status of status and the metric qvx_monitor_up. A snapshot that
    // could not be read counts as not serving, and so does a monitor that still answers but was
    // shut down or has not yet adopted the listed processes.
    return s.read && s.view.monitor_state == monitor_serving && s.view.adopted && !s.view.shut_down;
}

// --- What the system tells of a process (tools/host.h) -----------------------------------------

int64_t process_start_us(int32_t pid) {
    return host_process_started_us(pid);
}

std::string process_command(int32_t pid) {
    return host_process_command(pid);
}

// --- status -------------------------------------------------------------------------------------

int64_t file_size(const char* name, bool older) {
    char path[node_path_size];
    node_file(path, sizeof path, name);
    std::string p = std::string(path) + (older ? ".1" : "");
    return host_file_size(p.c_str());
}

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
    // The older file is mentioned only when it exists, since a node that has not rotated yet has
    // none. The current file is named in either case, with "missing" in place of its size.
    if (older >= 0) {
        *words += " (" + std::string(name) + ".1 " + size_text(older) + ")";
    }
    // A missing file has a negative size and must count as 0 here, not lower the sum. With 2048
    // bytes now and 1024 in the older file the result is 3072; with both missing it is 0.
    return (now > 0 ? now : 0) + (older > 0 ? older : 0);
}

// Null for any other value. The callers then treat the failure as having no known file, print null
// in JSON and leave the line out of the text.
const char* record_file_name(uint32_t file) {
    return file == record_file_journal ? "journal" : file == record_file_log ? "errorlog" : nullptr;
}

// Negative means that there is no time. Zero is a valid time and is printed as one.
std::string json_time_or_null(int64_t us) {
    return us >= 0 ? json_string(utc_text(us)) : "null";
}

// Gives for example "pid 412, exit status 3" or "pid 412, killed by signal 9". Any kind other than
// end_none and end_exited is worded as a signal.
std::string end_text(const node_monitor_record& m) {
    if (m.ended_kind == end_none) {
        return "";
    }
    return "pid " + std::to_string(m.ended_pid) +
           (m.ended_kind == end_exited ? ", exit status " : ", killed by signal ") +
           std::to_string(m.ended_value);
}

} // namespace

// How writing a record file goes: "ok", "write failed: REASON" or "not rotated: REASON", and
// the count of lines lost when there are any.
std::string record_file_state(const node_file_health& health) {
    // State, reason and lost count are taken from this one local result, so the words fit together
    // even if a writer changes the shared record meanwhile.
    node_record_health h = node_read_health(health);
    std::string text = h.state == file_not_written   ? std::string("write failed: ") + h.reason
                       : h.state == file_not_rotated ? std::string("not rotated: ") + h.reason
                                                     : std::string("ok");
    // The count is added whatever the state is. A file that failed and works again reads "ok (3
    // lines lost)", which keeps the earlier loss visible.
    if (h.lost != 0) {
        text += " (" + std::to_string(h.lost) + " lines lost)";
    }
    return text;
}

// Unlike ps and metrics, this goes on when the semaphore stays held, since the monitor record, the
// files and the queue can still be told. The exit status then says not serving.
int cmd_status(const command_line& line) {
    const char* command = "status";
    expect_operands(line, 0);
    node_segment* seg = attach_or_fail(command);
    static snapshot s;
    take_snapshot(seg, &s, 5000);
    const node_watch_view& v = s.view;
    const node_monitor_record& m = v.monitor;
    std::vector<sdl_name> names(node_sdl_count);
    // The SDL and the queue are read after the snapshot's hold has ended, so their counts can be a
    // moment younger than the entries.
    int sdl = node_sdl_list(seg, names.data(), node_sdl_count);
    int queued = node_queued_count(seg);
    // The record may still name a keeper that has ended, so the pid is shown only if that very
    // process is alive. 0 stands for none.
    int32_t keeper = process_alive({m.keeper_pid, m.keeper_start}) ? m.keeper_pid : 0;
    int32_t monitor = v.monitor_state != monitor_none ? m.pid : 0;
    // view.monitor_state is filled by the read under the semaphore. Without that read the state in
    // the monitor's own record is used.
    uint32_t state = s.read ? v.monitor_state : m.state;
    int64_t now = wall_now();
    // -1 stands for no uptime: no monitor, or no attach time known. The text leaves it out and the
    // JSON passes -1 on.
    int64_t uptime = v.attached_us > 0 && monitor != 0 ? now - v.attached_us : -1;
    bool serving = serves_and_watches(s);
    // -1 tells a node that could not be read from one without entries, which gives 0. In the JSON
    // this is the sign to look for, because waiting and ended_entries are 0 in both cases.
    int processes = s.read ? static_cast<int>(s.rows.size()) : -1;
    int waiting = s.counts[watch_waiting];
    int ended_entries = s.counts[watch_ended];
    std::string journal_words, log_words_text;
    int64_t journal_bytes = record_bytes(node_journal_file, &journal_words);
    int64_t log_bytes = record_bytes(node_log_file, &log_words_text);
    // Non-null only when a line was lost and the file is a known one. Both outputs test this
    // pointer before they use the time of the last failure.
    const char* failed_file =
        v.write_failures != 0 ? record_file_name(v.last_write_failure_file) : nullptr;
    if (line.json) {
        const char* ended = m.ended_kind == end_exited      ? "exit"
                            : m.ended_kind == end_signalled ? "signal"
                                                            : "none";
        // One object on one line. The arguments follow the keys in order, and each cast fits its
        // conversion, so a new key needs its argument at the same place in the list. Uptime is cut
        // to whole seconds: 2999999 microseconds give 2.
        std::printf(
            "{\"node\":%s,\"monitor\":\"%s\",\"pid\":%d,\"keeper\":%d,\"ended_pid\":%d,"
            "\"ended\":\"%s\",\"ended_value\":%d,\"processes\":%d,\"sdl\":%d,\"queued\":%d,"
            "\"serving\":%s,\"shut_down\":%s,\"shut_down_at\":%s,\"started_at\":%s,"
            "\"uptime_s\":%lld,\"starts\":%llu,\"acbs\":%d,\"watched\":%d,\"unwatched\":%d,"
            "\"waiting\":%d,\"ended_entries\":%d,\"registrations\":%llu,\"refused\":%llu,"
            "\"cleanups\":%llu,\"failed_cleanups\":%llu,\"journal_bytes\":%lld,"
            "\"log_bytes\":%lld,\"write_failures\":%llu,\"last_write_failure\":%s,"
            "\"last_write_failure_file\":%s,\"journal\":%s,\"log\":%s}\n",
            json_string(node_directory()).c_str(), node_monitor_state_name(state),
            static_cast<int>(monitor), static_cast<int>(keeper), static_cast<int>(m.ended_pid),
            ended, static_cast<int>(m.ended_value), processes, sdl, queued,
            serving ? "true" : "false", v.shut_down ? "true" : "false",
            json_time_or_null(v.shut_down_us).c_str(),
            json_time_or_null(monitor != 0 ? v.attached_us : -1).c_str(),
            static_cast<long long>(uptime >= 0 ? uptime / 1000000 : -1),
            static_cast<unsigned long long>(v.monitor_starts), v.acbs_in_use, v.watched,
            v.unwatched, waiting, ended_entries, static_cast<unsigned long long>(v.registrations),
            static_cast<unsigned long long>(v.refused), static_cast<unsigned long long>(v.cleanups),
            static_cast<unsigned long long>(v.failed_cleanups),
            static_cast<long long>(journal_bytes), static_cast<long long>(log_bytes),
            static_cast<unsigned long long>(v.write_failures),
            json_time_or_null(failed_file != nullptr ? v.last_write_failure_us : -1).c_str(),
            failed_file != nullptr ? json_string(failed_file).c_str() : "null",
            json_string(record_file_state(seg->header.journal_health)).c_str(),
            json_string(record_file_state(seg->header.log_health)).c_str());
        return serving ? exit_done : exit_not_serving;
    }

    std::printf("node        %s\n", node_directory());
    std::printf("monitor     %s", node_monitor_state_name(state));
    if (monitor != 0) {
        std::printf(", pid %d", static_cast<int>(monitor));
    }
    if (keeper != 0) {
        std::printf(", keeper pid %d", static_cast<int>(keeper));
    }
    if (uptime >= 0) {
        std::printf(", up %s", duration_text(uptime).c_str());
    }
    std::printf("\n");
    std::printf("            %llu start%s on this node",
                static_cast<unsigned long long>(v.monitor_starts),
                v.monitor_starts == 1 ? "" : "s");
    if (m.ended_kind != end_none) {
        std::printf("; last end: %s", end_text(m).c_str());
    }
    std::printf("\n");
    // The order of these branches matters. An unread view comes first because the later tests rely
    // on it, and the shutdown comes before the states because a monitor can be shut down and still
    // be serving.
    if (!s.read) {
        std::printf("watching    unknown: the NIB segment's semaphore stays held (by pid %d)\n",
                    static_cast<int>(s.holder));
    } else if (v.shut_down) {
        std::printf("watching    SHUT DOWN by command 3 at %s: nothing is watched any more\n",
                    utc_text(v.shut_down_us).c_str());
    } else if (state == monitor_attached) {
        std::printf("watching    not yet: the monitor is adopting the listed processes\n");
    } else if (state == monitor_stopping) {
        std::printf("watching    ending: the monitor is stopping\n");
    } else if (state == monitor_none) {
        std::printf("watching    nothing: no monitor; new entries wait for adoption\n");
    } else {
        // These numbers come from the node's mirror of the ACBs, not from the rows. A process that
        // has ended but still stands in an ACB is included here and not in the watched count of
        // the next line.
        std::printf("watching    %d process%s in %d of %d ACBs\n", v.watched,
                    v.watched == 1 ? "" : "es", v.acbs_in_use, node_acb_count);
    }
    if (s.read) {
        // Several states are summed as "not watched", among them a full table, no watcher and a
        // shutdown. ps shows which one applies to each entry.
        std::printf("entries     %d: %d watched, %d not watched, %d waiting for adoption, %d of "
                    "ended processes\n",
                    processes, s.counts[watch_watched],
                    s.counts[watch_table_full] + s.counts[watch_no_watcher] +
                        s.counts[watch_not_opened] + s.counts[watch_shut_down] +
                        s.counts[watch_unknown],
                    waiting, ended_entries);
        // Counts handles, not entries, so it has a line of its own. The reason in brackets is
        // chosen by the shutdown flag alone.
        if (v.unwatched != 0) {
            std::printf("            %d registration%s handed out but not watched%s\n", v.unwatched,
                        v.unwatched == 1 ? "" : "s",
                        v.shut_down ? " (shut down)" : " (the table is full)");
        }
    }
    std::printf("so far      %llu registrations (%llu refused), %llu cleanups, %llu failed\n",
                static_cast<unsigned long long>(v.registrations),
                static_cast<unsigned long long>(v.refused),
                static_cast<unsigned long long>(v.cleanups),
                static_cast<unsigned long long>(v.failed_cleanups));
    std::printf("files       %s, %s\n", journal_words.c_str(), log_words_text.c_str());
    // The health of both files is read from the segment's header now, not from the snapshot, so it
    // is also available when the semaphore stayed held.
    std::printf("journal     %s\n", record_file_state(seg->header.journal_health).c_str());
    std::printf("log         %s\n", record_file_state(seg->header.log_health).c_str());
    // The states above tell how past writes went. This asks now whether the path can be written,
    // and prints a line only for a file where the answer is no.
    for (const char* name : {node_journal_file, node_log_file}) {
        char path[node_path_size];
        node_file(path, sizeof path, name);
        std::string why;
        if (!host_may_write(path, &why)) {
            std::printf("            %s cannot be written: %s\n", name, why.c_str());
        }
    }
    if (failed_file != nullptr) {
        std::printf("            %llu line%s could not be written; the last to %s at %s\n",
                    static_cast<unsigned long long>(v.write_failures),
                    v.write_failures == 1 ? "" : "s", failed_file,
                    utc_text(v.last_write_failure_us).c_str());
    }
    std::printf("sdl         %d entr%s; %d message%s queued\n", sdl, sdl == 1 ? "y" : "ies", queued,
                queued == 1 ? "" : "s");
    return serving ? exit_done : exit_not_serving;
}

// --- ps
// -------------------------------------------------------------------------------------------

namespace {

// Decides whether ps shows the handle or "-". A state that is not listed falls to the default and
// shows "-", so a new state whose entries hold a handle must be added here. The JSON output does
// not ask this and prints the number in every state.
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

} // namespace

int cmd_ps(const command_line& line) {
    const char* command = "ps";
    expect_operands(line, 0);
    node_segment* seg = attach_or_fail(command);
    static snapshot s;
    take_snapshot(seg, &s, 10000);
    // Without the entries there is nothing to list, and an empty list would look like a node
    // without processes. So this is an error and not an empty result.
    if (!s.read) {
        fail(command, "the NIB segment's semaphore stays held (by pid %d)",
             static_cast<int>(s.holder));
    }
    int64_t now = wall_now();
    if (!line.json) {
        std::printf("%8s  %-10s  %-24s  %10s  %-16s  %s\n", "PID", "STARTED", "STATE", "HANDLE",
                    "NAME", "COMMAND");
    }
    for (const entry_row& r : s.rows) {
        // The system is asked only about a process that is alive. The pid of an ended one may
        // already belong to another process, whose start time and command would then stand in this
        // row.
        int64_t started = r.alive ? process_start_us(r.pid) : -1;
        std::string cmdline = r.alive ? process_command(r.pid) : "";
        if (line.json) {
            // One object per line, not an array. cleaned_at and rc are null here so that listed
            // and cleaned entries have the same keys.
            std::printf("{\"pid\":%d,\"name\":%s,\"handle\":%d,\"alive\":%s,\"state\":\"%s\","
                        "\"started\":%s,\"command\":%s,\"cleaned_at\":null,\"rc\":null}\n",
                        static_cast<int>(r.pid), json_string(r.name).c_str(),
                        static_cast<int>(r.handle), r.alive ? "true" : "false",
                        node_watch_state_key(r.state), json_time_or_null(started).c_str(),
                        r.alive ? json_string(cmdline).c_str() : "null");
            continue;
        }
        // The handle is stored unsigned and shown signed, so 0xFFFFFFFF appears as -1.
        std::string handle =
            handle_means_something(r.state) ? std::to_string(static_cast<int32_t>(r.handle)) : "-";
        std::printf("%8d  %-10s  %-24s  %10s  %-16s  %s\n", static_cast<int>(r.pid),
                    started >= 0 ? local_short_text(started, now).c_str() : "-",
                    node_watch_state_text(r.state), handle.c_str(), r.name,
                    cmdline.empty() ? "-" : cmdline.c_str());
    }
    if (!line.all) {
        return exit_done;
    }
    // Oldest first, after the listed entries, as a process list shows ended processes.
    for (int i = s.view.cleaned_count - 1; i >= 0; --i) {
        // Index 0 is the newest cleanup, so the loop runs downwards: with three of them it prints
        // 2, 1, 0. print_frame runs upwards to show the newest first.
        const node_cleaned_entry& e = s.view.cleaned[i];
        if (line.json) {
            std::printf("{\"pid\":%d,\"name\":%s,\"handle\":-1,\"alive\":false,\"state\":\"%s\","
                        "\"started\":null,\"command\":null,\"cleaned_at\":%s,\"rc\":%d}\n",
                        static_cast<int>(e.pid), json_string(e.name).c_str(),
                        node_watch_state_key(watch_cleaned), json_time_or_null(e.time_us).c_str(),
                        static_cast<int>(e.rc));
            continue;
        }
        // The time of the cleanup and its result take the command's column, since the command of a
        // process that is gone can no longer be read.
        std::string when = "(cleaned up " + local_short_text(e.time_us, now) + ", rc " +
                           std::to_string(e.rc) + ")";
        std::printf("%8d  %-10s  %-24s  %10s  %-16s  %s\n", static_cast<int>(e.pid), "-",
                    node_watch_state_text(watch_cleaned), "-", e.name, when.c_str());
    }
    return exit_done;
}

// --- metrics ----------------------------------------------------------------------------------

namespace {

// Collects the whole output in one string before any of it is written, so a failure on the way
// leaves no half output.
struct metrics_text {
    std::string out;

    // The HELP and TYPE lines belong once before all samples of a metric. A metric with labels or
    // buckets therefore calls this once and sample many times; one does both for a single value.
    void family(const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(const std::string& name, double value) {
        char text[64];
        // NaN is tested first because it compares false with everything, itself included, and
        // would fall through to the last branch.
        if (std::isnan(value)) {
            std::snprintf(text, sizeof text, "NaN");
        } else if (std::isinf(value)) {
            std::snprintf(text, sizeof text, "+Inf");
        } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
            // Whole numbers are printed with all their digits: 12345678901 stays as it is, where
            // the nine digits of the next branch would give 1.23456789e+10 and a counter would
            // seem to stand still between samples. Below 1e15 a double holds whole numbers
            // exactly.
            std::snprintf(text, sizeof text, "%.0f", value);
        } else {
            std::snprintf(text, sizeof text, "%.9g", value);
        }
        out += name + " " + text + "\n";
    }
    void one(const char* name, const char* type, const char* help, double value) {
        family(name, type, help);
        sample(name, value);
    }
};

std::string metrics_of(const snapshot& s) {
    const node_watch_view& v = s.view;
    metrics_text m;
    auto counter = [&](const char* name, const char* help, uint64_t value) {
        m.one(name, "counter", help, static_cast<double>(value));
    };
    counter("qvx_registrations_total",
            "Registrations (command 1) that the monitor answered with a monitor handle.",
            v.registrations);
    counter("qvx_registrations_refused_total",
            "Registrations (command 1) that the monitor answered with -1.", v.refused);
    counter("qvx_registrations_unwatched_total",
            "Monitor handles handed out that stood in no ACB (table full, watching shut down, "
            "no watcher).",
            v.unwatched_total);
    counter("qvx_deregistrations_total",
            "Deregistrations (command 2) of a monitor handle that the monitor answered without "
            "an error-log entry.",
            v.deregistrations);
    counter("qvx_cleanups_total",
            "Cleanups (QVX_CLEANUP) that removed a process entry and deregistered it.", v.cleanups);
    counter("qvx_cleanups_failed_total", "Cleanups (QVX_CLEANUP) that failed.", v.failed_cleanups);
    counter("qvx_monitor_starts_total", "Monitors attached to this node (QVX_INIT done).",
            v.monitor_starts);
    counter("qvx_record_write_failures_total",
            "Journal and error-log lines that could not be written.", v.write_failures);
    bool up = serves_and_watches(s);
    m.one("qvx_monitor_up", "gauge",
          "1 when a monitor serves the command block and watches (adopted, not shut down), else "
          "0.",
          up ? 1 : 0);
    m.one("qvx_monitor_shut_down", "gauge",
          "1 when the attached monitor's watching was shut down by command 3, else 0.",
          v.shut_down ? 1 : 0);
    // 0 without a monitor, as the help text promises, where status uses -1.
    double uptime = v.attached_us > 0 && v.monitor_state != monitor_none
                        ? static_cast<double>(node_wall_us() - v.attached_us) / 1e6
                        : 0;
    m.one("qvx_monitor_uptime_seconds", "gauge",
          "Seconds since the attached monitor's QVX_INIT; 0 without a monitor.", uptime);
    m.one("qvx_acbs_in_use", "gauge",
          "ACBs of the monitor's 32 in use, as the node mirrors the monitor's placement.",
          v.acbs_in_use);
    m.one("qvx_processes_watched", "gauge",
          "Processes standing in the monitor's ACBs, as the node mirrors them.", v.watched);
    m.one("qvx_processes_unwatched", "gauge",
          "Monitor handles handed out that no watcher waits on (table full, shut down).",
          v.unwatched);
    m.family("qvx_entries", "gauge", "Process entries of the node by watch state.");
    // Walks the enum by number, so a state must lie between these two to be exported. A state
    // without entries still gets its sample of 0, which keeps its series from vanishing.
    for (int st = watch_waiting; st <= watch_unknown; ++st) {
        // Cleaned entries are no longer among the node's entries, so this state has no count to
        // report.
        if (st == watch_cleaned) {
            continue;
        }
        m.sample(std::string("qvx_entries{state=\"") +
                     node_watch_state_key(static_cast<node_watch_state>(st)) + "\"}",
                 s.counts[st]);
    }
    const char* latency_help =
        "Cleanup latency: from the monitor's QVX_DELSDL for an ended process to the end of "
        "that process's deregistration in QVX_CLEANUP (the node cannot see the death itself).";
    m.family("qvx_cleanup_latency_seconds", "histogram", latency_help);
    uint64_t cumulative = 0;
    for (int b = 0; b < node_latency_buckets; ++b) {
        // Each bucket of this format includes all smaller ones, while the node counts them apart.
        // Node counts of 2, 3 and 1 are exported as 2, 5 and 6.
        cumulative += v.latency_buckets[b];
        char le[32];
        // The last bucket has no upper bound, so the bounds array is not read for it. The others
        // turn microseconds into seconds: a bound of 250000 becomes le="0.25".
        if (b < node_latency_buckets - 1) {
            std::snprintf(le, sizeof le, "%g",
                          static_cast<double>(node_latency_bounds_us[b]) / 1e6);
        } else {
            std::snprintf(le, sizeof le, "+Inf");
        }
        m.sample(std::string("qvx_cleanup_latency_seconds_bucket{le=\"") + le + "\"}",
                 static_cast<double>(cumulative));
    }
    m.sample("qvx_cleanup_latency_seconds_sum", static_cast<double>(v.latency_sum_us) / 1e6);
    m.sample("qvx_cleanup_latency_seconds_count", static_cast<double>(v.latency_count));
    m.one("qvx_cleanup_latency_last_seconds", "gauge",
          "The last cleanup's latency, measured as qvx_cleanup_latency_seconds; NaN before the "
          "first.",
          v.last_latency_us >= 0 ? static_cast<double>(v.last_latency_us) / 1e6 : NAN);
    m.one("qvx_cleanup_latency_p99_seconds", "gauge",
          "The 99th percentile of the last 1024 cleanups' latencies, measured as "
          "qvx_cleanup_latency_seconds; NaN before the first.",
          v.p99_latency_us >= 0 ? static_cast<double>(v.p99_latency_us) / 1e6 : NAN);
    return m.out;
}

} // namespace

int cmd_metrics(const command_line& line) {
    const char* command = "metrics";
    expect_operands(line, 0);
    // Checked before attaching, so a wrong command line is reported even where there is no node to
    // attach to.
    if (line.write != nullptr && line.write[0] == '\0') {
        usage_error(command, "--write needs a file");
    }
    node_segment* seg = attach_or_fail(command);
    static snapshot s;
    take_snapshot(seg, &s, 5000);
    // Output from an unread snapshot would show counters at 0, which a collector takes for a
    // restart. No output and an error are better than that.
    if (!s.read) {
        fail(command, "the NIB segment's semaphore stays held (by pid %d)",
             static_cast<int>(s.holder));
    }
    std::string text = metrics_of(s);
    if (line.write != nullptr) {
        std::string why;
        // A reader of the file finds the former metrics or the new ones, not a part of them.
        if (!host_write_atomically(line.write, text, &why)) {
            fail(command, "%s", why.c_str());
        }
    } else {
        std::fputs(text.c_str(), stdout);
    }
    return exit_done;
}

// --- top --------------------------------------------------------------------------------------

namespace {

// Set from the signal handler, hence the type: volatile sig_atomic_t is what a handler may write
// while the main code reads it. The waiting loop and the frame loop both look at it.
volatile sig_atomic_t top_interrupted = 0;

// An end that top saw itself, through a pidfd on a watched process: it happened while top
// waited, between the start of that wait and its wake-up. The journal's CLEANUP for the pid
// from the start of that wait on is its cleanup; it may come before top woke.
struct seen_death {
    int64_t waited_us = 0; // wall clock: the wait began
    int64_t seen_us = 0;   // wall clock: top woke to the end
};

struct top_state {
    // Each watch in this map is owned by it and must be given back with host_unwatch once: in
    // wait_for_deaths when the process ends, or at the end of cmd_top for those left over.
    std::map<int32_t, host_watch> watches; // watched processes whose end top waits for
    std::map<int32_t, seen_death> deaths;  // by pid, the last few
    std::map<int32_t, int64_t> cleaned_at; // the journal's last CLEANUPs: pid, wall clock
    line_reader journal;
    bool journal_open = false;
    // The totals of the previous sample, from which print_frame takes the differences for its
    // rates.
    uint64_t registrations = 0, cleanups = 0, failed = 0;
    // In the clock of node_now_us, like the deadlines. The times in deaths and cleaned_at are wall
    // clock, so the two kinds must not be mixed.
    int64_t sampled_us = 0;
};

// Watches the end of every watched process it does not watch yet; at most the open-file limit
// allows.
void watch_processes(top_state& t, const snapshot& s) {
    for (const entry_row& r : s.rows) {
        // Called after each snapshot, so a pid already in the map is left alone. Opening a second
        // watch for it would overwrite the first without giving it back.
        if (r.state != watch_watched || t.watches.count(r.pid) != 0) {
            continue;
        }
        host_watch w = host_watch_end(r.pid);
        // A watch that could not be had is not stored, so the next frame tries again if the
        // process is still listed as watched.
        if (w != host_no_watch) {
            t.watches[r.pid] = w;
        }
    }
}

// Waits until the deadline, stamping each end of a watched process as it comes.
void wait_for_deaths(top_state& t, int64_t deadline_us) {
    std::vector<host_watch> watches;
    std::vector<int32_t> pids;
    std::vector<size_t> ended;
    for (;;) {
        int64_t left = deadline_us - node_now_us();
        if (left <= 0 || top_interrupted != 0) {
            return;
        }
        // Rebuilt before each wait because ended processes leave the map. watches and pids run in
        // parallel: an index in ended is valid for both, and only until the next rebuild.
        watches.clear();
        pids.clear();
        for (auto& [pid, w] : t.watches) {
            watches.push_back(w);
            pids.push_back(pid);
        }
        // Stamped anew for each wait, so the span in which an end must have happened is this one
        // wait and not the whole frame.
        int64_t waited = node_wall_us();
        // Rounded up to milliseconds: 400 microseconds left give 1, not 0. Rounding down would
        // make the last part of the frame a busy loop of waits that return at once.
        host_wait_ends(watches, static_cast<int32_t>((left + 999) / 1000), &ended);
        // Nothing ended, so the loop returns to its checks of the deadline and the interrupt.
        if (ended.empty()) {
            continue;
        }
        int64_t now = node_wall_us();
        for (size_t i : ended) {
            // An ended process would end the next wait immediately again, so its watch is given
            // back and forgotten here.
            host_unwatch(watches[i]);
            t.watches.erase(pids[i]);
            // A second end under the same pid replaces the first, so only the latest one is known
            // by pid.
            t.deaths[pids[i]] = {waited, now};
        }
        // Only the last deaths are kept.
        while (t.deaths.size() > 256) {
            // The map is ordered by pid, so the oldest end has to be searched for by the time it
            // was seen.
            auto oldest = t.deaths.begin();
            for (auto it = t.deaths.begin(); it != t.deaths.end(); ++it) {
                if (it->second.seen_us < oldest->second.seen_us) {
                    oldest = it;
                }
            }
            t.deaths.erase(oldest);
        }
    }
}

// Reads the journal's new lines and keeps the last CLEANUPs, for the ends that top saw.
void read_cleanups(top_state& t) {
    // top runs without a journal too. Then no cleanup is known, and the column "seen to cleanup"
    // shows "-".
    if (!t.journal_open) {
        return;
    }
    std::string text;
    journal_record r;
    int64_t at = 0;
    // The first pass reads the current file to its end. The second runs only if the journal was
    // rotated and the switch to the new file worked.
    for (int pass = 0; pass < 2; ++pass) {
        while (reader_next(t.journal, text)) {
            // Only a CLEANUP that succeeded, with rc 0, and whose time can be parsed is kept. A
            // failed one does not end the wait for the process's cleanup.
            if (parse_journal_line(text, &r) && r.event == "CLEANUP" && r.number("rc") == 0 &&
                parse_record_time(r.time, &at)) {
                // The later record for a pid wins, which fits deaths, where the later end wins as
                // well.
                t.cleaned_at[static_cast<int32_t>(r.number("for"))] = at;
            }
        }
        // After a rotation, what the old file still had came first; then the new one.
        if (pass == 0 && !(reader_rotated(t.journal) && reader_switch(t.journal))) {
            break;
        }
    }
    // Only the recent ones can belong to an end that top saw.
    if (t.cleaned_at.size() > 4096) {
        // Entries younger than 60 seconds stay, so the map can be larger than 4096 for a while
        // when many processes end at once.
        int64_t old = node_wall_us() - 60 * 1000000LL;
        std::erase_if(t.cleaned_at, [old](const auto& c) { return c.second < old; });
    }
}

// What top measured of the end of pid: from its seeing the end to the CLEANUP, or that the
// cleanup came first; "-" when top did not see that end or no cleanup followed it yet.
std::string seen_to_cleanup(const top_state& t, int32_t pid) {
    auto death = t.deaths.find(pid);
    auto cleanup = t.cleaned_at.find(pid);
    // A cleanup from before the wait began belongs to an earlier process with this pid. With a
    // wait from 10.000 s and a wake-up at 10.300 s, a cleanup at 9.500 gives "-", one at 10.250
    // gives "cleaned first", and one at 10.340 gives 40 ms.
    if (death == t.deaths.end() || cleanup == t.cleaned_at.end() ||
        cleanup->second < death->second.waited_us) {
        return "-";
    }
    if (cleanup->second < death->second.seen_us) {
        return "cleaned first";
    }
    return duration_text(cleanup->second - death->second.seen_us);
}

// 130 against 100 over 2000000 microseconds gives 15 per second. Without elapsed time the rate is
// 0, which avoids a division by zero.
double per_second(uint64_t now, uint64_t before, int64_t elapsed_us) {
    return elapsed_us > 0
               ? static_cast<double>(now - before) * 1e6 / static_cast<double>(elapsed_us)
               : 0.0;
}

void print_frame(const snapshot& s, const top_state& t, int64_t elapsed_us, bool clear) {
    const node_watch_view& v = s.view;
    int64_t now = node_wall_us();
    // The frame is built whole and written by one call at the end, so that a cleared screen is not
    // left empty while the lines are formatted.
    std::string out;
    char text[256];
    if (clear) {
        // Moves the cursor to the top left and clears the screen. Written only to a terminal,
        // since in a file or pipe it would be noise.
        out += "\033[H\033[2J";
    }
    std::snprintf(text, sizeof text, "qvxnode top  %s  %s\n", node_directory(),
                  utc_text(now).substr(0, 19).c_str());
    out += text;
    std::string monitor = node_monitor_state_name(v.monitor_state);
    if (v.monitor_state != monitor_none) {
        monitor += ", pid " + std::to_string(v.monitor.pid);
        if (v.attached_us > 0) {
            monitor += ", up " + duration_text(now - v.attached_us);
        }
    }
    if (v.shut_down) {
        monitor += "; watching SHUT DOWN (command 3): nothing is watched";
    }
    out += "monitor   " + monitor + "\n";
    // The entries line below then shows zeros, because the rows were cleared. The totals and ACBs
    // stay those of the last good read, so the rates come out as 0.
    if (!s.read) {
        std::snprintf(text, sizeof text,
                      "          the NIB segment's semaphore stays held (by pid %d)\n",
                      static_cast<int>(s.holder));
        out += text;
    }
    std::snprintf(
        text, sizeof text, "entries   %zu: %d watched, %d not watched, %d waiting, %d ended\n",
        s.rows.size(), s.counts[watch_watched],
        s.counts[watch_table_full] + s.counts[watch_no_watcher] + s.counts[watch_not_opened] +
            s.counts[watch_shut_down] + s.counts[watch_unknown],
        s.counts[watch_waiting], s.counts[watch_ended]);
    out += text;
    std::snprintf(text, sizeof text,
                  "rates     %.1f registrations/s, %.1f cleanups/s, %.1f failed cleanups/s\n",
                  per_second(v.registrations, t.registrations, elapsed_us),
                  per_second(v.cleanups, t.cleanups, elapsed_us),
                  per_second(v.failed_cleanups, t.failed, elapsed_us));
    out += text;
    std::snprintf(text, sizeof text,
                  "cleanup   last %s, p99 %s (QVX_DELSDL to the end of the deregistration)\n",
                  duration_text(v.last_latency_us).c_str(),
                  duration_text(v.p99_latency_us).c_str());
    out += text;
    std::snprintf(text, sizeof text,
                  "\nACBs      %d of %d in use, %d processes of 63 each ('.': never used)\n",
                  v.acbs_in_use, node_acb_count, v.watched);
    out += text;
    // Eight ACBs to a row, the first labelled 0-7 and the second 8-15. The division assumes that
    // node_acb_count is a multiple of eight; a remainder would not be shown.
    for (int row = 0; row < node_acb_count / 8; ++row) {
        std::snprintf(text, sizeof text, "  %2d-%-2d  ", row * 8, row * 8 + 7);
        out += text;
        for (int k = row * 8; k < row * 8 + 8; ++k) {
            // Negative means never used and prints a dot. 0 is an ACB that was used and is empty
            // now.
            if (v.acb_counts[k] < 0) {
                out += "   .";
            } else {
                std::snprintf(text, sizeof text, "%4d", v.acb_counts[k]);
                out += text;
            }
        }
        out += "\n";
    }
    out += "\nlast deaths                                 seen to cleanup   cleanup\n";
    int shown = 0;
    for (int i = 0; i < v.cleaned_count && shown < 10; ++i, ++shown) {
        const node_cleaned_entry& e = v.cleaned[i];
        std::string seen = seen_to_cleanup(t, e.pid);
        // Cuts the time of day out of the UTC text by position, as the heading cuts its first 19
        // characters. substr throws when the text is shorter than 11 characters, so both depend on
        // the layout that utc_text gives.
        std::snprintf(text, sizeof text, "  %s  pid %7d  %-16s  %16s  %8s\n",
                      utc_text(e.time_us).substr(11, 12).c_str(), static_cast<int>(e.pid), e.name,
                      seen.c_str(), duration_text(e.latency_us).c_str());
        out += text;
    }
    if (shown == 0) {
        out += "  none yet\n";
    }
    std::fputs(out.c_str(), stdout);
    // Into a pipe or file stdout is fully buffered, and without the flush frames would arrive late
    // and in lumps.
    std::fflush(stdout);
}

} // namespace

int cmd_top(const command_line& line) {
    const char* command = "top";
    expect_operands(line, 0);
    node_segment* seg = attach_or_fail(command);
    static top_state t;
    static snapshot s;
    take_snapshot(seg, &s, 2000);
    // The baseline for the first rates. Without it the first frame would show the totals since the
    // node began as if they had happened in one interval.
    t.registrations = s.view.registrations;
    t.cleanups = s.view.cleanups;
    t.failed = s.view.failed_cleanups;
    t.sampled_us = node_now_us();
    if (line.once) {
        // The rates need two samples: one second apart.
        host_sleep_ms(1000);
        take_snapshot(seg, &s, 2000);
        // This path opens neither journal nor watches, so the frame shows "-" in the "seen to
        // cleanup" column.
        print_frame(s, t, node_now_us() - t.sampled_us, false);
        return exit_done;
    }
    // Caught before the first watch is opened, so an interrupt ends the loop below and the watches
    // are given back in order.
    host_catch_interrupt(&top_interrupted);
    // Each watched process costs an open file, so a busy node could reach the usual limit.
    host_raise_open_file_limit();
    char path[node_path_size];
    node_file(path, sizeof path, node_journal_file);
    bool missing = false;
    char why[node_path_size + 200];
    // A journal that cannot be opened is no error here: the rest of the frame does not need it.
    t.journal_open = reader_open(t.journal, path, &missing, why, sizeof why);
    if (t.journal_open) {
        // Older cleanups cannot belong to ends that top is going to see. The skip comes before the
        // first watches, so the cleanup of an end seen later is still ahead of the reader.
        reader_skip_to_end(t.journal);
    }
    bool clear = host_output_is_terminal();
    watch_processes(t, s);
    while (top_interrupted == 0) {
        int64_t frame_start = node_now_us();
        // This wait is also the pause between frames. An interrupt cuts it short, and one last
        // frame is printed before the loop ends.
        wait_for_deaths(t, frame_start + 1000000);
        // Read after the wait and before printing, so an end and its cleanup within the same
        // second already show in this frame.
        read_cleanups(t);
        take_snapshot(seg, &s, 2000);
        int64_t now = node_now_us();
        // The true time since the last sample is passed, not one second, because waiting for the
        // semaphore can add up to 2 seconds to a frame.
        print_frame(s, t, now - t.sampled_us, clear);
        if (!clear) {
            std::fputs("\n", stdout);
        }
        // Stored after the frame is printed, since print_frame needs the former totals. Moved
        // above it, these lines would make every rate 0.
        t.registrations = s.view.registrations;
        t.cleanups = s.view.cleanups;
        t.failed = s.view.failed_cleanups;
        t.sampled_us = now;
        // Processes that came to be watched during the last second are picked up here, before the
        // next wait.
        watch_processes(t, s);
    }
    for (auto& [pid, w] : t.watches) {
        host_unwatch(w);
    }
    return exit_done;
}
