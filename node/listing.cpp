// Reading and rendering the error log and the journal, for qvxnode and the tests: each reading
// streams the files through one fixed buffer.
#include "node/listing.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node/directory.h"
#include "node/files.h"
#include "node/records.h"

namespace {

// Value 0 to 15 of a hex digit in either case, so 'b' gives 11. The -1 for any other character
// lets split_fields test for a digit and convert it with the same function.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Splits a record line at its tabs and undoes the escapes of each field.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char e = line[++i];
            if (e == 't') {
                fields.back() += '\t';
            } else if (e == 'n') {
                // Here i stands on the 'x', so both digits must lie at i + 1 and i + 2 within the
                // line. For \x0A they give 0 * 16 + 10 = 10. An 'x' without two hex digits after
                // it goes to the branch below and stays an 'x'.
                fields.back() += '\n';
            } else if (e == 'x' && i + 2 < line.size() && hex_value(line[i + 1]) >= 0 &&
                       hex_value(line[i + 2]) >= 0) {
                fields.back() +=
                    static_cast<char>(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2]));
                // Steps over the two digits; the loop's own ++i then leaves the second one behind.
                i += 2;
            } else {
                // Any other escaped character stands for itself, which is how a doubled backslash
                // becomes a single one.
                fields.back() += e;
            }
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Decimal only, and the number must reach the end of the text: "12a" and "-" fail, because strtoll
// stops before the terminator. Empty text is refused first, since strtoll would stop at its
// terminator and pass for a success with 0. *out is written on success alone.
bool to_number(const std::string& text, int64_t* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool to_int32(const std::string& text, int32_t* out) {
    int64_t v = 0;
    // The range is tested on the 64-bit value, before the cast: 3000000000 is refused here instead
    // of wrapping to a negative number.
    if (!to_number(text, &v) || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// What one reading knows of a file: its path, the open file, and where it ended when the
// reading began.
struct source {
    char path[node_path_size];
    os_file file = os_no_file;
    // Set by open_pair from the open file. Both read_forward and find_tail stop at it, so lines
    // appended during the reading are left out and the two passes agree on where the file ends.
    int64_t end = 0;
};

constexpr unsigned read_block = 65536; // the reader's buffer; lines up to record_line_limit fit
// read_forward carries up to record_line_limit bytes over to the next read, so more than half of
// the buffer is left for new data and each read makes progress. find_tail relies on it too: a line
// that fills a whole block is certain to be over the limit.
static_assert(read_block > 2 * record_line_limit && record_line_limit >= node_record_line_max);

using line_test = std::function<bool(const char*, size_t)>;
using line_sink = std::function<void(const char*, size_t)>;

// Gathers exactly size bytes from offset at, going on after short reads. The callers ask for
// ranges below s.end alone, so a read of 0 bytes means that the file is now shorter than when it
// was opened, and that is reported as a failure.
bool read_fully(const source& s, int64_t at, char* buffer, unsigned size, std::string* why) {
    char reason[node_path_size + 100];
    unsigned done = 0;
    while (done < size) {
        int32_t n = os_read_at(s.file, s.path, at + done, buffer + done, size - done, reason,
                               sizeof reason);
        if (n < 0) {
            *why = reason;
            return false;
        }
        if (n == 0) {
            *why = std::string("cannot read ") + s.path + ": it shrank while being read";
            return false;
        }
        done += static_cast<unsigned>(n);
    }
    return true;
}

// Hands every line of [from, end) that is no longer than record_line_limit to each(), line feed
// excluded; a last line without its line feed too.
bool read_forward(const source& s, int64_t from, char* buffer, const line_sink& each,
                  std::string* why) {
    int64_t at = from;
    unsigned have = 0;     // the start of a line, gathered at buffer[0, have)
    bool skipping = false; // within a line too long to take
    while (at < s.end) {
        int64_t left = s.end - at;
        unsigned size = read_block - have;
        if (left < size) {
            size = static_cast<unsigned>(left);
        }
        if (!read_fully(s, at, buffer + have, size, why)) {
            return false;
        }
        at += size;
        unsigned total = have + size;
        unsigned start = 0;
        // Starts at have, not at 0: the carried bytes were searched in the previous round and hold
        // no line feed.
        for (unsigned i = have; i < total; ++i) {
            if (buffer[i] == '\n') {
                // While skipping, the bytes up to this line feed are the tail of a line too long
                // to take. They are dropped even when they are short by themselves, and the next
                // line is taken normally again.
                if (!skipping && i - start <= record_line_limit) {
                    each(buffer + start, i - start);
                }
                skipping = false;
                start = i + 1;
            }
        }
        have = total - start;
        // The unfinished line moves to the front so that the next read continues it in place.
        // Source and destination can overlap, hence memmove. This comes after the calls of each(),
        // whose pointers into the buffer are good for the call alone.
        std::memmove(buffer, buffer + start, have);
        // The unfinished line is already over the limit, so its bytes are given up and the buffer
        // is free again. Without this, a very long line would fill the buffer and leave no room to
        // read into.
        if (have > record_line_limit) {
            skipping = true;
            have = 0;
        }
    }
    // What remains is a last line without its line feed. If skipping is set, it is the end of a
    // line too long to take.
    if (have > 0 && !skipping) {
        each(buffer, have);
    }
    return true;
}

// The last line feed in buffer[0, end), or -1.
long last_line_feed(const char* buffer, size_t end) {
    while (end > 0) {
        if (buffer[--end] == '\n') {
            return static_cast<long>(end);
        }
    }
    return -1;
}

// Reads backwards from the end, by blocks, for the start of the last `want` lines that counts()
// takes (lines that read_forward would hand on and that parse). *start: where they begin; *found:
// how many there are, at most want.
bool find_tail(const source& s, size_t want, char* buffer, const line_test& counts, int64_t* start,
               size_t* found, std::string* why) {
    *found = 0;
    *start = s.end;
    int64_t at = s.end;    // a line start (or the end): the lines from here on are counted
    bool skipping = false; // at lies inside a line too long to take: look for its start
    // With want 0 or an empty file the loop does not run, and *start stays at the end: nothing is
    // to be read forward.
    while (at > 0 && *found < want) {
        int64_t low = at > read_block ? at - read_block : 0;
        auto size = static_cast<unsigned>(at - low);
        if (!read_fully(s, low, buffer, size, why)) {
            return false;
        }
        // Looking for the start of a line too long to take. Its start is just after the nearest
        // line feed before at; without one in this block, the search goes on in the block before.
        // No line is counted in this round: the next one reads the block that ends at the new at.
        if (skipping) {
            long feed = last_line_feed(buffer, size);
            at = feed >= 0 ? low + feed + 1 : low;
            skipping = feed < 0;
            continue;
        }
        unsigned k = size; // buffer[k] is at: a line ends just before it
        while (k > 0 && *found < want) {
            // The line feed that ends this line is set aside first, or the search below would find
            // it instead of the one before the line. Only the file's last line can be without one.
            // For "ab\ncd\n", k = 6 gives content_end 5, feed 2 and line_start 3: the line "cd".
            unsigned content_end = buffer[k - 1] == '\n' ? k - 1 : k;
            long feed = last_line_feed(buffer, content_end);
            // With low 0 there is no earlier block: feed -1 then makes line_start 0, the file's
            // first line.
            if (feed < 0 && low > 0) {
                // The line begins before this block: read the block that ends at it, unless it
                // fills the whole block, which makes it too long.
                skipping = k == size;
                at = skipping ? low : low + k;
                break;
            }
            unsigned line_start = static_cast<unsigned>(feed + 1);
            unsigned length = content_end - line_start;
            // Lines that do not count are passed over without moving *start. Those lying between
            // counted lines are still within the range that read_forward hands on, so each() has
            // to filter them again.
            if (length <= record_line_limit && counts(buffer + line_start, length)) {
                ++*found;
                *start = low + line_start;
            }
            k = line_start;
            // Keeps at on a line start, so that the next block ends exactly where the counted
            // lines begin and no line is counted twice.
            at = low + k;
        }
    }
    return true;
}

// Opens the current file and the old one (when there) as one moment's pair: a rotation between
// the two opens would pair the wrong files, so the pair is taken again, a few times at most.
bool open_pair(source* current, source* old, std::string* why) {
    char reason[node_path_size + 100];
    for (int attempt = 0; attempt < 10; ++attempt) {
        bool missing = false;
        current->file = os_open_read(current->path, &missing, reason, sizeof reason);
        if (current->file == os_no_file) {
            *why = reason;
            return false;
        }
        old->file = os_open_read(old->path, &missing, reason, sizeof reason);
        // A missing old file is no failure: there may have been no rotation yet. Its source then
        // keeps os_no_file, which each_line tests before it reads.
        if (old->file == os_no_file && !missing) {
            os_close_file(current->file);
            *why = reason;
            return false;
        }
        os_file_id current_id = {}, old_id = {};
        int64_t named_size = 0;
        // Sizes and identities are taken from the open files, not from the paths, so a later
        // rename does not change what is read.
        if (!os_file_identity(current->file, &current_id, &current->end) ||
            (old->file != os_no_file && !os_file_identity(old->file, &old_id, &old->end))) {
            *why = std::string("cannot read ") + current->path + ": its size cannot be told";
            os_close_file(current->file);
            os_close_file(old->file);
            return false;
        }
        // If a rotation renames the current file to the old path between the two opens, both opens
        // reach one file, and its lines would be handed out twice.
        bool same = old->file != os_no_file && old_id.volume == current_id.volume &&
                    old_id.index == current_id.index;
        // The pair is good if the current path still names the file opened first and the old file
        // is a different one. Otherwise both are closed and opened anew. After ten attempts the
        // reading fails rather than going on for ever.
        if (os_path_names(current->path, current_id, &named_size) && !same) {
            return true;
        }
        os_close_file(current->file);
        os_close_file(old->file);
    }
    *why = std::string("cannot read ") + current->path + ": it is rotated all the time";
    return false;
}

// The old file's lines then the current file's, all of them or the last `last` that counts()
// takes, each handed to each().
bool each_line(const char* file, const char* old_file, size_t last, const line_test& counts,
               const line_sink& each, std::string* why) {
    source current, old;
    node_file(current.path, sizeof current.path, file);
    node_file(old.path, sizeof old.path, old_file);
    why->clear();
    if (!open_pair(&current, &old, why)) {
        return false;
    }
    std::vector<char> buffer(read_block);
    int64_t old_from = 0, current_from = 0;
    bool ok = true;
    // With all_records both files are read from offset 0. Otherwise the newest lines are looked
    // for first, in the current file, and the old one supplies what is lacking: for the last 10
    // with 7 in the current file, find_tail looks for 3 in the old one.
    if (last != all_records) {
        size_t found = 0;
        ok = find_tail(current, last, buffer.data(), counts, &current_from, &found, why);
        // Default for when the current file holds enough: reading the old file from its end hands
        // on nothing.
        old_from = old.end;
        if (ok && found < last && old.file != os_no_file) {
            size_t older = 0;
            ok = find_tail(old, last - found, buffer.data(), counts, &old_from, &older, why);
        }
    }
    // The old file's lines are the earlier ones, so they go first to keep the order in which the
    // lines were written. One buffer serves the four passes in turn, as none needs its contents
    // after it returns.
    if (ok && old.file != os_no_file) {
        ok = read_forward(old, old_from, buffer.data(), each, why);
    }
    if (ok) {
        ok = read_forward(current, current_from, buffer.data(), each, why);
    }
    os_close_file(current.file);
    os_close_file(old.file);
    return ok;
}

} // namespace

// The first field with this key that holds a number wins. A text field of the same key is passed
// over, so the fallback covers both a missing key and one of the wrong kind.
int64_t journal_record::number(const std::string& key, int64_t fallback) const {
    for (const journal_value& v : fields) {
        if (v.key == key && !v.is_text) {
            return v.number;
        }
    }
    return fallback;
}

// The pointer is into this record: it is good as long as the record lives and its fields are not
// changed. Null when no text field has the key.
const std::string* journal_record::text(const std::string& key) const {
    for (const journal_value& v : fields) {
        if (v.key == key && v.is_text) {
            return &v.text;
        }
    }
    return nullptr;
}

bool parse_log_line(const std::string& line, log_record* out) {
    std::vector<std::string> f = split_fields(line);
    // Ten fixed fields: the mark L, time, pid, first, message, severity, reason and three names.
    // Up to three inserts follow. The severity must be a single character, since f[5][0] is taken
    // as the whole of it.
    if (f.size() < 10 || f.size() > 13 || f[0] != "L" || f[5].size() != 1) {
        return false;
    }
    // Filled in a local record and moved out at the end, so a line that fails halfway leaves *out
    // as it was.
    log_record r;
    r.time = f[1];
    if (!to_int32(f[2], &r.pid) || !to_int32(f[3], &r.first) || !to_int32(f[4], &r.message) ||
        !to_int32(f[6], &r.reason)) {
        return false;
    }
    r.severity = f[5][0];
    for (int i = 0; i < 3; ++i) {
        r.names[i] = f[7 + i];
    }
    r.inserts.assign(f.begin() + 10, f.end());
    *out = std::move(r);
    return true;
}

bool parse_journal_line(const std::string& line, journal_record* out) {
    std::vector<std::string> f = split_fields(line);
    // Four fixed fields (the mark J, time, pid, event), then pairs of key and value, so what is
    // left after the four must be even: a line of 6 fields has one pair, one of 7 is refused. The
    // size test comes first, as size() - 4 is unsigned.
    if (f.size() < 4 || f[0] != "J" || (f.size() - 4) % 2 != 0) {
        return false;
    }
    journal_record r;
    r.time = f[1];
    r.event = f[3];
    if (!to_int32(f[2], &r.pid)) {
        return false;
    }
    for (size_t i = 4; i < f.size(); i += 2) {
        journal_value v;
        v.key = f[i];
        const std::string& value = f[i + 1];
        // The value's first character tells its kind: "s12" is the text 12, "n12" the number 12,
        // and "s" alone an empty text. An empty value, another letter or a bad number makes the
        // whole line fail.
        if (!value.empty() && value[0] == 's') {
            v.is_text = true;
            v.text = value.substr(1);
        } else if (value.empty() || value[0] != 'n' || !to_number(value.substr(1), &v.number)) {
            return false;
        }
        r.fields.push_back(std::move(v));
    }
    *out = std::move(r);
    return true;
}

bool each_log_record(size_t last, const std::function<void(const log_record&)>& each,
                     std::string* why) {
    // One record serves both callbacks and is overwritten by the next line parsed, so each() must
    // copy what it wants to keep. Lines that do not parse are left out silently and do not count
    // towards last.
    log_record r;
    return each_line(
        node_log_file, node_old_log_file, last,
        [&r](const char* text, size_t length) {
            return parse_log_line(std::string(text, length), &r);
        },
        [&](const char* text, size_t length) {
            if (parse_log_line(std::string(text, length), &r)) {
                each(r);
            }
        },
        why);
}

bool each_journal_record(size_t last, const std::function<void(const journal_record&)>& each,
                         std::string* why) {
    journal_record r;
    return each_line(
        node_journal_file, node_old_journal_file, last,
        [&r](const char* text, size_t length) {
            return parse_journal_line(std::string(text, length), &r);
        },
        [&](const char* text, size_t length) {
            if (parse_journal_line(std::string(text, length), &r)) {
                each(r);
            }
        },
        why);
}

// The reason of a failure is dropped: the caller gets the records handed out before it, or none if
// the files could not be opened. Use each_log_record where a failure must be told from an empty
// log.
std::vector<log_record> read_log() {
    std::vector<log_record> records;
    std::string why;
    each_log_record(
        all_records, [&](const log_record& r) { records.push_back(r); }, &why);
    return records;
}

std::vector<journal_record> read_journal() {
    std::vector<journal_record> records;
    std::string why;
    each_journal_record(
        all_records, [&](const journal_record& r) { records.push_back(r); }, &why);
    return records;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        // Without the cast, a byte from 0x80 up could be negative as a char and would print with
        // its sign extended, more digits than the escape has.
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04X", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string log_json(const log_record& r) {
    std::string out = "{\"time\":" + json_string(r.time) + ",\"pid\":" + std::to_string(r.pid) +
                      ",\"first\":" + std::to_string(r.first) +
                      ",\"msg\":" + std::to_string(r.message) +
                      ",\"severity\":" + json_string(std::string(1, r.severity)) +
                      ",\"reason\":" + std::to_string(r.reason) + ",\"names\":[";
    // The comma goes before each element but the first, so an empty insert list gives [].
    for (int i = 0; i < 3; ++i) {
        out += (i == 0 ? "" : ",") + json_string(r.names[i]);
    }
    out += "],\"inserts\":[";
    for (size_t i = 0; i < r.inserts.size(); ++i) {
        out += (i == 0 ? "" : ",") + json_string(r.inserts[i]);
    }
    return out + "]}";
}

std::string journal_json(const journal_record& r) {
    std::string out = "{\"time\":" + json_string(r.time) + ",\"pid\":" + std::to_string(r.pid) +
                      ",\"event\":" + json_string(r.event);
    // The fields become members of the same object as time, pid and event, in the order of the
    // line; duplicate keys are not merged.
    for (const journal_value& v : r.fields) {
        out += "," + json_string(v.key) + ":" +
               (v.is_text ? json_string(v.text) : std::to_string(v.number));
    }
    return out + "}";
}

std::string journal_text(const journal_record& r) {
    std::string out = r.time + "  pid " + std::to_string(r.pid) + "  " + r.event;
    for (const journal_value& v : r.fields) {
        out += "  " + v.key + "=" + (v.is_text ? json_string(v.text) : std::to_string(v.number));
    }
    return out;
}
