// qvxnode metrics: the node's counters and gauges in Prometheus's text exposition format, on
// standard output or written atomically to a file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "middleware/qvxhlm01.h"
#include "node/clock.h"
#include "node/listing.h"
#include "node/monitor.h"
#include "node/name.h"
#include "tools/hold_words.h"
#include "tools/host.h"
#include "tools/qvxnode.h"
#include "tools/snapshot.h"

// The help of qvx_acbs_in_use says the monitor's table in words.
static_assert(acb_count == 32, "qvx_acbs_in_use: the monitor's 32");

namespace {

// A label value as the exposition format writes it: backslash, quote and newline escaped.
std::string label_value(const char* text) {
    // A raw newline would end the sample's line in the middle of the label, so it becomes the two
    // characters \n; a"b becomes a\"b. The text must be zero-terminated and not null.
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '"') {
            out += '\\';
            out += *c;
        } else if (*c == '\n') {
            out += "\\n";
        } else {
            out += *c;
        }
    }
    return out;
}

// The samples of one node: each carries its name as the label node, first.
struct metrics_text {
    // Grows by whole lines in the order of the calls; metrics_of returns it once all families are
    // in.
    std::string out;
    std::string node_label; // node="NAME"

    // Call it once per family, directly before that family's samples, since the format keeps a
    // family's lines together. The help goes out unescaped, so it must hold no line feed or
    // backslash.
    void family(const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // The name may bring labels of its own in braces. node_label must be set before the first
    // call, as it is copied into each line here.
    void sample(const std::string& name, double value) {
        char text[64];
        // NaN and infinity are spelled out here because the format fixes their spelling, while
        // printf's own differs.
        if (std::isnan(value)) {
            std::snprintf(text, sizeof text, "NaN");
        } else if (std::isinf(value)) {
            std::snprintf(text, sizeof text, "+Inf");
        } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
            std::snprintf(text, sizeof text, "%.0f", value);
        } else {
            // Fifteen significant digits: 0.25 stays "0.25", and a time of 1700000000.123456 s is
            // written 1700000000.12346, so times since 1970 are exact to about 10 microseconds.
            std::snprintf(text, sizeof text, "%.15g", value);
        }
        size_t brace = name.find('{');
        // The node label goes in right after the opening brace, or gets braces of its own:
        // x{state="s"} becomes x{node="N",state="s"}, and plain x becomes x{node="N"}.
        std::string labelled = brace == std::string::npos ? name + "{" + node_label + "}"
                                                          : name.substr(0, brace + 1) + node_label +
                                                                "," + name.substr(brace + 1);
        out += labelled + " " + text + "\n";
    }
    void one(const char* name, const char* type, const char* help, double value) {
        family(name, type, help);
        sample(name, value);
    }
};

// The counters: what the node counted since it was made.
void add_counters(metrics_text& m, const node_watch_view& v) {
    // Samples are doubles, which hold whole counts exactly up to 2^53.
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
    counter("qvx_monitor_restarts_total",
            "Monitors that the keepers of this node (qvxnode start --restart) started again.",
            v.monitor.restarts);
}

// The gauges of the monitor, the ACBs and the entries.
void add_gauges(metrics_text& m, const snapshot& s) {
    const node_watch_view& v = s.view;
    bool up = serves_and_watches(s);
    m.one("qvx_monitor_up", "gauge",
          "1 when a monitor serves the command block and watches (adopted, not shut down), else "
          "0.",
          up ? 1 : 0);
    m.one("qvx_monitor_shut_down", "gauge",
          "1 when the attached monitor's watching was shut down by command 3, else 0.",
          v.shut_down ? 1 : 0);
    m.one("qvx_segment_damaged", "gauge",
          "1 when the readers found the segment damaged (status names what; qvxnode repair "
          "mends it), else 0.",
          s.damage.empty() ? 0 : 1);
    // The attach time counts only while a monitor is attached, so the time of one that is gone is
    // not reported as current. Microseconds become seconds: 1700000000500000 gives 1700000000.5.
    double started = v.attached_us > 0 && v.monitor_state != monitor_none
                         ? static_cast<double>(v.attached_us) / 1e6
                         : 0;
    m.one("qvx_monitor_start_time_seconds", "gauge",
          "Start time of the attached monitor (its QVX_INIT) in seconds since 1970; 0 without "
          "a monitor.",
          started);
    // A fixed capacity, the product of the two sizes: 32 * 63 = 2016 places. Compare it with
    // qvx_processes_watched to see how full the table is.
    m.one("qvx_watch_places", "gauge",
          "Processes the monitor's ACBs can watch at once (32 ACBs of 63); registrations past "
          "them are not watched.",
          node_acb_count * node_acb_places);
    m.one("qvx_acbs_in_use", "gauge",
          "ACBs of the monitor's 32 in use, as the node mirrors the monitor's placement.",
          v.acbs_in_use);
    m.one("qvx_processes_watched", "gauge",
          "Processes standing in the monitor's ACBs, as the node mirrors them.", v.watched);
    m.one("qvx_processes_unwatched", "gauge",
          "Monitor handles handed out that no watcher waits on (table full, shut down).",
          v.unwatched);
    m.family("qvx_entries", "gauge", "Process entries of the node by watch state.");
    // The loop needs the states numbered without gaps from watch_waiting to watch_unknown, each
    // with a key and a place in s.counts. A state with no entries still gets a sample of 0, so its
    // series does not come and go. Cleaned entries are left out.
    for (int st = watch_waiting; st <= watch_unknown; ++st) {
        if (st == watch_cleaned) {
            continue;
        }
        m.sample(std::string("qvx_entries{state=\"") +
                     node_watch_state_key(static_cast<node_watch_state>(st)) + "\"}",
                 s.counts[st]);
    }
}

