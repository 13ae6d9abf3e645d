// One JSON object per line, as qvxnode's --json listings print them. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct json_value {
    enum kind_t { null, number, text, truth, list } kind = null;
    int64_t n = 0;
    std::string s;
    bool b = false;
    std::vector<std::string> items; // a list's items, numbers as their text
};
using json_object = std::map<std::string, json_value>;

// Parses one flat object; false when the line is none.
bool parse_json_line(const std::string& line, json_object* out);
