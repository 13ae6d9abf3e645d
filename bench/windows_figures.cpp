// bench_monitor's item 5: the figures of a bench_windows run, read from its samples file,
// summarized and printed as this run's own; the death rows' samples also become plot data.
// Without the file, the two figures are listed as not measured, with why.
#include <cstdio>
#include <string>

#include "bench/figures.h"
#include "bench/fleet.h"
#include "bench/journal_tail.h"
#include "bench/monitor_run.h"
#include "bench/node_setup.h"
#include "bench/report.h"
#include "bench/support.h"

namespace {

sample_file windows_samples;
std::string windows_missing; // why there are none

} // namespace

// Read at the start: the file may lie in the work directory, which the node's end removes.
void read_windows_samples() {
    if (opts.no_windows) {
        windows_missing = "left out (--no-windows)";
    } else if (opts.windows.empty()) {
        windows_missing =
            "no samples of bench_windows given (--windows FILE; scripts/bench runs it)";
    } else if (!read_sample_file(opts.windows, &windows_samples, &windows_missing)) {
        std::fprintf(stderr, "bench: the Windows figures are left out: %s\n",
                     windows_missing.c_str());
        out.notes.push_back("Windows figures: " + windows_missing);
    }
}

void windows_figures() {
    const sample_file& f = windows_samples;
    const std::string& why = windows_missing;
    if (f.rows.empty()) {
        std::printf("  not measured: %s\n", why.empty() ? "no figures in the file" : why.c_str());
        out.pending.push_back({"windows.death", "5. Windows death to cleanup (Wine): " + why});
        out.pending.push_back({"windows.register", "5. Windows registration (Wine): " + why});
        return;
    }
    panel deaths{"Windows under Wine", {}};
    for (const sample_row& s : f.rows) {
        add_latency(out, {.id = s.id,
                          .label = s.label,
                          .monitor = summarize(s.monitor),
                          .limit = summarize(s.limit),
                          .limit_label = s.limit_label,
                          .goal_median_ratio = s.goal_median_ratio,
                          .goal_p99_ratio = s.goal_p99_ratio});
        if (s.id.rfind("windows.death.", 0) == 0 && !s.limit.empty()) {
            std::string size = s.id.substr(std::string("windows.death.").size());
            out.data.push_back({s.id + "-monitor", as_us(s.monitor)});
            out.data.push_back({s.id + "-limit", as_us(s.limit)});
            deaths.curves.push_back({"monitor, " + size, s.id + "-monitor"});
            deaths.curves.push_back({"WaitForSingleObject, " + size, s.id + "-limit"});
        }
    }
    if (!deaths.curves.empty()) {
        out.plots.push_back({"windows-death", "Windows death to cleanup (Wine)", {deaths}});
    }
    for (const auto& [key, value] : f.settings) {
        out.settings.push_back({"windows_" + key, json_text(value)});
    }
    for (const std::string& note : f.notes) {
        out.notes.push_back(note);
    }
}
