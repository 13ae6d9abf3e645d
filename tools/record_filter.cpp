// What journal, log and events select of the node's records (tools/record_filter.h).
#include "tools/record_filter.h"

#include <cstdio>
#include <cstring>

#include "node/clock.h"
#include "tools/times.h"

namespace {

// The journal's fields that name another process than the writer.
bool names_pid(const journal_record& r, int32_t pid) {
    for (const char* key : {"for", "to", "requester", "holder", "monitor", "keeper"}) {
        if (r.number(key, INT64_MIN) == pid) {
            return true;
        }
    }
    return false;
}

// syslog's priority of a record: an error-log entry of severity E is err, I info, any other
// warning; journal lines are info.
int priority_of(const any_record& r) {
    if (!r.is_log) {
        return 6;
    }
    return r.log.severity == 'E' ? 3 : r.log.severity == 'I' ? 6 : 4;
}

bool selects_pid(const any_record& r, int32_t pid) {
    if (r.is_log) {
        return r.log.pid == pid;
    }
    return r.journal.pid == pid || names_pid(r.journal, pid);
}

} // namespace

bool matches(const any_record& r, const record_filter& filter) {
    if (r.time < filter.since || r.time > filter.until || priority_of(r) > filter.priority) {
        return false;
    }
    if (filter.pids.empty()) {
        return true;
    }
    for (int32_t pid : filter.pids) {
        if (selects_pid(r, pid)) {
            return true;
        }
    }
    return false;
}

namespace {

// syslog's priorities by name and number, as journalctl -p takes them.
bool parse_priority(const char* text, int* out) {
    const char* names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    for (int i = 0; i < 8; ++i) {
        if (std::strcmp(text, names[i]) == 0 || (text[0] == '0' + i && text[1] == '\0')) {
            *out = i;
            return true;
        }
    }
    return false;
}

// A text value of the journal for people: in quotes, with a quote and a byte that is not
// printable escaped, and a backslash (of a Windows path) as it is.
std::string shown_text(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"') {
            out += "\\\"";
        } else if (ch < 0x20 || ch >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

} // namespace

record_filter filter_of(const command_line& line, const char* command) {
    record_filter filter;
    int64_t now = node_wall_us();
    if (line.since != nullptr && !parse_time_option(line.since, now, &filter.since)) {
        usage_error(command, "--since: not a time: %s", line.since);
    }
    if (line.until != nullptr && !parse_time_option(line.until, now, &filter.until)) {
        usage_error(command, "--until: not a time: %s", line.until);
    }
    if (filter.since > filter.until) {
        usage_error(command, "--since %s is after --until %s", line.since, line.until);
    }
    for (const char* text : line.pids) {
        int32_t pid = 0;
        if (!parse_int32(text, &pid, false) || pid <= 0) {
            usage_error(command, "--pid: not a pid: %s", text);
        }
        filter.pids.push_back(pid);
    }
    if (line.priority != nullptr && !parse_priority(line.priority, &filter.priority)) {
        usage_error(command,
                    "--priority takes emerg, alert, crit, err, warning, notice, info, "
                    "debug or 0 to 7: %s",
                    line.priority);
    }
    return filter;
}

std::string journal_line(const journal_record& r, const std::string& time) {
    std::string out = time + "  pid " + std::to_string(r.pid) + "  " + r.event;
    for (const journal_value& v : r.fields) {
        out += "  " + v.key + "=" + (v.is_text ? shown_text(v.text) : std::to_string(v.number));
    }
    return out;
}
