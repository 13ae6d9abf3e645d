// Times as qvxnode reads and writes them: the records' UTC text, the times that --since and
// --until take, and durations for people. Microseconds since 1970 (UTC) throughout.
#pragma once

#include <cstdint>
#include <string>

// "2026-12-18T10:00:00.123456Z", the form of the node's records.
std::string utc_text(int64_t us);
// The same with that many digits of the second's fraction (0 to 6): what is known of a time.
std::string utc_text(int64_t us, int fraction_digits);

// A record's time; false when it is not in that form.
bool parse_record_time(const std::string& text, int64_t* us);

// Whether people's listings show UTC (--utc) rather than local time; the times that --since
// and --until take without a zone are then UTC too. JSON is UTC either way.
void show_times_in_utc(bool utc);

// A time for people, in local time with its offset ("2026-12-18T11:00:00.123456+01:00") or with
// --utc in UTC ("...Z"), with that many digits of the second's fraction (0 to 6).
std::string shown_time(int64_t us, int fraction_digits);

// The time of day of shown_time: "11:00:00.123" for 3 digits.
std::string shown_clock(int64_t us, int fraction_digits);

// A time of --since or --until: ISO 8601 with Z or an offset, or without one in local time
// (a date alone is its midnight); a time of day alone (17:30, 17:30:15) is today's; @SECONDS
// since 1970; relative to now: a number and a unit (s, sec, m, min, h, d, or their words),
// optionally with " ago"; or now, today, yesterday, tomorrow. False when it is none.
bool parse_time_option(const std::string& text, int64_t now_us, int64_t* us);

// A duration for people: "850 us", "1.2 ms", "3.40 s", "2h 03min", "4d 02h".
std::string duration_text(int64_t us);

// A time of today as "HH:MM:SS", of another day as "YYYY-MM-DD", as shown_time's zone.
std::string local_short_text(int64_t us, int64_t now_us);
