// Writing the node's two record files: the error log (one line per logerror entry) and the
// journal (one line per thing the node did: cleanups, SDL deletions, recoveries, ...).
// Any thread of any process of the node may write; each record is one write(2) of one line to
// a file opened for appending, so records of different writers never mix.
//
// Line format, fields separated by a tab, texts escaped (\\ \t \n \xHH):
//   L time pid first message severity reason name1 name2 name3 [insert...]
//   J time pid event [key value...]      value: n<decimal> or s<text>
// node/listing.h reads them back.
#pragma once

#include <cstdint>
#include <initializer_list>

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

// The longest text kept of one name or insert.
constexpr int node_text_limit = 255;
