// Reading the error log and the journal back (node/records.h writes them), and rendering
// records as JSON lines or as text for people. Used by qvxnode and the tests; allocates freely,
// but a reading's memory does not grow with the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct log_record {
    std::string time;
    int32_t pid = 0;
    int32_t first = 0;
    int32_t message = 0;
    char severity = '?';
    int32_t reason = 0;
    std::string names[3];
    std::vector<std::string> inserts;
};

struct journal_value {
    std::string key;
    bool is_text = false;
    std::string text;
    int64_t number = 0;
};

struct journal_record {
    std::string time;
    int32_t pid = 0;
    std::string event;
    std::vector<journal_value> fields;

    // The field's number, or fallback when the record has no such number field.
    int64_t number(const std::string& key, int64_t fallback = -1) const;
    // The field's text, or null when the record has no such text field.
    const std::string* text(const std::string& key) const;
};

// Reading a record file as a stream: the old file (errorlog.1, journal.1) when there, then the
// current one, each up to where it ended when the reading began, through a fixed buffer, so that
// memory stays the same whatever their size. each() gets every record that parses, oldest first;
// with last other than all_records, only the last that many (found by reading backwards from the
// end). Lines that do not parse are skipped, and so are lines longer than record_line_limit
// bytes: no writer makes them (node/records.h cuts at node_record_line_max). False, with why
// "cannot read PATH: reason", when a file is there but cannot be read, or the current one is
// missing; each() may have had records before a read failed.
constexpr size_t all_records = static_cast<size_t>(-1);
constexpr unsigned record_line_limit = 16384;
bool each_log_record(size_t last, const std::function<void(const log_record&)>& each,
                     std::string* why);
bool each_journal_record(size_t last, const std::function<void(const journal_record&)>& each,
                         std::string* why);

// The node's error log and journal, whole, for tests. A file that cannot be read gives what was
// read of it.
std::vector<log_record> read_log();
std::vector<journal_record> read_journal();

bool parse_log_line(const std::string& line, log_record* out);
bool parse_journal_line(const std::string& line, journal_record* out);

// A text as a JSON string, quotes included. Bytes outside printable ASCII become \u00XX, so
// that whatever a client wrote into a name, the line stays valid JSON.
std::string json_string(const std::string& text);

std::string log_json(const log_record& r);
std::string journal_json(const journal_record& r);
std::string journal_text(const journal_record& r);
