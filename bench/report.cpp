// Printing, JSON, gnuplot data and plots of a run.
#include "bench/report.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "bench/figures.h"

namespace {

// Both tests matter: a count of 0 means no limit was measured, and a median of 0 could not serve
// as a divisor. Callers ask this before they show a ratio or judge a goal.
bool has_limit(const latency_row& row) {
    return row.limit.count > 0 && row.limit.median_us > 0;
}

// A divisor that is zero, negative or NaN gives 0 instead of infinity or NaN, so a quotient of
// finite figures stays printable.
double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

double median_ratio(const latency_row& row) {
    return ratio(row.monitor.median_us, row.limit.median_us);
}

double p99_ratio(const latency_row& row) {
    return ratio(row.monitor.p99_us, row.limit.p99_us);
}

// "yes", "no" or "" (no goal).
const char* met(const latency_row& row) {
    // The median goal is the master switch: a row with only a p99 goal, or one with no usable
    // limit, is not judged and yields the empty string. Callers look at the first character only,
    // which for the empty string is the terminating null, so the results must keep starting
    // differently.
    if (row.goal_median_ratio <= 0 || !has_limit(row)) {
        return "";
    }
    // Both bounds are inclusive: a monitor median of 30 us beside a limit of 20 us gives 1.5 and
    // meets a goal of 1.5. The p99 ratio counts only when it has a goal of its own, and then both
    // must hold.
    bool ok = median_ratio(row) <= row.goal_median_ratio &&
              (row.goal_p99_ratio <= 0 || p99_ratio(row) <= row.goal_p99_ratio);
    return ok ? "yes" : "no";
}

const char* met(const value_row& row) {
    // Here the goal is an absolute maximum in the row's own unit, not a ratio; a value equal to it
    // still meets it.
    return !row.has_goal ? "" : row.value <= row.goal_max ? "yes" : "no";
}

// Empty under the same condition on the median goal as in met(), so a p99 goal alone shows no
// text. Goals of 1.5 and 2 read "<=1.5, p99 <=2".
std::string goal_text(const latency_row& row) {
    if (row.goal_median_ratio <= 0) {
        return "";
    }
    char text[64];
    if (row.goal_p99_ratio > 0) {
        std::snprintf(text, sizeof text, "<=%.3g, p99 <=%.3g", row.goal_median_ratio,
                      row.goal_p99_ratio);
    } else {
        std::snprintf(text, sizeof text, "<=%.3g", row.goal_median_ratio);
    }
    return text;
}

std::string number(double v) {
    // JSON has no token for NaN or infinity, and printf's "nan" or "inf" would make the whole file
    // unparsable.
    if (!std::isfinite(v)) {
        return "null";
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

} // namespace

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast keeps bytes from 0x80 up out of this branch: where char is signed they are
            // negative and would compare below 0x20.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

std::string quoted(const std::string& s) {
    return json_text(s);
}

std::string summary_json(const summary& s) {
    // Without samples the figures mean nothing, so readers get null rather than a row of zeros.
    if (s.count == 0) {
        return "null";
    }
    return "{\"count\":" + std::to_string(s.count) + ",\"median_us\":" + number(s.median_us) +
           ",\"p99_us\":" + number(s.p99_us) + ",\"min_us\":" + number(s.min_us) +
           ",\"max_us\":" + number(s.max_us) + ",\"mean_us\":" + number(s.mean_us) + "}";
}

// The JSON is put together by hand. In each list the comma goes before an element, except the
// first, so an empty list still comes out valid.
std::string json_of(const report& r, const std::string& stamp) {
    std::string j = "{\n  \"run\": " + quoted(stamp) + ",\n  \"settings\": {";
    for (size_t i = 0; i < r.settings.size(); ++i) {
        // Only the key is quoted here. The value is inserted as it stands and must already be
        // valid JSON: a number bare, a string passed through json_text first.
        j += (i ? ", " : "") + quoted(r.settings[i].first) + ": " + r.settings[i].second;
    }
    j += "},\n  \"latencies\": [";
    for (size_t i = 0; i < r.latencies.size(); ++i) {
        const latency_row& row = r.latencies[i];
        bool limit = has_limit(row);
        // The std::string around the comma is needed, since two plain character pointers cannot be
        // joined with +.
        j += std::string(i ? "," : "") + "\n    {\"id\": " + quoted(row.id) +
             ", \"label\": " + quoted(row.label) + ", \"monitor\": " + summary_json(row.monitor) +
             ", \"limit\": " + (limit ? summary_json(row.limit) : "null") +
             ", \"limit_label\": " + quoted(row.limit_label) +
             ", \"ratio_median\": " + (limit ? number(median_ratio(row)) : "null") +
             ", \"ratio_p99\": " + (limit ? number(p99_ratio(row)) : "null") +
             ", \"goal_ratio_median\": " +
             (row.goal_median_ratio > 0 ? number(row.goal_median_ratio) : "null") +
             ", \"goal_ratio_p99\": " +
             (row.goal_p99_ratio > 0 ? number(row.goal_p99_ratio) : "null") +
             ", \"met\": " + (*met(row) ? (met(row)[0] == 'y' ? "true" : "false") : "null") + "}";
    }
    j += "\n  ],\n  \"values\": [";
    for (size_t i = 0; i < r.values.size(); ++i) {
        const value_row& row = r.values[i];
        j += std::string(i ? "," : "") + "\n    {\"id\": " + quoted(row.id) +
             ", \"label\": " + quoted(row.label) + ", \"unit\": " + quoted(row.unit) +
             ", \"value\": " + number(row.value) +
             ", \"goal_max\": " + (row.has_goal ? number(row.goal_max) : "null") +
             ", \"met\": " + (row.has_goal ? (*met(row) == 'y' ? "true" : "false") : "null") + "}";
    }
    j += "\n  ],\n  \"steps\": [";
    for (size_t i = 0; i < r.steps.size(); ++i) {
        const step_row& row = r.steps[i];
        // Exactly one of "latency" and "missing" carries the step's result: a non-empty reason
        // suppresses the summary even if one was filled in.
        j += std::string(i ? "," : "") + "\n    {\"figure\": " + quoted(row.figure) +
             ", \"step\": " + quoted(row.step) +
             ", \"latency\": " + (row.missing.empty() ? summary_json(row.s) : "null") +
             ", \"missing\": " + (row.missing.empty() ? "null" : quoted(row.missing)) + "}";
    }
    j += "\n  ],\n  \"not_measured\": [";
    for (size_t i = 0; i < r.pending.size(); ++i) {
        j += std::string(i ? "," : "") + "\n    {\"id\": " + quoted(r.pending[i].first) +
             ", \"why\": " + quoted(r.pending[i].second) + "}";
    }
    j += "\n  ],\n  \"notes\": [";
    for (size_t i = 0; i < r.notes.size(); ++i) {
        j += std::string(i ? "," : "") + "\n    " + quoted(r.notes[i]);
    }
    return j + "\n  ]\n}\n";
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts too, because buffered data may reach the disk, and fail, only there.
    return std::fclose(f) == 0 && ok;
}

std::string gnuplot_script(const report& r, const std::string& dir, const std::string& stamp) {
    // The terminal is chosen when gnuplot runs: pngcairo if that build lists it, otherwise plain
    // png. The x axis is logarithmic, so a sample of 0 has no place on it.
    std::string g =
        "# Latency distributions of run " + stamp +
        ": empirical CDFs, the monitor beside its limit.\n"
        "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) { set terminal pngcairo size 1500,520 "
        "font ',10' } else { set terminal png size 1500,520 }\n"
        "set logscale x\nset grid\nset key bottom right\nset xlabel 'latency (us)'\n"
        "set ylabel 'fraction of ends'\nset yrange [0:1]\n";
    for (const plot& p : r.plots) {
        g += "set output '" + dir + "/" + stamp + "-" + p.name + ".png'\n";
        g += "set multiplot layout 1," + std::to_string(p.panels.size()) + " title '" + p.title +
             "'\n";
        for (const panel& pa : p.panels) {
            g += "set title '" + pa.title + "'\nplot ";
            for (size_t i = 0; i < pa.curves.size(); ++i) {
                // The curve's second string must equal the name of a series in the report, as
                // write_results builds the .dat file name from that. Each sample weighs 1.0 and
                // cnormal scales the running sum to end at 1, so with four samples each one lifts
                // the curve by 0.25.
                g += std::string(i ? ", " : "") + "'" + dir + "/" + stamp + "-" +
                     pa.curves[i].second + ".dat' using 1:(1.0) smooth cnormal with steps lw 2 " +
                     "title '" + pa.curves[i].first + "'";
            }
            g += "\n";
        }
        // Ends the page and closes the PNG before the next plot sets its own output.
        g += "unset multiplot\nunset output\n";
    }
    return g;
}

bool gnuplot_installed() {
    // The same fixed path that run_gnuplot executes; PATH is not searched, so the two must change
    // together.
    return access("/usr/bin/gnuplot", X_OK) == 0;
}

void run_gnuplot(const std::string& script) {
    // Brings out what is buffered so far ahead of anything gnuplot prints itself.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/gnuplot", "gnuplot", script.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit keeps the child from running the parent's exit
        // handlers and flushing its copies of the stdio buffers.
        _exit(127);
    }
    if (pid < 0) {
        std::fprintf(stderr, "bench: cannot start gnuplot\n");
        return;
    }
    own_process(pid);
    // The wait is bounded at 120000 ms so that a hanging gnuplot cannot hold up the run for good;
    // after that the process is ended.
    if (!reap_process(pid, 120000)) {
        end_process(pid);
        std::fprintf(stderr, "bench: gnuplot did not end within two minutes\n");
    }
}

} // namespace