// The cleanup latency: a histogram, the last one and the p99.
void add_latency(metrics_text& m, const node_watch_view& v) {
    const char* latency_help =
        "Cleanup latency: from the monitor's QVX_DELSDL for an ended process to the end of "
        "that process's deregistration in QVX_CLEANUP (the node cannot see the death itself).";
    m.family("qvx_cleanup_latency_seconds", "histogram", latency_help);
    // The node counts each latency in one bucket, but the format wants each bucket to include all
    // the smaller ones: counts 2, 3, 1 are written as 2, 5, 6.
    uint64_t cumulative = 0;
    for (int b = 0; b < node_latency_buckets; ++b) {
        cumulative += v.latency_buckets[b];
        char le[32];
        // The last bucket has no upper bound to look up, so it is labelled +Inf; the check also
        // keeps the index off the bounds for that bucket. A bound of 250000 microseconds is
        // written "0.25".
        if (b < node_latency_buckets - 1) {
            std::snprintf(le, sizeof le, "%g",
                          static_cast<double>(node_latency_bounds_us[b]) / 1e6);
        } else {
            std::snprintf(le, sizeof le, "+Inf");
        }
        m.sample(std::string("qvx_cleanup_latency_seconds_bucket{le=\"") + le + "\"}",
                 static_cast<double>(cumulative));
    }
    // Sum and count complete the histogram under the family header written above, so they must
    // come before the next family starts. They come from the same view as the buckets.
    m.sample("qvx_cleanup_latency_seconds_sum", static_cast<double>(v.latency_sum_us) / 1e6);
    m.sample("qvx_cleanup_latency_seconds_count", static_cast<double>(v.latency_count));
    // A negative value means no cleanup has been measured yet; 0 is a real latency and is shown as
    // 0.
    m.one("qvx_cleanup_latency_last_seconds", "gauge",
          "The last cleanup's latency, measured as qvx_cleanup_latency_seconds; NaN before the "
          "first.",
          v.last_latency_us >= 0 ? static_cast<double>(v.last_latency_us) / 1e6 : NAN);
    m.one("qvx_cleanup_latency_p99_seconds", "gauge",
          "The 99th percentile of the last 1024 cleanups' latencies, measured as "
          "qvx_cleanup_latency_seconds; NaN before the first.",
          v.p99_latency_us >= 0 ? static_cast<double>(v.p99_latency_us) / 1e6 : NAN);
}

// The label is set before any sample is added, because sample copies it into each line. All values
// come from the one snapshot; seg is used only for the node's name.
std::string metrics_of(node_segment* seg, const snapshot& s) {
    metrics_text m;
    char name[node_name_size];
    node_name(seg, name);
    m.node_label = "node=\"" + label_value(name) + "\"";
    m.family("qvx_build_info", "gauge", "1, with the version of qvxnode as the label version.");
    m.sample("qvx_build_info{version=\"" + label_value(QVX_VERSION) + "\"}", 1);
    add_counters(m, s.view);
    add_gauges(m, s);
    add_latency(m, s.view);
    return m.out;
}

// The name needs at least one character before the ending, and that must not be a path separator:
// "out/node.prom" passes, ".prom" and "out/.prom" do not. Testing n > m first keeps both index
// computations from going below zero.
bool ends_with(const char* text, const char* end) {
    size_t n = std::strlen(text), m = std::strlen(end);
    // ".prom" alone names a hidden file, which the collector does not read either.
    return n > m && std::strcmp(text + n - m, end) == 0 && text[n - m - 1] != '/' &&
           text[n - m - 1] != '\\';
}

} // namespace

// The operands and the file name are checked before the node is attached, so a usage error shows
// whether or not a node exists. The flow counts on usage_error and fail not returning: the code
// after them goes on as if the check had passed.
int cmd_metrics(const command_line& line) {
    const char* command = "metrics";
    expect_operands(line, 0);
    if (line.write != nullptr && line.write[0] == '\0') {
        usage_error(command, "--write needs a file");
    }
    const char* file = line.write;
    if (file != nullptr && std::strcmp(file, "-") == 0) {
        // Null means standard output from here on, so "-" skips the check of the ending below.
        file = nullptr; // standard output, as for other tools
    }
    if (file != nullptr && !ends_with(file, ".prom")) {
        usage_error(command,
                    "--write %s: node_exporter's textfile collector reads only files ending in "
                    ".prom",
                    file);
    }
    node_segment* seg = attach_or_fail(command);
    // Static storage keeps the snapshot off the stack; a second call would fill the same object
    // again.
    static snapshot s;
    take_snapshot(seg, &s, 5000);
    // Without a read snapshot nothing is written, so an existing file keeps its last metrics and
    // is not replaced by zeros.
    if (!s.read) {
        fail(command, "%s", nib_hold_text(s.hold).c_str());
    }
    // The whole text is built before any output, so the file is written in one call.
    std::string text = metrics_of(seg, s);
    if (file != nullptr) {
        std::string why;
        if (!host_write_atomically(file, text, &why)) {
            fail(command, "%s", why.c_str());
        }
    } else {
        std::fputs(text.c_str(), stdout);
    }
    return exit_done;
}
