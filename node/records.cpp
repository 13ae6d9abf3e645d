// Writing the error log and the journal. Called from any thread, the monitor's small-stack
// watcher threads among them: lines are built in one static buffer, under a process-local
// mutex, and written with a single write(2).
#include "node/records.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "node/node.h"

namespace {

// The line being built; line_lock guards it and line_length.
pthread_mutex_t line_lock = PTHREAD_MUTEX_INITIALIZER;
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
    add_number(getpid());
}

bool write_line(const char* file) {
    line[line_length++] = '\n';
    char path[PATH_MAX];
    node_file(path, sizeof path, file);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ssize_t n = write(fd, line, line_length);
    close(fd);
    return n == static_cast<ssize_t>(line_length);
}

} // namespace

void node_journal(const char* event, std::initializer_list<journal_field> fields) {
    pthread_mutex_lock(&line_lock);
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
    write_line(node_journal_file);
    pthread_mutex_unlock(&line_lock);
}

int32_t node_log(int32_t first, int32_t message, char severity, int32_t reason,
                 const char* const names[3], int32_t count, const char* const inserts[]) {
    pthread_mutex_lock(&line_lock);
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
    bool ok = write_line(node_log_file);
    pthread_mutex_unlock(&line_lock);
    return ok ? node_ok : node_rc_failed;
}
