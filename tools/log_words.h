// The error log in words: a line of text for each message number that the monitor writes, and
// the listing line of an entry. Single-threaded (qvxnode).
#pragma once

#include <string>

#include "node/listing.h"

// "603 an operating-system call failed: OpenProcess, 87": the message number and its text,
// with the inserts and the reason where the text has a place for them.
std::string log_words(const log_record& r);

// The entry's names, the same name shown once: "QVXHLM01.QVXNODE", or the distinct ones
// separated by ", ".
std::string log_names(const log_record& r);

// The listing line: the time as shown, pid, names, severity and the words.
std::string log_line(const log_record& r, const std::string& time);

// The entry as JSON: the numbers and texts as they were written, and "text": the words.
std::string log_line_json(const log_record& r);

// The monitor's table in words, from its sizes: "32 ACBs of 63 processes".
std::string acb_table_words();
