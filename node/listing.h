// Reading the error log and the journal back (node/records.h writes them), and rendering
// records as JSON lines or as text for people. Used by qvxnode and the tests; allocates freely.
#pragma once

#include <cstdint>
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

// The node's error log and journal, whole. Lines that do not parse are skipped.
std::vector<log_record> read_log();
std::vector<journal_record> read_journal();

bool parse_log_line(const std::string& line, log_record* out);
bool parse_journal_line(const std::string& line, journal_record* out);

// A text as a JSON string, quotes included. Bytes outside printable ASCII become \u00XX, so
// that whatever a client wrote into a name, the line stays valid JSON.
std::string json_string(const std::string& text);

std::string log_json(const log_record& r);
std::string log_text(const log_record& r);
std::string journal_json(const journal_record& r);
std::string journal_text(const journal_record& r);
