// What writers in several processes must leave in the node's record files after bursts that
// rotated them, as both targets' rotation tests check it. Test's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node/listing.h"

// Each of the node's four record files (journal, errorlog and their .1) holds lines, whole ones
// only, and at most bound bytes (no bound: -1).
void expect_whole_lines_within(const std::string& node_dir, int64_t bound);

// Each writer 0..writers-1 wrote LINE records n = 0..lines to the journal and message 603 for
// every fourth n to the error log: read old file first, each runs on without a gap up to its
// last one (the oldest went with the rotations, none in between).
void expect_runs_without_gap(const std::vector<journal_record>& journal,
                             const std::vector<log_record>& log, int writers, int lines);
