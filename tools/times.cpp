// Times as qvxnode reads and writes them.
#include "tools/times.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/host.h"

namespace {

// Turns text into microseconds since 1970 and back. Reading rests on two parsers: parse_iso checks
// the characters by position and leaves the calendar work to to_seconds, while parse_relative
// subtracts a number of units from the caller's now. parse_time_option settles the words now,
// today and yesterday itself, then tries the two in that order; parse_record_time narrows
// parse_iso to one length. The out parameter is written on success alone, so a failed first parser
// leaves nothing behind for the second. The clock is not read here: now comes in as an argument.
constexpr int64_t second_us = 1000000;

bool in_utc = false; // --utc: people's listings, and times without a zone, are UTC

// The fields of the time in the zone that listings show, and that zone's offset from UTC.
void shown_fields(time_t s, tm* fields, int64_t* offset_s) {
    if (in_utc) {
        host_utc_fields(s, fields);
        *offset_s = 0;
        return;
    }
    host_local_fields(s, fields);
    tm copy = *fields;
    *offset_s = static_cast<int64_t>(host_utc_to_seconds(&copy)) - static_cast<int64_t>(s);
}

// Seconds and microseconds of a time, the microseconds never negative.
void split_time(int64_t us, time_t* s, int64_t* rest) {
    *s = static_cast<time_t>(us / second_us);
    *rest = us % second_us;
    if (*rest < 0) {
        *rest += second_us;
        --*s;
    }
}

// ".123" for 3 digits of 123456 microseconds; empty for none.
std::string fraction(int64_t rest_us, int digits) {
    if (digits <= 0) {
        return "";
    }
    char text[16];
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(rest_us));
    return std::string(text, 1 + static_cast<size_t>(digits < 6 ? digits : 6));
}

// Reads exactly n decimal digits. The length is tested first, so callers may pass a position at or
// past the end and get false. No sign is taken, so the value is at least 0, which is why
// to_seconds tests no lower bound for hour, minute and second.
bool digits(const std::string& t, size_t at, size_t n, int* out) {
    if (at + n > t.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) {
            return false;
        }
        v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
}

// Seconds since 1970 of a broken-down time, taken as UTC or as local time.
bool to_seconds(int year, int month, int day, int hour, int minute, int second, bool utc,
                int64_t* out) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    time_t s = utc || in_utc ? host_utc_to_seconds(&t) : mktime(&t);
    if (s == static_cast<time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) {
        return false;
    }
    // mktime and timegm carry an impossible day over: the 31st of April is refused.
    if (t.tm_mday != day || t.tm_mon != month - 1) {
        return false;
    }
    *out = static_cast<int64_t>(s);
    return true;
}

bool parse_iso(const std::string& t, int64_t* us) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test must stay ahead of t[4] and t[7], which a shorter text does not have.
    if (!digits(t, 0, 4, &year) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, &month) ||
        t[7] != '-' || !digits(t, 8, 2, &day)) {
        return false;
    }
    // From here on, at is the first character not yet read, and each optional part moves it on. A
    // date alone leaves it at 10 and the time at midnight.
    size_t at = 10;
    int64_t fraction_us = 0;
    if (at < t.size() && (t[at] == 'T' || t[at] == ' ')) {
        if (!digits(t, at + 1, 2, &hour) || at + 3 >= t.size() || t[at + 3] != ':' ||
            !digits(t, at + 4, 2, &minute)) {
            return false;
        }
        at += 6;
        if (at < t.size() && t[at] == ':') {
            if (!digits(t, at + 1, 2, &second)) {
                return false;
            }
            at += 3;
            if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
                // The first digit counts 100000 us and each next one a tenth of that: .5 gives
                // 500000, .123 gives 123000. After six digits scale is 0, so further digits are
                // read but add nothing; they are cut, not rounded.
                int64_t scale = 100000;
                size_t begin = ++at;
                while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) {
                    fraction_us += (t[at] - '0') * scale;
                    scale /= 10;
                    ++at;
                }
                if (at == begin) {
                    return false;
                }
            }
        }
    }
    bool utc = false;
    int64_t offset_s = 0;
    if (at < t.size() && t[at] == 'Z') {
        utc = true;
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh = 0, om = 0;
        if (!digits(t, at + 1, 2, &oh)) {
            return false;
        }
        // The colon and the minutes may be left out: +05:30, +0530 and +05 are all taken.
        size_t next = at + 3;
        if (next < t.size() && t[next] == ':') {
            ++next;
        }
        if (next < t.size() && !digits(t, next, 2, &om)) {
            return false;
        }
        next += next < t.size() ? 2 : 0;
        // The offset says how far that clock is ahead of UTC, so it is subtracted at the end:
        // 10:00+02:00 gives 7200 and means 08:00 UTC. The sign is read from t[at], so at moves on
        // after this.
        offset_s = (oh * 3600 + om * 60) * (t[at] == '-' ? -1 : 1);
        utc = true;
        at = next;
    }
    if (at != t.size()) {
        return false;
    }
    int64_t s = 0;
    if (!to_seconds(year, month, day, hour, minute, second, utc, &s)) {
        return false;
    }
    *us = (s - offset_s) * second_us + fraction_us;
    return true;
}

