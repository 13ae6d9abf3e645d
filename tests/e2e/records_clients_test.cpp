// The node's record files written by real processes on both targets (on Windows under Wine,
// where the platform half opens, appends, locks and renames through kernel32): rotation by size
// while several processes write, with nothing lost in between and no line split or mixed.
// records_test.cpp holds the rest of the record files' cases, which go through qvxnode or fork,
// so Linux only.
#include <filesystem>
#include <fstream>
#include <map>

#include "node/listing.h"
#include "tests/e2e/node_harness.h"

namespace {

class records_clients : public node_harness {
  protected:
    std::string path_of(const std::string& file) const {
        return node_dir + "/" + file;
    }
    std::vector<std::string> raw_lines(const std::string& file) const {
        std::ifstream in(path_of(file));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    int64_t size_of(const std::string& file) const {
        std::error_code error;
        auto size = std::filesystem::file_size(path_of(file), error);
        return error ? -1 : static_cast<int64_t>(size);
    }
};

TEST_F(records_clients, rotation_while_processes_write_splits_no_line_and_loses_only_the_oldest) {
    set_environment("QVX_LOG_MAX_BYTES", "16K"); // for the writers, which read it as they start
    constexpr int writers = 4;
    constexpr int lines = 400; // a dozen rotations of the journal, a few of the log
    std::vector<int32_t> pids;
    for (int w = 0; w < writers; ++w) {
        pids.push_back(start_client({"write", std::to_string(w), std::to_string(lines)}));
    }
    // The last line of each comes after every writer's burst: they all stay in the files.
    ASSERT_TRUE(poll_until([&] {
        for (int32_t pid : pids) {
            if (output_of(pid).find("burst written") == std::string::npos) {
                return false;
            }
        }
        return true;
    }));
    for (int32_t pid : pids) {
        EXPECT_EQ(let_end(pid), 0) << output_of(pid);
    }

    // Both files of each kind hold lines, whole ones only. How far a file grows past the limit
    // is not asserted: writers do not wait for a rotation that another one has begun, and write
    // on into the full file for as long as the rotating writer is held up, which on a loaded
    // machine may be a whole burst.
    for (const char* file : {"journal", "journal.1", "errorlog", "errorlog.1"}) {
        EXPECT_GT(size_of(file), 0) << file;
        for (const std::string& line : raw_lines(file)) {
            journal_record j;
            log_record l;
            EXPECT_TRUE(parse_journal_line(line, &j) || parse_log_line(line, &l))
                << "split or mixed line in " << file << ": " << line;
        }
    }

    // Every writer's lines, read old file first, run on without a gap to its last one: the
    // oldest went with the rotations, but none in between.
    std::map<int64_t, int64_t> next; // writer: the n expected next
    for (const journal_record& r : journal()) {
        if (r.event != "LINE") {
            continue;
        }
        int64_t w = r.number("writer");
        int64_t n = r.number("n");
        if (next.count(w) != 0) {
            EXPECT_EQ(n, next[w]) << "writer " << w;
        }
        next[w] = n + 1;
    }
    std::map<int32_t, int32_t> next_logged;
    for (const log_record& r : log()) {
        if (r.message != 603) {
            continue; // a writer catching up
        }
        if (next_logged.count(r.reason) != 0) {
            EXPECT_EQ(r.first, next_logged[r.reason]) << "writer " << r.reason;
        }
        next_logged[r.reason] = r.first + 4;
    }
    // The journal was rotated more than once: the oldest lines are gone.
    int kept = 0;
    for (const journal_record& r : journal()) {
        kept += r.event == "LINE" ? 1 : 0;
    }
    EXPECT_LT(kept, writers * (lines + 1));
    ASSERT_EQ(next.size(), static_cast<size_t>(writers));
    ASSERT_EQ(next_logged.size(), static_cast<size_t>(writers));
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(next[w], lines + 1) << "writer " << w << "'s last line";
        EXPECT_EQ(next_logged[w], lines + 4) << "writer " << w << "'s last entry";
    }
}

} // namespace
