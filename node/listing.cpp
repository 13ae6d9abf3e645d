// Reading and rendering the error log and the journal, for qvxnode and the tests.
#include "node/listing.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "node/directory.h"

namespace {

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
                fields.back() += '\n';
            } else if (e == 'x' && i + 2 < line.size() && hex_value(line[i + 1]) >= 0 &&
                       hex_value(line[i + 2]) >= 0) {
                fields.back() +=
                    static_cast<char>(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2]));
                i += 2;
            } else {
                fields.back() += e;
            }
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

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
    if (!to_number(text, &v) || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

std::vector<std::string> read_lines(const char* file) {
    char path[node_path_size];
    node_file(path, sizeof path, file);
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) {
        out += out.empty() ? "" : " ";
        out += json_string(t);
    }
    return out;
}

} // namespace

int64_t journal_record::number(const std::string& key, int64_t fallback) const {
    for (const journal_value& v : fields) {
        if (v.key == key && !v.is_text) {
            return v.number;
        }
    }
    return fallback;
}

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
    if (f.size() < 10 || f.size() > 13 || f[0] != "L" || f[5].size() != 1) {
        return false;
    }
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

std::vector<log_record> read_log() {
    std::vector<log_record> records;
    for (const std::string& line : read_lines(node_log_file)) {
        log_record r;
        if (parse_log_line(line, &r)) {
            records.push_back(std::move(r));
        }
    }
    return records;
}

std::vector<journal_record> read_journal() {
    std::vector<journal_record> records;
    for (const std::string& line : read_lines(node_journal_file)) {
        journal_record r;
        if (parse_journal_line(line, &r)) {
            records.push_back(std::move(r));
        }
    }
    return records;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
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
    for (int i = 0; i < 3; ++i) {
        out += (i == 0 ? "" : ",") + json_string(r.names[i]);
    }
    out += "],\"inserts\":[";
    for (size_t i = 0; i < r.inserts.size(); ++i) {
        out += (i == 0 ? "" : ",") + json_string(r.inserts[i]);
    }
    return out + "]}";
}

std::string log_text(const log_record& r) {
    std::string names = r.names[0] + " " + r.names[1] + " " + r.names[2];
    return r.time + "  pid " + std::to_string(r.pid) + "  " + r.severity + " " +
           std::to_string(r.message) + "  reason " + std::to_string(r.reason) + "  first " +
           std::to_string(r.first) + "  names " + names +
           (r.inserts.empty() ? "" : "  inserts " + quoted_list(r.inserts));
}

std::string journal_json(const journal_record& r) {
    std::string out = "{\"time\":" + json_string(r.time) + ",\"pid\":" + std::to_string(r.pid) +
                      ",\"event\":" + json_string(r.event);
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
