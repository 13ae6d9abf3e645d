// The benchmarks' shared figures on both targets: journal times read without the C library's
// time zone, the offset between two clocks, and the samples file that carries the Windows run's
// figures to bench_monitor.
#include "bench/figures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// A steady clock whose pairs of reads lie by turns 1000, 10 and 400 ns apart, and a wall clock
// 5,000,000 ns ahead of it, read just after the first of each pair: the tightest pair gives the
// offset within half its gap (5 ns); any other would be 200 or 500 ns off.
TEST(clock_offset, takes_the_tightest_pair_of_reads) {
    int64_t steady = 0;
    int reads = 0;
    const int64_t gap[] = {1000, 10, 400};
    auto steady_ns = [&] {
        steady += gap[reads++ / 2 % 3];
        return steady;
    };
    auto wall_ns = [&] { return steady + 5000000; };
    EXPECT_EQ(clock_offset_ns(steady_ns, wall_ns), 5000000 - 5);
}

TEST(journal_time, reads_utc_stamps_and_refuses_others) {
    struct {
        const char* text;
        int64_t ns;
    } cases[] = {
        {"1970-01-01T00:00:00.000000Z", 0},
        {"2000-02-29T12:34:56.789012Z", 951827696789012000},  // a leap day of a 400-year
        {"2100-03-01T00:00:00.000001Z", 4107542400000001000}, // after a 100-year non-leap
        {"2026-12-18T17:54:14.890066Z", 1797616454890066000},
        {"2026-13-01T00:00:00.000000Z", -1}, // no month 13
        {"2026-12-18T17:54:14.890066", -1},  // no zone: not UTC
        {"2026-12-18 17:54:14", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(journal_time_ns(c.text), c.ns) << c.text;
    }
}

// A name of this process's own: the builds of both targets may run their tests at once.
std::string temporary_path(const char* name) {
    static const std::string own = std::to_string(std::random_device()());
    return (std::filesystem::temp_directory_path() / (own + "-" + name)).string();
}

TEST(sample_file_test, carries_rows_settings_and_notes_whole) {
    sample_file f;
    sample_row death;
    death.id = "windows.death.63";
    death.label = "death\twith a tab"; // written as a space: a tab parts the fields
    death.limit_label = "limit: WaitForSingleObject";
    death.goal_median_ratio = 1.25;
    death.goal_p99_ratio = 2;
    death.monitor = {1500, -20, 9000000000};
    death.limit = {400, 0, 7};
    sample_row component;
    component.id = "windows.component.mutex";
    component.label = "no limit";
    component.monitor = {30};
    f.rows = {death, component};
    f.settings = {{"wine", "8.0"}};
    f.notes = {"a note"};
    std::string path = temporary_path("qvx-figures-test.samples");
    ASSERT_TRUE(write_sample_file(path, f));
    ASSERT_TRUE(write_sample_file(path, f)) << "a second write replaces the first";

    sample_file back;
    std::string why;
    ASSERT_TRUE(read_sample_file(path, &back, &why)) << why;
    std::remove(path.c_str());
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.rows[0].id, "windows.death.63");
    EXPECT_EQ(back.rows[0].label, "death with a tab");
    EXPECT_EQ(back.rows[0].limit_label, "limit: WaitForSingleObject");
    EXPECT_EQ(back.rows[0].goal_median_ratio, 1.25);
    EXPECT_EQ(back.rows[0].goal_p99_ratio, 2);
    EXPECT_EQ(back.rows[0].monitor, death.monitor);
    EXPECT_EQ(back.rows[0].limit, death.limit);
    EXPECT_EQ(back.rows[1].monitor, component.monitor);
    EXPECT_TRUE(back.rows[1].limit.empty());
    EXPECT_TRUE(back.rows[1].limit_label.empty());
    EXPECT_EQ(back.settings, f.settings);
    EXPECT_EQ(back.notes, f.notes);
}

TEST(sample_file_test, refuses_what_it_did_not_write) {
    const char* texts[] = {
        "",                                                        // empty
        "qvx-bench-samples 2\n",                                   // another format
        "qvx-bench-samples 1\nmonitor\t5\n",                       // samples of no row
        "qvx-bench-samples 1\nrow\ta\tb\t\t0\t0\nmonitor\t5\tx\n", // not a number
        "qvx-bench-samples 1\nrow\ta\tb\t\t0\t0\nlimit\t\n",       // an empty number
        "qvx-bench-samples 1\nrow\ta\tb\n",                        // a row without its fields
        "qvx-bench-samples 1\nfigure\ta\n",                        // an unknown record
    };
    std::string path = temporary_path("qvx-figures-test-damaged.samples");
    for (const char* text : texts) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
        }
        sample_file f;
        std::string why;
        EXPECT_FALSE(read_sample_file(path, &f, &why)) << text;
        EXPECT_NE(why.find(path), std::string::npos) << why;
    }
    std::remove(path.c_str());
    sample_file f;
    std::string why;
    EXPECT_FALSE(read_sample_file(path, &f, &why)) << "a missing file";
}

} // namespace
