// The node's record files written by real processes on both targets (on Windows under Wine,
// where the platform half opens, appends, locks and renames through kernel32): rotation by size
// while several processes write, with nothing lost in between and no line split or mixed.
// records_test.cpp holds the rest of the record files' cases, which go through qvxnode or fork,
// so Linux only.
#include "node/listing.h"
#include "tests/e2e/node_harness.h"
#include "tests/e2e/rotation_check.h"

namespace {

class records_clients : public node_harness {};

TEST_F(records_clients, rotation_while_processes_write_splits_no_line_and_loses_only_the_oldest) {
    set_environment("QVX_LOG_MAX_BYTES", "16K"); // for the writers, which read it as they start
    constexpr int writers = 4;
    constexpr int lines = 400; // a dozen rotations of the journal, a few of the log
    std::vector<int32_t> pids;
    for (int w = 0; w < writers; ++w) {
        pids.push_back(start_client({"write", std::to_string(w), std::to_string(lines)}));
    }
    // The last line of each comes after every writer's burst: they all stay in the files.
    ASSERT_TRUE(poll_until(
        [&] {
            for (int32_t pid : pids) {
                if (output_of(pid).find("burst written") == std::string::npos) {
                    return false;
                }
            }
            return true;
        },
        limit_ms));
    for (int32_t pid : pids) {
        EXPECT_EQ(let_end(pid), 0) << output_of(pid);
    }

    // Lines that land in a file as it is renamed: one of each writer at most, since a writer
    // whose line finds the file full waits for the rotation that another one has begun.
    const int64_t slack = writers * 1024;
    expect_whole_lines_within(node_dir, 16384 + slack);
    expect_runs_without_gap(journal(), log(), writers, lines);
    // The journal was rotated more than once: the oldest lines are gone.
    int kept = 0;
    for (const journal_record& r : journal()) {
        kept += r.event == "LINE" ? 1 : 0;
    }
    EXPECT_LT(kept, writers * (lines + 1));
}

} // namespace
