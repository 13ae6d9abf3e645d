// qvxnode journal, log and events: the node's record files, each read as NAME.1 (the file before
// its last rotation, when there is one) and then NAME, line by line in constant memory;
// filtered by time and pid, cut to the last N lines, merged by time (events) and followed (-f).
// Single-threaded.
#include <cerrno>
#include <cstddef>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "node/clock.h"
#include "node/directory.h"
#include "node/listing.h"
#include "tools/host.h"
#include "tools/line_reader.h"
#include "tools/log_words.h"
#include "tools/qvxnode.h"
#include "tools/record_filter.h"
#include "tools/times.h"

namespace {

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
    // With --pid: the journal's last DELSDL lines that no pid selected, kept until the CLEANUP
    // or SWEEP they belong to shows whether it is one of the selected pids'; and the records
    // ready to be the head, in their order.
    std::deque<any_record> held;
    std::deque<any_record> ready;
    bool gone = false; // following: the node's files went away, and that was said
};

record_file journal_file(node_journal_file, false);
record_file log_file(node_log_file, true);

volatile sig_atomic_t interrupted = 0;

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

bool is_event(const any_record& r, const char* event) {
    return !r.is_log && r.journal.event == event;
}

// The held DELSDL that a cleanup's record belongs to: the same writer's, of the same name, the
// latest before it. Its place in f.held, or f.held.size() when there is none.
size_t delsdl_of(const record_file& f, const any_record& cleanup) {
    const std::string* name = cleanup.journal.text("name");
    for (size_t i = f.held.size(); name != nullptr && i-- > 0;) {
        const std::string* deleted = f.held[i].journal.text("name");
        if (f.held[i].journal.pid == cleanup.journal.pid && deleted != nullptr &&
            *deleted == *name) {
            return i;
        }
    }
    return f.held.size();
}

// Takes the parsed record through the filter: into f.ready when it matches, with the DELSDL that
// belongs to it before it; a DELSDL of the time asked for that no pid selected is held for the
// cleanup that follows.
void take_record(record_file& f, const any_record& r, const record_filter& filter) {
    constexpr size_t held_limit = 64;
    bool selected = matches(r, filter);
    if (!filter.pids.empty() && (is_event(r, "CLEANUP") || is_event(r, "SWEEP")) && selected) {
        size_t deleted = delsdl_of(f, r);
        if (deleted < f.held.size()) {
            f.ready.push_back(std::move(f.held[deleted]));
            f.held.erase(f.held.begin() + static_cast<std::ptrdiff_t>(deleted));
        }
    }
    if (selected) {
        f.ready.push_back(r);
    } else if (!filter.pids.empty() && is_event(r, "DELSDL") && r.time >= filter.since &&
               r.time <= filter.until) {
        f.held.push_back(r);
        if (f.held.size() > held_limit) {
            f.held.pop_front();
        }
    }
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
    any_record r;
    while (!f.has_head) {
        if (!f.ready.empty()) {
            f.head = std::move(f.ready.front());
            f.ready.pop_front();
            f.has_head = true;
            break;
        }
        if (!next_line(f, line)) {
            break;
        }
        if (parse(f, line, &r)) {
            take_record(f, r, filter);
        }
    }
    return f.has_head;
}

// --reverse: the lines to print, oldest first, printed newest first at the end.
std::vector<std::string>* reversed = nullptr;

void print(const any_record& r, bool json, bool with_source) {
    std::string text;
    if (r.is_log) {
        text = json ? log_line_json(r.log) : log_line(r.log, shown_time(r.time, 6));
    } else {
        text = json ? journal_json(r.journal) : journal_line(r.journal, shown_time(r.time, 6));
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
    if (reversed != nullptr) {
        reversed->push_back(std::move(text));
        return;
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
    for (int i = 0; i < count; ++i) {
        record_file& f = *files[i];
        while (load_head(f, filter)) {
            f.has_head = false;
            ++total;
        }
        f.held.clear();
        if (f.has_older) {
            reader_rewind(f.older, reader_position(f.older));
        }
        reader_rewind(f.current, reader_position(f.current));
        f.in_older = f.has_older;
    }
    return total;
}

// Following: says once that the node's files went away (destroy), as tail -F does, and again
// when a new node's file appears, which is then read from its start.
void notice_gone(const char* command, record_file& f) {
    std::string segment = path_of(node_segment_file, false), why;
    bool node_there = host_file_at(segment.c_str(), &why) != host_nothing;
    if (!f.gone && !node_there) {
        f.gone = true;
        notice(command, "%s has gone away: the node was removed; waiting for it to come back",
               f.current.path.c_str());
    } else if (f.gone && node_there && reader_switch(f.current)) {
        f.gone = false;
        f.has_older = false;
        notice(command, "%s has appeared: following the new file", f.current.path.c_str());
    }
}

[[noreturn]] void follow(const char* command, record_file* files[], int count,
                         const record_filter& filter, bool json) {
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
            notice_gone(command, f);
            if (!f.gone && reader_rotated(f.current)) {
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
    record_filter filter = filter_of(line, command);
    int32_t last = -1;
    if (line.lines != nullptr && (!parse_int32(line.lines, &last, false) || last < 0)) {
        usage_error(command, "--lines: not a count of lines: %s", line.lines);
    }
    if (line.follow && line.until != nullptr) {
        usage_error(command, "--follow and --until exclude each other");
    }
    if (line.follow && line.reverse) {
        usage_error(command, "--follow and --reverse exclude each other");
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
    static std::vector<std::string> lines;
    reversed = line.reverse ? &lines : nullptr;
    int64_t matched = drain(files, count, filter, line.json, skip);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::printf("%s\n", it->c_str());
    }
    reversed = nullptr;
    if (matched == 0 && !line.json && host_output_is_terminal()) {
        std::printf("-- No entries --\n");
    }
    if (line.follow) {
        follow(command, files, count, filter, line.json);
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