void print_latency(const latency_row& row) {
    std::printf("%s (%zu samples)\n", row.label.c_str(), row.monitor.count);
    std::printf("  %-44s median %9.1f us   p99 %9.1f us\n", "monitor", row.monitor.median_us,
                row.monitor.p99_us);
    if (has_limit(row)) {
        std::printf("  %-44s median %9.1f us   p99 %9.1f us\n", row.limit_label.c_str(),
                    row.limit.median_us, row.limit.p99_us);
        std::printf("  ratio of medians %.2f, of p99 %.2f", median_ratio(row), p99_ratio(row));
        if (row.goal_median_ratio > 0) {
            // has_limit and the median goal were both checked above, so met() can only answer
            // "yes" or "no" here.
            std::printf("   goal %s: %s", goal_text(row).c_str(),
                        met(row)[0] == 'y' ? "met" : "missed");
        }
        std::printf("\n");
    }
    // Shows the figure at once even when stdout is a pipe or file, where it would otherwise sit in
    // the buffer.
    std::fflush(stdout);
}

step_row take_step(const std::string& figure, const std::string& step, std::vector<int64_t> ns) {
    step_row sr;
    sr.figure = figure;
    sr.step = step;
    // Must be decided before ns is moved from on the next line.
    sr.missing = ns.empty() ? "not seen" : "";
    sr.s = summarize(std::move(ns));
    std::printf("    %-60s median %8.1f us   p99 %8.1f us\n", step.c_str(), sr.s.median_us,
                sr.s.p99_us);
    return sr;
}

