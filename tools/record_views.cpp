// qvxnode journal, log and events: the node's record files, each read as NAME.1 (the file before
// its last rotation, when there is one) and then NAME, line by line in constant memory;
// filtered by time and pid, cut to the last N lines, merged by time (events) and followed (-f).
// Single-threaded.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "node/clock.h"
#include "node/directory.h"
#include "node/listing.h"
#include "tools/host.h"
#include "tools/line_reader.h"
#include "tools/log_words.h"
#include "tools/qvxnode.h"
#include "tools/times.h"

namespace {

struct record_filter {
    int64_t since = INT64_MIN;
    int64_t until = INT64_MAX;
    int32_t pid = 0; // 0: any
};

// One record of either file, parsed.
struct any_record {
    bool is_log = false;
    int64_t time = 0;
    journal_record journal;
    log_record log;
};

// One record file: NAME.1 then NAME. The readers are large (their buffers): there are only
// the two files, so they are static.
struct record_file {
    record_file(const char* file, bool log) : name(file), is_log(log) {}
    const char* name;
    bool is_log;
    line_reader older;
    line_reader current;
    bool has_older = false;
    bool in_older = false;
    bool has_head = false; // head holds the next record to print
    any_record head;
};

record_file journal_file(node_journal_file, false);
record_file log_file(node_log_file, true);

volatile sig_atomic_t interrupted = 0;

// The journal's fields that name another process than the writer.
bool names_pid(const journal_record& r, int32_t pid) {
    for (const char* key : {"for", "to", "requester", "holder", "monitor", "keeper"}) {
        if (r.number(key, INT64_MIN) == pid) {
            return true;
        }
    }
    return false;
}

bool parse(const record_file& f, const std::string& line, any_record* out) {
    out->is_log = f.is_log;
    const std::string* time = nullptr;
    if (f.is_log) {
        if (!parse_log_line(line, &out->log)) {
            return false;
        }
        time = &out->log.time;
    } else {
        if (!parse_journal_line(line, &out->journal)) {
            return false;
        }
        time = &out->journal.time;
    }
    return parse_record_time(*time, &out->time);
}

bool matches(const any_record& r, const record_filter& filter) {
    if (r.time < filter.since || r.time > filter.until) {
        return false;
    }
    if (filter.pid == 0) {
        return true;
    }
    if (r.is_log) {
        return r.log.pid == filter.pid;
    }
    return r.journal.pid == filter.pid || names_pid(r.journal, filter.pid);
}

std::string path_of(const char* name, bool older) {
    char path[node_path_size];
    node_file(path, sizeof path, name);
    return std::string(path) + (older ? ".1" : "");
}

void open_file(const char* command, record_file& f) {
    bool missing = false;
    char why[node_path_size + 200];
    f.has_older = reader_open(f.older, path_of(f.name, true), &missing, why, sizeof why);
    if (!f.has_older && !missing) {
        fail(command, "%s", why);
    }
    if (!reader_open(f.current, path_of(f.name, false), &missing, why, sizeof why)) {
        fail(command, "%s", why);
    }
    f.in_older = f.has_older;
}

// The next line of the file, from NAME.1 and then from NAME.
bool next_line(record_file& f, std::string& line) {
    if (f.in_older) {
        if (reader_next(f.older, line)) {
            return true;
        }
        f.in_older = false;
    }
    return reader_next(f.current, line);
}

// Loads the file's next matching record into its head, unless it holds one; false when there
// is none (yet).
bool load_head(record_file& f, const record_filter& filter) {
    std::string line;
    while (!f.has_head && next_line(f, line)) {
        f.has_head = parse(f, line, &f.head) && matches(f.head, filter);
    }
    return f.has_head;
}

void print(const any_record& r, bool json, bool with_source) {
    std::string text;
    if (r.is_log) {
        text = json ? log_line_json(r.log) : log_line(r.log);
    } else {
        text = json ? journal_json(r.journal) : journal_text(r.journal);
    }
    if (with_source) {
        const char* source = r.is_log ? "log" : "journal";
        if (json) {
            text = std::string("{\"source\":\"") + source + "\"," + text.substr(1);
        } else {
            // After the time: "TIME  journal  pid ..." and "TIME  log      pid ...".
            size_t at = text.find("  ");
            text = text.substr(0, at) + (r.is_log ? "  log    " : "  journal") + text.substr(at);
        }
    }
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

// Prints the records the files hold now, merged by time, skipping the first `skip` of them.
// Returns how many matched (printed or skipped).
int64_t drain(record_file* files[], int count, const record_filter& filter, bool json,
              int64_t skip) {
    int64_t seen = 0;
    for (;;) {
        record_file* first = nullptr;
        for (int i = 0; i < count; ++i) {
            if (load_head(*files[i], filter) &&
                (first == nullptr || files[i]->head.time < first->head.time)) {
                first = files[i];
            }
        }
        if (first == nullptr) {
            return seen;
        }
        if (seen >= skip) {
            print(first->head, json, count > 1);
        }
        first->has_head = false;
        ++seen;
    }
}

// Counts the matching records up to the files' present ends, and sets those ends as the
// limits of the reading that follows.
int64_t count_and_rewind(record_file* files[], int count, const record_filter& filter) {
    int64_t total = 0;
    std::string line;
    any_record r;
    for (int i = 0; i < count; ++i) {
        record_file& f = *files[i];
        while (next_line(f, line)) {
            total += parse(f, line, &r) && matches(r, filter) ? 1 : 0;
        }
        if (f.has_older) {
            reader_rewind(f.older, reader_position(f.older));
        }
        reader_rewind(f.current, reader_position(f.current));
        f.in_older = f.has_older;
    }
    return total;
}

[[noreturn]] void follow(record_file* files[], int count, const record_filter& filter, bool json) {
    host_catch_interrupt(&interrupted);
    host_follow_begin(node_directory());
    bool missing = false;
    char why[node_path_size + 200];
    // The file that the last rotation renamed stays open beside the new one and is read on: a
    // writer that wrote its line just before it saw the rotation put it there.
    for (int i = 0; i < count; ++i) {
        files[i]->current.limit = -1;
        files[i]->older.limit = -1;
    }
    while (interrupted == 0) {
        for (int i = 0; i < count; ++i) {
            files[i]->in_older = files[i]->has_older;
        }
        drain(files, count, filter, json, 0);
        for (int i = 0; i < count; ++i) {
            record_file& f = *files[i];
            if (reader_rotated(f.current)) {
                // What the old file still had comes first; then the new one from its start,
                // with the old one as the older.
                f.in_older = f.has_older;
                drain(files, count, filter, json, 0);
                std::swap(f.older, f.current);
                if (reader_open(f.current, f.older.path, &missing, why, sizeof why)) {
                    f.has_older = true;
                } else {
                    std::swap(f.older, f.current); // gone again: read on where it was
                }
            }
        }
        std::fflush(stdout);
        host_follow_wait();
    }
    std::fflush(stdout);
    std::exit(exit_done);
}

int show(const command_line& line, const char* command, bool journal, bool log) {
    expect_operands(line, 0);
    record_filter filter;
    int64_t now = node_wall_us();
    if (line.since != nullptr && !parse_time_option(line.since, now, &filter.since)) {
        usage_error(command, "--since: not a time: %s", line.since);
    }
    if (line.until != nullptr && !parse_time_option(line.until, now, &filter.until)) {
        usage_error(command, "--until: not a time: %s", line.until);
    }
    if (line.pid != nullptr && (!parse_int32(line.pid, &filter.pid, false) || filter.pid <= 0)) {
        usage_error(command, "--pid: not a pid: %s", line.pid);
    }
    int32_t last = -1;
    if (line.lines != nullptr && (!parse_int32(line.lines, &last, false) || last < 0)) {
        usage_error(command, "--lines: not a count of lines: %s", line.lines);
    }
    if (line.follow && line.until != nullptr) {
        usage_error(command, "--follow and --until exclude each other");
    }
    attach_or_fail(command);
    record_file* files[2];
    int count = 0;
    if (journal) {
        files[count++] = &journal_file;
    }
    if (log) {
        files[count++] = &log_file;
    }
    for (int i = 0; i < count; ++i) {
        open_file(command, *files[i]);
    }
    int64_t skip = 0;
    if (last >= 0) {
        int64_t total = count_and_rewind(files, count, filter);
        skip = total > last ? total - last : 0;
    }
    drain(files, count, filter, line.json, skip);
    if (line.follow) {
        follow(files, count, filter, line.json);
    }
    return exit_done;
}

} // namespace

int cmd_journal(const command_line& line) {
    return show(line, "journal", true, false);
}

int cmd_log(const command_line& line) {
    return show(line, "log", false, true);
}

int cmd_events(const command_line& line) {
    return show(line, "events", true, true);
}