// A leading minus and a trailing " ago" are dropped without changing the meaning: 5m, -5m and 5m
// ago are all five minutes before now.
bool parse_relative(std::string t, int64_t now_us, int64_t* us) {
    constexpr const char ago[] = " ago";
    if (t.size() > 4 && t.compare(t.size() - 4, 4, ago) == 0) {
        t.resize(t.size() - 4);
    }
    if (!t.empty() && t[0] == '-') {
        t.erase(0, 1);
    }
    size_t at = 0;
    int64_t n = 0;
    while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) {
        if (n > 100000000) {
            return false;
        }
        n = n * 10 + (t[at++] - '0');
    }
    if (at == 0) {
        return false;
    }
    while (at < t.size() && t[at] == ' ') {
        ++at;
    }
    // What is left must equal a name in the table, case included. A bare number leaves an empty
    // unit, which matches none and is refused.
    std::string unit = t.substr(at);
    struct named {
        const char* name;
        int64_t us;
    };
    const named units[] = {
        {"s", second_us},           {"sec", second_us},          {"second", second_us},
        {"seconds", second_us},     {"m", 60 * second_us},       {"min", 60 * second_us},
        {"minute", 60 * second_us}, {"minutes", 60 * second_us}, {"h", 3600 * second_us},
        {"hour", 3600 * second_us}, {"hours", 3600 * second_us}, {"d", 86400 * second_us},
        {"day", 86400 * second_us}, {"days", 86400 * second_us},
    };
    for (const named& u : units) {
        if (unit == u.name) {
            *us = now_us - n * u.us;
            return true;
        }
    }
    return false;
}

// A time of day alone, today's in the zone of the listings: "17:30" or "17:30:15".
bool parse_clock(const std::string& t, int64_t now_us, int64_t* us) {
    int hour = 0, minute = 0, second = 0;
    if ((t.size() != 5 && t.size() != 8) || !digits(t, 0, 2, &hour) || t[2] != ':' ||
        !digits(t, 3, 2, &minute) ||
        (t.size() == 8 && (t[5] != ':' || !digits(t, 6, 2, &second)))) {
        return false;
    }
    tm day{};
    int64_t offset = 0;
    shown_fields(static_cast<time_t>(now_us / second_us), &day, &offset);
    int64_t s = 0;
    if (!to_seconds(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, hour, minute, second, false,
                    &s)) {
        return false;
    }
    *us = s * second_us;
    return true;
}

// @SECONDS since 1970, with an optional fraction: "@1798911030", "@1798911030.25".
bool parse_epoch(const std::string& t, int64_t* us) {
    if (t.size() < 2 || t[0] != '@') {
        return false;
    }
    int64_t s = 0, frac = 0, scale = 100000;
    size_t at = 1;
    for (; at < t.size() && std::isdigit(static_cast<unsigned char>(t[at])); ++at) {
        if (s > 100000000000LL) {
            return false;
        }
        s = s * 10 + (t[at] - '0');
    }
    if (at == 1) {
        return false;
    }
    if (at < t.size() && t[at] == '.') {
        size_t begin = ++at;
        for (; at < t.size() && std::isdigit(static_cast<unsigned char>(t[at])); ++at) {
            frac += (t[at] - '0') * scale;
            scale /= 10;
        }
        if (at == begin) {
            return false;
        }
    }
    if (at != t.size()) {
        return false;
    }
    *us = s * second_us + frac;
    return true;
}

// Midnight of today, or of days after it (yesterday -1, tomorrow 1), in the listings' zone.
int64_t midnight(int64_t now_us, int days) {
    tm day{};
    int64_t offset = 0;
    shown_fields(static_cast<time_t>(now_us / second_us), &day, &offset);
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_mday += days;
    day.tm_isdst = -1;
    time_t s = in_utc ? host_utc_to_seconds(&day) : mktime(&day);
    return static_cast<int64_t>(s) * second_us;
}

