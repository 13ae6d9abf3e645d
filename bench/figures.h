// What the benchmark programs of both targets share: summaries of samples, the journal's times
// as nanoseconds, the offset between two clocks, the progress line, and the samples file by which
// the Windows benchmark (run under Wine) hands its figures to bench_monitor, which prints them in
// its table and writes them into its JSON. Plain C++ and the standard library only: it builds for
// Linux and for Windows. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Median and p99 (nearest rank), with count, minimum, maximum and mean, in microseconds.
struct summary {
    size_t count = 0;
    double median_us = 0;
    double p99_us = 0;
    double min_us = 0;
    double max_us = 0;
    double mean_us = 0;
};
summary summarize(std::vector<int64_t> ns);

// "2026-12-18T10:00:00.123456Z", as the journal stamps its lines, in nanoseconds since 1970
// (UTC); -1 when it does not parse.
int64_t journal_time_ns(const std::string& text);

// One figure of a samples file: the monitor's samples and those of the limit beside it, taken
// in the same rounds, in nanoseconds.
struct sample_row {
    std::string id;          // "windows.death.63"
    std::string label;       // for people
    std::string limit_label; // empty: no limit
    double goal_median_ratio = 0;
    double goal_p99_ratio = 0;
    std::vector<int64_t> monitor;
    std::vector<int64_t> limit;
};

struct sample_file {
    std::vector<sample_row> rows;
    std::vector<std::pair<std::string, std::string>> settings; // key, text
    std::vector<std::string> notes;
};

// Writes the file whole (to a temporary name, then renamed); false when it cannot.
bool write_sample_file(const std::string& path, const sample_file& f);

// Reads a file that write_sample_file wrote; false, with why, when it is missing or damaged.
bool read_sample_file(const std::string& path, sample_file* f, std::string* why);

// The offset of the wall clock (the journal's) from the steady one (the samples'), wall minus
// steady, from the tightest of a few paired reads. Each clock gives nanoseconds.
template <typename Steady, typename Wall> int64_t clock_offset_ns(Steady steady_ns, Wall wall_ns) {
    int64_t best_gap = INT64_MAX;
    int64_t offset = 0;
    for (int i = 0; i < 8; ++i) {
        int64_t before = steady_ns();
        int64_t wall = wall_ns();
        int64_t after = steady_ns();
        if (after - before < best_gap) {
            best_gap = after - before;
            offset = wall - (before + (after - before) / 2);
        }
    }
    return offset;
}

// "what done/total" on standard error: on a terminal one line rewritten ("\r"), else every
// tenth of the total and the last.
void progress_line(bool terminal, const char* what, int done, int total);