void add_latency(report& out, const latency_row& row) {
    print_latency(row);
    out.latencies.push_back(row);
}

void print_value(const value_row& row) {
    std::printf("%s: %.1f %s", row.label.c_str(), row.value, row.unit.c_str());
    if (row.has_goal) {
        std::printf("   goal <= %.1f %s: %s", row.goal_max, row.unit.c_str(),
                    *met(row) == 'y' ? "met" : "missed");
    }
    std::printf("\n");
    std::fflush(stdout);
}

void print_table(const report& r) {
    std::printf("\n%-46s %10s %10s | %10s %10s | %6s %6s | %-16s %s\n", "figure (us)", "median",
                "p99", "limit med", "limit p99", "ratio", "p99 r", "goal", "met");
    std::printf("%s\n", std::string(132, '-').c_str());
    for (const latency_row& row : r.latencies) {
        if (has_limit(row)) {
            std::printf("%-46s %10.1f %10.1f | %10.1f %10.1f | %6.2f %6.2f | %-16s %s\n",
                        row.label.c_str(), row.monitor.median_us, row.monitor.p99_us,
                        row.limit.median_us, row.limit.p99_us, median_ratio(row), p99_ratio(row),
                        goal_text(row).c_str(), met(row));
        } else {
            std::printf("%-46s %10.1f %10.1f | %10s %10s | %6s %6s |\n", row.label.c_str(),
                        row.monitor.median_us, row.monitor.p99_us, "", "", "", "");
        }
    }
    for (const value_row& row : r.values) {
        char value[48], goal[48] = "";
        std::snprintf(value, sizeof value, "%.1f %s", row.value, row.unit.c_str());
        if (row.has_goal) {
            std::snprintf(goal, sizeof goal, "<= %.4g %s", row.goal_max, row.unit.c_str());
        }
        // The widths span the columns of the latency rows: 21 is two of 10 and a space, 13 is two
        // of 6 and a space. That keeps goal and met aligned.
        std::printf("%-46s %21s | %21s | %13s | %-16s %s\n", row.label.c_str(), value, "", "", goal,
                    met(row));
    }
    for (const auto& [id, why] : r.pending) {
        std::printf("%-46s not measured: %s\n", id.c_str(), why.c_str());
    }
    if (!r.steps.empty()) {
        std::printf("\n%-56s %10s %10s\n", "steps of a death (us)", "median", "p99");
        std::string figure;
        for (const step_row& row : r.steps) {
            // A heading is printed whenever the figure changes, so the steps of one figure must
            // stand next to each other in the report or its heading repeats.
            if (row.figure != figure) {
                figure = row.figure;
                std::printf("%s\n", figure.c_str());
            }
            if (row.missing.empty()) {
                std::printf("  %-54s %10.1f %10.1f\n", row.step.c_str(), row.s.median_us,
                            row.s.p99_us);
            } else {
                std::printf("  %-54s %s\n", row.step.c_str(), row.missing.c_str());
            }
        }
    }
    for (const std::string& note : r.notes) {
        std::printf("note: %s\n", note.c_str());
    }
    std::fflush(stdout);
}

