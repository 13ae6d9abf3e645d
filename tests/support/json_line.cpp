// One JSON object per line, as qvxnode's --json listings print them: a small reader for the
// flat objects (texts, numbers, true, false, null, lists of texts or numbers) that the tests,
// the soak and the benchmarks read back.
#include "tests/support/json_line.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reads one flat JSON object from a line by recursive descent. parse_json_line drives a
// json_reader, whose position i only moves forward: each method consumes the text it recognises
// and leaves i behind it, and false ends the whole parse, since nothing steps back. Blanks are
// skipped before a token, and text after the closing brace makes the line invalid.
struct json_reader {
    const std::string& t;
    size_t i = 0;

    void space() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r')) {
            ++i;
        }
    }
    bool take(char c) {
        space();
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool string(std::string* out) {
        if (!take('"')) {
            return false;
        }
        out->clear();
        while (i < t.size() && t[i] != '"') {
            char c = t[i++];
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i >= t.size()) {
                return false;
            }
            char e = t[i++];
            if (e == 'u' && i + 4 <= t.size()) {
                *out += static_cast<char>(std::strtol(t.substr(i, 4).c_str(), nullptr, 16));
                i += 4;
            } else {
                *out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
        }
        // The loop ends at a quote or at the end of the text, so this fails just for an
        // unterminated string.
        return take('"');
    }
    bool value(json_value* v) {
        space();
        if (i >= t.size()) {
            return false;
        }
        if (t[i] == '"') {
            v->kind = json_value::text;
            return string(&v->s);
        }
        if (t[i] == '[') {
            ++i;
            v->kind = json_value::list;
            // The empty list is settled here because the loop below demands an item after the
            // bracket and after each comma.
            if (take(']')) {
                return true;
            }
            do {
                json_value item;
                if (!value(&item)) {
                    return false;
                }
                // Items keep only their text, so [1,"a"] becomes "1" and "a".
                v->items.push_back(item.kind == json_value::number ? std::to_string(item.n)
                                                                   : item.s);
            } while (take(','));
            return take(']');
        }
        for (const char* word : {"true", "false", "null"}) {
            // compare stops at the end of the text, so a line cut off within a word simply doesn't
            // match.
            if (t.compare(i, std::strlen(word), word) == 0) {
                i += std::strlen(word);
                v->kind = word[0] == 'n' ? json_value::null : json_value::truth;
                v->b = word[0] == 't';
                return true;
            }
        }
        size_t start = i;
        if (t[i] == '-') {
            ++i;
        }
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            ++i;
        }
        if (i == start) {
            return false;
        }
        v->kind = json_value::number;
        v->n = std::strtoll(t.substr(start, i - start).c_str(), nullptr, 10);
        return true;
    }
};

} // namespace

bool parse_json_line(const std::string& line, json_object* out) {
    json_reader r{line};
    out->clear();
    if (!r.take('{')) {
        return false;
    }
    if (r.take('}')) {
        return true;
    }
    do {
        std::string key;
        json_value v;
        // The order matters: each step starts where the one before it stopped. On failure, out
        // keeps the pairs already read.
        if (!r.string(&key) || !r.take(':') || !r.value(&v)) {
            return false;
        }
        (*out)[key] = v;
    } while (r.take(','));
    if (!r.take('}')) {
        return false;
    }
    r.space();
    return r.i == line.size(); // nothing after the object
}
