// What a benchmark run found: latency figures beside their limits, single values with their
// goals, the steps of a death, and the series behind the plots. Printed as each figure is
// taken, as a table at the end, as one JSON file per run and as gnuplot data, script and PNG
// plots. Main thread.
#pragma once

#include <string>
#include <vector>

#include "bench/support.h"

struct latency_row {
    std::string id{};    // "death.63", "mass.total", ...
    std::string label{}; // what it is, for people
    summary monitor{};
    summary limit{}; // count 0: no limit beside it
    std::string limit_label{};
    double goal_median_ratio = 0; // 0: no goal
    double goal_p99_ratio = 0;
};

struct value_row {
    std::string id;
    std::string label;
    std::string unit;
    double value = 0;
    bool has_goal = false;
    double goal_max = 0;
};

struct step_row {
    std::string figure; // the latency row's id
    std::string step;
    summary s;
    std::string missing; // not empty: why the step has no samples ("not seen")
};

struct series {
    std::string name; // file name part
    std::vector<double> us;
};

// One panel of a plot: latency distributions (empirical CDFs) side by side on one axis.
struct panel {
    std::string title;
    std::vector<std::pair<std::string, std::string>> curves; // title, series name
};

struct plot {
    std::string name; // file name part: <stamp>-<name>.png
    std::string title;
    std::vector<panel> panels;
};

struct report {
    std::vector<latency_row> latencies;
    std::vector<value_row> values;
    std::vector<step_row> steps;
    std::vector<series> data;
    std::vector<plot> plots;
    std::vector<std::pair<std::string, std::string>> settings; // key, JSON value
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, std::string>> pending; // id, what is not measured and why
};

// The text as a JSON string, quotes included.
std::string json_text(const std::string& s);

// One step of a latency row from its samples (ns), printed as taken: "not seen" without any.
step_row take_step(const std::string& figure, const std::string& step, std::vector<int64_t> ns);

// Prints one latency row as taken: median, p99 and the ratios.
void print_latency(const latency_row& row);
// Prints the row and adds it to the report.
void add_latency(report& out, const latency_row& row);
void print_value(const value_row& row);

// The table of every figure.
void print_table(const report& r);

// Writes DIR/<stamp>.json, the series as DIR/<stamp>-<name>.dat, DIR/<stamp>.gp, and runs
// gnuplot on it when it is installed. Prints what it wrote.
void write_results(const report& r, const std::string& dir, const std::string& stamp);
