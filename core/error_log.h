// Entries of the node's error log, in the one form the monitor writes them. Called from every
// thread of the monitor; uses only the caller's stack.
#pragma once

#include <cstdint>

// One entry: names 2 and 3 default to the resource name (name 1 always is); up to three text
// inserts, the first count of them written.
void log_entry(int32_t first, int32_t message, int32_t severity, int32_t reason, const char* name2,
               const char* name3, int32_t count, const char* insert1 = nullptr,
               const char* insert2 = nullptr, const char* insert3 = nullptr);

// An operating-system failure: message_failure (603) with the error code as reason and as the first
// insert (number text) and the failing call's name as the second.
void log_os_failure(int32_t first, int32_t severity, uint32_t error, const char* call);

// A 32-bit signed number as "%d" text; 12 bytes hold any value.
struct number_text {
    char text[12];
};
number_text as_number_text(int32_t value);
