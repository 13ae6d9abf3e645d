// qvxnode top: a live view of the node, refreshed every second: the monitor, the ACBs'
// occupancy, rates, and the last deaths with the latencies that top measures itself.
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "node/clock.h"
#include "node/directory.h"
#include "node/listing.h"
#include "node/monitor.h"
#include "tools/hold_words.h"
#include "tools/host.h"
#include "tools/line_reader.h"
#include "tools/qvxnode.h"
#include "tools/snapshot.h"
#include "tools/times.h"

namespace {

volatile sig_atomic_t top_interrupted = 0;

// An end that top saw itself, through a pidfd on a watched process: it happened while top
// waited, between the start of that wait and its wake-up. The journal's CLEANUP for the pid
// from the start of that wait on is its cleanup; it may come before top woke.
struct seen_death {
    int64_t waited_us = 0; // wall clock: the wait began
    int64_t seen_us = 0;   // wall clock: top woke to the end
};

struct top_state {
    std::map<int32_t, host_watch> watches; // watched processes whose end top waits for
    std::map<int32_t, seen_death> deaths;  // by pid, the last few
    std::map<int32_t, int64_t> cleaned_at; // the journal's last CLEANUPs: pid, wall clock
    line_reader journal;
    bool journal_open = false;
    uint64_t registrations = 0, cleanups = 0, failed = 0;
    int64_t sampled_us = 0;
};

// Watches the end of every watched process it does not watch yet; at most the open-file limit
// allows.
void watch_processes(top_state& t, const snapshot& s) {
    for (const entry_row& r : s.rows) {
        if (r.state != watch_watched || t.watches.count(r.pid) != 0) {
            continue;
        }
        host_watch w = host_watch_end(r.pid);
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
        watches.clear();
        pids.clear();
        for (auto& [pid, w] : t.watches) {
            watches.push_back(w);
            pids.push_back(pid);
        }
        int64_t waited = node_wall_us();
        host_wait_ends(watches, static_cast<int32_t>((left + 999) / 1000), &ended);
        if (ended.empty()) {
            continue;
        }
        int64_t now = node_wall_us();
        for (size_t i : ended) {
            host_unwatch(watches[i]);
            t.watches.erase(pids[i]);
            t.deaths[pids[i]] = {waited, now};
        }
        // Only the last deaths are kept.
        while (t.deaths.size() > 256) {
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
    if (!t.journal_open) {
        return;
    }
    std::string text;
    journal_record r;
    int64_t at = 0;
    for (int pass = 0; pass < 2; ++pass) {
        while (reader_next(t.journal, text)) {
            if (parse_journal_line(text, &r) && r.event == "CLEANUP" && r.number("rc") == 0 &&
                parse_record_time(r.time, &at)) {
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
        int64_t old = node_wall_us() - 60 * 1000000LL;
        std::erase_if(t.cleaned_at, [old](const auto& c) { return c.second < old; });
    }
}

// What top measured of the end of pid: from its seeing the end to the CLEANUP, or that the
// cleanup came first; "-" when top did not see that end or no cleanup followed it yet.
std::string seen_to_cleanup(const top_state& t, int32_t pid) {
    auto death = t.deaths.find(pid);
    auto cleanup = t.cleaned_at.find(pid);
    if (death == t.deaths.end() || cleanup == t.cleaned_at.end() ||
        cleanup->second < death->second.waited_us) {
        return "-";
    }
    if (cleanup->second < death->second.seen_us) {
        return "cleaned first";
    }
    return duration_text(cleanup->second - death->second.seen_us);
}

double per_second(uint64_t now, uint64_t before, int64_t elapsed_us) {
    return elapsed_us > 0
               ? static_cast<double>(now - before) * 1e6 / static_cast<double>(elapsed_us)
               : 0.0;
}

// printf onto the end of out.
void append(std::string& out, const char* format, ...)
    __attribute__((format(QVX_PRINTF_FORMAT, 2, 3)));
void append(std::string& out, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    out += text;
}

// The frame's head: the node, the time, the monitor.
void frame_monitor(std::string& out, const snapshot& s, int64_t now) {
    const node_watch_view& v = s.view;
    append(out, "qvxnode top  %s  %s\n", node_directory(), shown_time(now, 0).c_str());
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
    if (!s.read) {
        append(out, "          %s\n", nib_hold_text(s.hold).c_str());
    }
    if (!s.damage.empty()) {
        append(out, "DAMAGED   %s (qvxnode repair)\n", s.damage.c_str());
    }
}

// The entries by state, the rates since the last frame, the cleanup latency.
void frame_counts(std::string& out, const snapshot& s, const top_state& t, int64_t elapsed_us) {
    const node_watch_view& v = s.view;
    append(out, "entries   %zu: %d watched, %d not watched, %d waiting, %d ended\n", s.rows.size(),
           s.counts[watch_watched], unwatched_entries(s), s.counts[watch_waiting],
           s.counts[watch_ended]);
    append(out, "rates     %.1f registrations/s, %.1f cleanups/s, %.1f failed cleanups/s\n",
           per_second(v.registrations, t.registrations, elapsed_us),
           per_second(v.cleanups, t.cleanups, elapsed_us),
           per_second(v.failed_cleanups, t.failed, elapsed_us));
    append(out, "cleanup   last %s, p99 %s (QVX_DELSDL to the end of the deregistration)\n",
           duration_text(v.last_latency_us).c_str(), duration_text(v.p99_latency_us).c_str());
}

// The ACBs' occupancy, eight to a row.
void frame_acbs(std::string& out, const node_watch_view& v) {
    append(out, "\nACBs      %d of %d in use, %d processes of %d each ('.': never used)\n",
           v.acbs_in_use, node_acb_count, v.watched, node_acb_places);
    for (int row = 0; row < node_acb_count / 8; ++row) {
        append(out, "  %2d-%-2d  ", row * 8, row * 8 + 7);
        for (int k = row * 8; k < row * 8 + 8; ++k) {
            if (v.acb_counts[k] < 0) {
                out += "   .";
            } else {
                append(out, "%4d", v.acb_counts[k]);
            }
        }
        out += "\n";
    }
}

// The last ten cleanups, newest first, with what top measured of each.
void frame_deaths(std::string& out, const node_watch_view& v, const top_state& t) {
    out += "\nlast deaths                                 seen to cleanup   cleanup\n";
    int shown = 0;
    for (int i = 0; i < v.cleaned_count && shown < 10; ++i, ++shown) {
        const node_cleaned_entry& e = v.cleaned[i];
        std::string seen = seen_to_cleanup(t, e.pid);
        append(out, "  %s  pid %7d  %-16s  %16s  %8s\n", shown_clock(e.time_us, 3).c_str(),
               static_cast<int>(e.pid), e.name, seen.c_str(), duration_text(e.latency_us).c_str());
    }
    if (shown == 0) {
        out += "  none yet\n";
    }
}

void print_frame(const snapshot& s, const top_state& t, int64_t elapsed_us, bool clear) {
    std::string out = clear ? "\033[H\033[2J" : "";
    frame_monitor(out, s, node_wall_us());
    frame_counts(out, s, t, elapsed_us);
    frame_acbs(out, s.view);
    frame_deaths(out, s.view, t);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// top -d: seconds between frames, a decimal number above 0 ("0.5", "2"), at most an hour.
int64_t delay_us_of(const command_line& line) {
    if (line.delay == nullptr) {
        return 1000000;
    }
    char* end = nullptr;
    double seconds = std::strtod(line.delay, &end);
    if (end == line.delay || *end != '\0' || !(seconds > 0) || seconds > 3600 ||
        !std::isdigit(static_cast<unsigned char>(line.delay[0]))) {
        usage_error("top", "--delay takes seconds above 0, at most 3600: %s", line.delay);
    }
    return static_cast<int64_t>(seconds * 1e6);
}

// top -n: the frames to print before ending; 0: until interrupted. --once is -n 1.
int32_t iterations_of(const command_line& line) {
    int32_t n = 0;
    if (line.iterations != nullptr && (!parse_int32(line.iterations, &n, false) || n < 1)) {
        usage_error("top", "--iterations takes a count of frames from 1: %s", line.iterations);
    }
    return line.once ? 1 : n;
}

void remember_rates(top_state& t, const snapshot& s, int64_t now) {
    t.registrations = s.view.registrations;
    t.cleanups = s.view.cleanups;
    t.failed = s.view.failed_cleanups;
    t.sampled_us = now;
}

} // namespace

int cmd_top(const command_line& line) {
    const char* command = "top";
    expect_operands(line, 0);
    int64_t delay_us = delay_us_of(line);
    int32_t iterations = iterations_of(line);
    node_segment* seg = attach_or_fail(command);
    static top_state t;
    static snapshot s;
    take_snapshot(seg, &s, 2000);
    remember_rates(t, s, node_now_us());
    host_catch_interrupt(&top_interrupted);
    host_raise_open_file_limit();
    char path[node_path_size];
    node_file(path, sizeof path, node_journal_file);
    bool missing = false;
    char why[node_path_size + 200];
    t.journal_open = reader_open(t.journal, path, &missing, why, sizeof why);
    if (t.journal_open) {
        reader_skip_to_end(t.journal);
    }
    // -b, or output that is no terminal: frames one after another, none cleared.
    bool clear = !line.batch && host_output_is_terminal();
    watch_processes(t, s);
    for (int32_t frame = 0; top_interrupted == 0 && (iterations == 0 || frame < iterations);
         ++frame) {
        // The rates need two samples: a delay apart.
        wait_for_deaths(t, node_now_us() + delay_us);
        read_cleanups(t);
        take_snapshot(seg, &s, 2000);
        int64_t now = node_now_us();
        print_frame(s, t, now - t.sampled_us, clear);
        if (!clear && frame + 1 != iterations) {
            std::fputs("\n", stdout);
        }
        remember_rates(t, s, now);
        watch_processes(t, s);
    }
    for (auto& [pid, w] : t.watches) {
        host_unwatch(w);
    }
    return exit_done;
}
