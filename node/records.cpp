// Writing the error log and the journal. Called from any thread, the monitor's small-stack
// watcher threads among them: lines are built in one static buffer, under a process-local
// mutex, and appended to their file with a single write (os_append_file).
#include "node/records.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "node/clock.h"
#include "node/directory.h"
#include "node/files.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/segment.h"
#include "node/watching.h"

namespace {

// The line being built; line_lock guards it and line_length.
std::mutex line_lock;
char line[8192];
unsigned line_length;

void add_raw(const char* text, unsigned length) {
    // Room for the line feed always stays; what does not fit is cut.
    unsigned room = line_length < sizeof line - 1 ? sizeof line - 1 - line_length : 0;
    if (length > room) {
        length = room;
    }
    for (unsigned i = 0; i < length; ++i) {
        line[line_length + i] = text[i];
    }
    line_length += length;
}

void add_char(char c) {
    add_raw(&c, 1);
}

void add_number(int64_t value) {
    char text[24];
    int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    add_raw(text, static_cast<unsigned>(n));
}

void add_text(const char* text) {
    if (text == nullptr) {
        return;
    }
    unsigned length = static_cast<unsigned>(strnlen(text, node_text_limit));
    for (unsigned i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            add_raw("\\\\", 2);
        } else if (c == '\t') {
            add_raw("\\t", 2);
        } else if (c == '\n') {
            add_raw("\\n", 2);
        } else if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            add_raw(hex, 4);
        } else {
            add_char(static_cast<char>(c));
        }
    }
}

void begin_line(char kind) {
    line_length = 0;
    char time[node_time_size];
    node_time_text(time);
    add_char(kind);
    add_char('\t');
    add_raw(time, static_cast<unsigned>(std::strlen(time)));
    add_char('\t');
    add_number(node_own_pid());
}

bool write_line(const char* file, uint32_t which) {
    line[line_length++] = '\n';
    char path[node_path_size];
    node_file(path, sizeof path, file);
    bool written = os_append_file(path, line, line_length);
    if (!written) {
        if (node_segment* seg = node_attach(false)) {
            node_watch_write_failed(seg, which);
        }
    }
    return written;
}

} // namespace

void node_journal(const char* event, std::initializer_list<journal_field> fields) {
    std::lock_guard<std::mutex> hold(line_lock);
    begin_line('J');
    add_char('\t');
    add_text(event);
    for (const journal_field& f : fields) {
        add_char('\t');
        add_text(f.key);
        add_char('\t');
        if (f.text != nullptr) {
            add_char('s');
            add_text(f.text);
        } else {
            add_char('n');
            add_number(f.number);
        }
    }
    write_line(node_journal_file, record_file_journal);
}

int32_t node_log(int32_t first, int32_t message, char severity, int32_t reason,
                 const char* const names[3], int32_t count, const char* const inserts[]) {
    std::lock_guard<std::mutex> hold(line_lock);
    begin_line('L');
    const int64_t numbers[] = {first, message};
    for (int64_t n : numbers) {
        add_char('\t');
        add_number(n);
    }
    add_char('\t');
    add_char(severity);
    add_char('\t');
    add_number(reason);
    for (int i = 0; i < 3; ++i) {
        add_char('\t');
        add_text(names[i]);
    }
    for (int i = 0; i < count; ++i) {
        add_char('\t');
        add_text(inserts[i]);
    }
    return write_line(node_log_file, record_file_log) ? node_ok : node_rc_failed;
}