// The fields of a time as shown (local or UTC), its microseconds past the second and the
// zone's offset.
struct shown_parts {
    tm t{};
    int64_t rest = 0;
    int64_t offset = 0;
};

shown_parts shown_parts_of(int64_t us) {
    shown_parts p;
    time_t s = 0;
    split_time(us, &s, &p.rest);
    shown_fields(s, &p.t, &p.offset);
    return p;
}

} // namespace

void show_times_in_utc(bool utc) {
    in_utc = utc;
}

std::string shown_time(int64_t us, int fraction_digits) {
    shown_parts p = shown_parts_of(us);
    const tm& t = p.t;
    int64_t rest = p.rest;
    int64_t offset = p.offset;
    char zone[48] = "Z";
    if (!in_utc) {
        int64_t a = offset < 0 ? -offset : offset;
        std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", offset < 0 ? '-' : '+',
                      static_cast<long long>(a / 3600), static_cast<long long>(a % 3600 / 60));
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text + fraction(rest, fraction_digits) + zone;
}

std::string shown_clock(int64_t us, int fraction_digits) {
    shown_parts p = shown_parts_of(us);
    const tm& t = p.t;
    int64_t rest = p.rest;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return text + fraction(rest, fraction_digits);
}

std::string utc_text(int64_t us) {
    time_t s = static_cast<time_t>(us / second_us);
    int64_t rest = us % second_us;
    // Division rounds towards zero, so a time before 1970 leaves a negative rest. Borrowing a
    // second keeps the rest in 0 to 999999: -1 us becomes second -1 and rest 999999.
    if (rest < 0) {
        rest += second_us;
        --s;
    }
    tm utc{};
    host_utc_fields(s, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(rest));
    return text;
}

std::string utc_text(int64_t us, int fraction_digits) {
    std::string full = utc_text(us); // "...:SS.ffffffZ"
    size_t point = full.size() - 8;
    return full.substr(0, point) +
           fraction(us % second_us < 0 ? us % second_us + second_us : us % second_us,
                    fraction_digits) +
           "Z";
}

// The length fixes the precision: 10 for the date, 9 for the time with its T, 7 for the point and
// six digits, 1 for the Z.
bool parse_record_time(const std::string& text, int64_t* us) {
    return text.size() == 27 && text.back() == 'Z' && parse_iso(text, us);
}

bool parse_time_option(const std::string& text, int64_t now_us, int64_t* us) {
    if (text == "now") {
        *us = now_us;
        return true;
    }
    if (text == "today" || text == "yesterday" || text == "tomorrow") {
        *us = midnight(now_us, text == "today" ? 0 : text == "yesterday" ? -1 : 1);
        return true;
    }
    return parse_iso(text, us) || parse_clock(text, now_us, us) || parse_epoch(text, us) ||
           parse_relative(text, now_us, us);
}

std::string duration_text(int64_t us) {
    char text[48];
    if (us < 0) {
        return "-";
    }
    if (us < 1000) {
        std::snprintf(text, sizeof text, "%lld us", static_cast<long long>(us));
    } else if (us < second_us) {
        std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
    } else if (us < 60 * second_us) {
        std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / 1e6);
    } else {
        // From a minute on, the smaller unit is cut, not rounded: 7384 s is 2 h with 184 s left,
        // so "2h 03min".
        int64_t s = us / second_us;
        if (s < 3600) {
            std::snprintf(text, sizeof text, "%lldmin %02llds", static_cast<long long>(s / 60),
                          static_cast<long long>(s % 60));
        } else if (s < 86400) {
            std::snprintf(text, sizeof text, "%lldh %02lldmin", static_cast<long long>(s / 3600),
                          static_cast<long long>(s % 3600 / 60));
        } else {
            std::snprintf(text, sizeof text, "%lldd %02lldh", static_cast<long long>(s / 86400),
                          static_cast<long long>(s % 86400 / 3600));
        }
    }
    return text;
}

std::string local_short_text(int64_t us, int64_t now_us) {
    time_t s = static_cast<time_t>(us / second_us), now = static_cast<time_t>(now_us / second_us);
    tm t{}, today{};
    int64_t offset = 0;
    shown_fields(s, &t, &offset);
    shown_fields(now, &today, &offset);
    char text[32];
    if (t.tm_year == today.tm_year && t.tm_yday == today.tm_yday) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday);
    }
    return text;
}
