// Writing the node's two record files: the error log (one line per logerror entry) and the
// journal (one line per thing the node did: cleanups, SDL deletions, recoveries, ...).
// Any thread of any process of the node may write; each record is one write(2) of one line to
// a file that the process keeps open for appending, so records of different writers never mix.
//
// Each file is rotated by size: a line that would take it past the limit first moves it to its
// old name (journal.1, errorlog.1, replacing the one there), so that a node keeps at most about
// twice the limit of each, whatever bursts of events come. Readers read the old file first.
//
// A line that cannot be written is lost, but not in silence: the process says so on its
// standard error once per cause (the monitor's goes to monitor.out), and the segment's header
// keeps the file's state, its count of lost lines and the last reason (node_file_health), which
// `qvxnode status` shows.
//
// Line format, fields separated by a tab, texts escaped (\\ \t \n \xHH):
//   L time pid first message severity reason name1 name2 name3 [insert...]
//   J time pid event [key value...]      value: n<decimal> or s<text>
// node/listing.h reads them back.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "node/layout.h"

struct journal_field {
    const char* key;
    const char* text; // null: the field is the number
    int64_t number;
    journal_field(const char* k, const char* t) : key(k), text(t), number(0) {}
    journal_field(const char* k, int32_t n) : key(k), text(nullptr), number(n) {}
    journal_field(const char* k, uint32_t n) : key(k), text(nullptr), number(n) {}
    journal_field(const char* k, int64_t n) : key(k), text(nullptr), number(n) {}
};

// One journal line, with the caller's pid.
void node_journal(const char* event, std::initializer_list<journal_field> fields);

// One error-log line, with the caller's pid. Texts are cut at 255 bytes. Returns 0, or
// node_rc_failed when the line could not be written.
int32_t node_log(int32_t first, int32_t message, char severity, int32_t reason,
                 const char* const names[3], int32_t count, const char* const inserts[]);

// The segment whose header keeps the files' health (and whose counters count the lost lines):
// node_attach gives it once it has mapped the segment. Before that, no health is kept.
void node_records_use(node_segment* seg);

// Closes the record files that this process keeps open; its next line opens them again. Windows
// removes no file that a process holds open until that process closes it: a process closes its
// own before it removes the node's files.
void node_close_records();

// The longest text kept of one name or insert.
constexpr int node_text_limit = 255;

// The longest line written, its line feed included: what does not fit is cut.
constexpr unsigned node_record_line_max = 8192;

// The size past which a file is rotated, in bytes: the node's setting (node_header.log_max_bytes,
// set by `qvxnode init --log-max-bytes` or from $QVX_LOG_MAX_BYTES at init), else, for a node
// without one or a process that has not attached it, $QVX_LOG_MAX_BYTES, else
// node_record_limit_default; at least node_record_limit_min; read once per process.
constexpr int64_t node_record_limit_default = int64_t{16} << 20;
constexpr int64_t node_record_limit_min = int64_t{16} << 10;
int64_t node_record_limit();

// A size in bytes as the setting is written: digits and an optional K, M or G (KiB, MiB, GiB).
// -1 when the text is no size.
int64_t node_parse_size(const char* text);

// A record file's health as its writers left it in the segment, read whole.
struct node_record_health {
    uint32_t state; // node_file_state
    uint32_t lost;
    char reason[node_reason_size];
};
node_record_health node_read_health(const node_file_health& health);
