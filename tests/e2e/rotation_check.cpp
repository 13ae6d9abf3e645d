// Checks of the record files after rotations (rotation_check.h).
#include "tests/e2e/rotation_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

void expect_whole_lines_within(const std::string& node_dir, int64_t bound) {
    for (const char* file : {"journal", "journal.1", "errorlog", "errorlog.1"}) {
        std::string path = node_dir + "/" + file;
        std::error_code error;
        // With an error code passed in, a missing file doesn't throw: the size becomes -1, both
        // checks below fail, and the remaining files are still examined.
        auto size = static_cast<int64_t>(std::filesystem::file_size(path, error));
        EXPECT_FALSE(error) << file << ": " << error.message();
        EXPECT_GT(size, 0) << file;
        if (bound >= 0) {
            EXPECT_LE(size, bound) << file;
        }
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            journal_record j;
            log_record l;
            EXPECT_TRUE(parse_journal_line(line, &j) || parse_log_line(line, &l))
                << "split or mixed line in " << file << ": " << line;
        }
    }
}

void expect_runs_without_gap(const std::vector<journal_record>& journal,
                             const std::vector<log_record>& log, int writers, int lines) {
    std::map<int64_t, int64_t> next; // writer: the n expected next
    for (const journal_record& r : journal) {
        if (r.event != "LINE") {
            continue;
        }
        int64_t w = r.number("writer");
        int64_t n = r.number("n");
        // A writer's first surviving record only sets its starting point, because rotation may
        // have dropped those before it.
        if (next.count(w) != 0) {
            EXPECT_EQ(n, next[w]) << "writer " << w;
        }
        // Continues from the n found, not the one expected, so n = 4, 7, 8 fails once, at 7.
        next[w] = n + 1;
    }
    std::map<int32_t, int32_t> next_logged;
    for (const log_record& r : log) {
        if (r.message != 603) {
            continue; // a writer catching up
        }
        if (next_logged.count(r.reason) != 0) {
            EXPECT_EQ(r.first, next_logged[r.reason]) << "writer " << r.reason;
        }
        next_logged[r.reason] = r.first + 4;
    }
    // A writer with no records at all would pass the loops above unnoticed; the counts catch it
    // and end this function.
    ASSERT_EQ(next.size(), static_cast<size_t>(writers));
    ASSERT_EQ(next_logged.size(), static_cast<size_t>(writers));
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(next[w], lines + 1) << "writer " << w << "'s last line";
        // Entries step by 4, so lines must be a multiple of 4: with 200, the last entry's first is
        // 200 and 204 is left here.
        EXPECT_EQ(next_logged[w], lines + 4) << "writer " << w << "'s last entry";
    }
}
