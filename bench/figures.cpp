// Summaries, journal times and the samples file: the same on both targets.
//
// The samples file is text, one record a line, fields apart by tabs (no field holds a tab or a
// line end: labels and notes are ours):
//     qvx-bench-samples 1
//     row ID LABEL LIMIT_LABEL GOAL_MEDIAN GOAL_P99
//     monitor NS NS ...        (of the row before)
//     limit NS NS ...
//     setting KEY TEXT
//     note TEXT
#include "bench/figures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// read_sample_file compares the whole first line with this, so a file with another format number
// is refused.
constexpr const char* file_magic = "qvx-bench-samples 1";

double us(int64_t ns) {
    return static_cast<double>(ns) / 1000.0;
}

// Days from 1970-01-01 to the date (proleptic Gregorian), without the C library's time zone.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, which puts the leap day at the end: 2000-02-29 belongs to year
    // 1999 here.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
    // -400 / 400 = -1.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t year_of_era = y - era * 400;
    // The days before a month, with March as 0: April gives (153 + 2) / 5 = 31, May (306 + 2) / 5
    // = 61.
    int64_t day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 400 years have 146097 days. For 1970-01-01 era is 4 and day_of_era 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// Empty fields are kept, and even an empty line gives one field, so the caller may read fields[0]
// unchecked.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // With no tab left the length is huge, and substr cuts it at the end of the line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// The numbers after the record's name; false when one does not parse.
bool numbers_of(const std::vector<std::string>& fields, std::vector<int64_t>* out) {
    // A record with no numbers is valid and adds nothing; that is how a row without a limit comes
    // back.
    for (size_t i = 1; i < fields.size(); ++i) {
        char* end = nullptr;
        long long v = std::strtoll(fields[i].c_str(), &end, 10);
        // The empty test is needed: strtoll stops at once on an empty string, where *end is
        // already '\0', and it would pass as 0.
        if (fields[i].empty() || *end != '\0') {
            return false;
        }
        out->push_back(v);
    }
    return true;
}

// Keeps a text within one field and one line; the change is not undone on reading.
std::string clean(std::string s) {
    std::replace(s.begin(), s.end(), '\t', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

} // namespace

// Takes a copy, because it sorts. Without samples every figure stays 0, and count tells this from
// real zeros.
summary summarize(std::vector<int64_t> ns) {
    summary s;
    s.count = ns.size();
    if (ns.empty()) {
        return s;
    }
    std::sort(ns.begin(), ns.end());
    auto rank = [&](double fraction) {
        // Rounds up to the nearest rank, while a whole number stays as it is: of 10 samples the
        // median is the 5th (5.999999 cut to 5) and p99 the 10th (10.899999 cut to 10).
        size_t r = static_cast<size_t>(fraction * static_cast<double>(ns.size()) + 0.999999);
        return ns[std::clamp<size_t>(r, 1, ns.size()) - 1];
    };
    s.median_us = us(rank(0.5));
    s.p99_us = us(rank(0.99));
    s.min_us = us(ns.front());
    s.max_us = us(ns.back());
    // Summed as double, so that many large samples cannot overflow an integer.
    double total = 0;
    for (int64_t v : ns) {
        total += static_cast<double>(v);
    }
    s.mean_us = total / static_cast<double>(ns.size()) / 1000.0;
    return s;
}

int64_t journal_time_ns(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    char zone = '\0';
    // All eight conversions must succeed. A stamp without its zone stops at seven, and one with a
    // space for the T at three.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &year, &month, &day, &hour,
                    &minute, &second, &micro, &zone) != 8 ||
        zone != 'Z' || month < 1 || month > 12 || day < 1 || day > 31) {
        return -1;
    }
    int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The result is a multiple of 1000, so the -1 for failure cannot be taken for a stamp.
    return seconds * 1000000000 + static_cast<int64_t>(micro) * 1000;
}

bool write_sample_file(const std::string& path, const sample_file& f) {
    std::string text = std::string(file_magic) + "\n";
    for (const sample_row& row : f.rows) {
        char goals[64];
        std::snprintf(goals, sizeof goals, "%g\t%g", row.goal_median_ratio, row.goal_p99_ratio);
        text += "row\t" + clean(row.id) + "\t" + clean(row.label) + "\t" + clean(row.limit_label) +
                "\t" + goals + "\n";
        // Both lines are written even when empty, straight after their row, since the reader adds
        // samples to the last row it saw.
        for (const auto& [name, ns] : {std::pair{"monitor", &row.monitor}, {"limit", &row.limit}}) {
            text += name;
            for (int64_t v : *ns) {
                text += "\t" + std::to_string(v);
            }
            text += "\n";
        }
    }
    for (const auto& [key, value] : f.settings) {
        text += "setting\t" + clean(key) + "\t" + clean(value) + "\n";
    }
    for (const std::string& note : f.notes) {
        text += "note\t" + clean(note) + "\n";
    }
    // The text goes to a second name first, so a failed write leaves the old file at path
    // untouched.
    std::string temporary = path + ".part";
    {
        // The block closes the stream before the rename below.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing here brings out a write error while it can still be reported.
        if (!out.flush()) {
            return false;
        }
    }
    std::remove(path.c_str()); // Windows renames onto no file that exists
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool read_sample_file(const std::string& path, sample_file* f, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + ": cannot be read";
        return false;
    }
    *f = sample_file();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Accepts lines that end in CR LF too.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<std::string> fields = fields_of(line);
        const std::string& kind = fields[0];
        bool ok = true;
        if (number == 1) {
            ok = line == file_magic;
        } else if (kind == "row" && fields.size() == 6) {
            sample_row row;
            row.id = fields[1];
            row.label = fields[2];
            row.limit_label = fields[3];
            row.goal_median_ratio = std::atof(fields[4].c_str());
            row.goal_p99_ratio = std::atof(fields[5].c_str());
            f->rows.push_back(row);
        } else if ((kind == "monitor" || kind == "limit") && !f->rows.empty()) {
            // This reference serves the current line only: a later push_back may move the rows.
            sample_row& row = f->rows.back();
            ok = numbers_of(fields, kind == "monitor" ? &row.monitor : &row.limit);
        } else if (kind == "setting" && fields.size() == 3) {
            f->settings.push_back({fields[1], fields[2]});
        } else if (kind == "note" && fields.size() == 2) {
            f->notes.push_back(fields[1]);
        } else {
            ok = false;
        }
        // Reading stops at the first bad line, and f keeps what was read before it, so a caller
        // should use f only on true.
        if (!ok) {
            *why = path + ":" + std::to_string(number) + ": not a line of a samples file";
            return false;
        }
    }
    // A file of no bytes never enters the loop, so the check of the first line did not run.
    if (number == 0) {
        *why = path + ": empty";
        return false;
    }
    return true;
}

// Off a terminal the step is total / 10 but at least 1, which avoids a division by zero: a total
// of 25 prints at 2, 4 and so on to 24, then 25.
void progress_line(bool terminal, const char* what, int done, int total) {
    if (terminal) {
        std::fprintf(stderr, "\r  %s %d/%d%s", what, done, total, done == total ? "\n" : "");
    } else if (total > 0 && (done == total || done % std::max(1, total / 10) == 0)) {
        std::fprintf(stderr, "  %s %d/%d\n", what, done, total);
    }
}
