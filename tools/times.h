// Times as qvxnode reads and writes them: the records' UTC text, the times that --since and
// --until take, and durations for people. Microseconds since 1970 (UTC) throughout.
#pragma once

#include <cstdint>
#include <string>

// "2026-12-18T10:00:00.123456Z", the form of the node's records.
std::string utc_text(int64_t us);

// A record's time; false when it is not in that form.
bool parse_record_time(const std::string& text, int64_t* us);

// A time of --since or --until: ISO 8601 with Z or an offset, or without one in local time
// (a date alone is its midnight); or relative to now: a number and a unit (s, sec, m, min, h,
// d, or their words), optionally with " ago"; or now, today, yesterday. False when it is none.
bool parse_time_option(const std::string& text, int64_t now_us, int64_t* us);

// A duration for people: "850 us", "1.2 ms", "3.40 s", "2h 03min", "4d 02h".
std::string duration_text(int64_t us);

// A time of today as local "HH:MM:SS", of another day as "YYYY-MM-DD".
std::string local_short_text(int64_t us, int64_t now_us);
