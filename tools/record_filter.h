// What journal, log and events select of the node's records, and how a record reads for
// people: the filter of --since, --until, --pid and --priority, and the journal's lines in words.
// Single-threaded (qvxnode).
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "node/listing.h"
#include "tools/qvxnode.h"

struct record_filter {
    int64_t since = INT64_MIN;
    int64_t until = INT64_MAX;
    std::vector<int32_t> pids; // empty: any
    int priority = 7;          // the least urgent shown: 3 err ... 7 debug
};

// One record of either file, parsed.
struct any_record {
    bool is_log = false;
    int64_t time = 0;
    journal_record journal;
    log_record log;
};

// The filter of the command line's --since, --until, --pid and --priority; a usage error of the
// command when one of them is no time, pid or priority, or --since is after --until.
record_filter filter_of(const command_line& line, const char* command);

// Whether the record passes the filter.
bool matches(const any_record& r, const record_filter& filter);

// The journal's line for people: the time as shown, the writer, the event and its fields.
std::string journal_line(const journal_record& r, const std::string& time);