void write_results(const report& r, const std::string& dir, const std::string& stamp) {
    std::error_code error;
    // The error_code overload does not throw. If the directory cannot be made, the failure shows
    // in write_file's message instead.
    std::filesystem::create_directories(dir, error);
    std::string json = dir + "/" + stamp + ".json";
    if (write_file(json, json_of(r, stamp))) {
        std::printf("\nfigures: %s\n", json.c_str());
    }
    for (const series& s : r.data) {
        std::string text;
        char line[32];
        for (double v : s.us) {
            // Three decimals of a microsecond keep whole nanoseconds: 1234 ns is written as 1.234.
            std::snprintf(line, sizeof line, "%.3f\n", v);
            text += line;
        }
        write_file(dir + "/" + stamp + "-" + s.name + ".dat", text);
    }
    std::string script = dir + "/" + stamp + ".gp";
    // Written even without gnuplot, so the plots can be drawn later from the script. The .dat
    // files it reads are already in place, which run_gnuplot below depends on.
    write_file(script, gnuplot_script(r, dir, stamp));
    if (!gnuplot_installed()) {
        std::printf("plots: gnuplot is not installed (gnuplot-nox); the script is %s\n",
                    script.c_str());
        return;
    }
    run_gnuplot(script);
    for (const plot& p : r.plots) {
        std::printf("plot: %s/%s-%s.png\n", dir.c_str(), stamp.c_str(), p.name.c_str());
    }
}
