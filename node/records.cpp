// Writing the error log and the journal. Called from any thread, the monitor's small-stack
// watcher threads among them: lines are built in one static buffer, under a process-local
// mutex, and appended with a single write to their file, which stays open in the process.
//
// Rotation across processes, with no lock on the way of a plain line. After each write the
// writer looks whether the path still names its open file, which also tells the file's size:
// when it does not, another process rotated or removed the file, and the writer opens the one
// named now. A line that the size would take past the limit first rotates the file, under the
// file's rotation lock, which keeps two rotations of one file apart; a writer that finds it taken
// waits for that rotation rather than fill the full file further. A line that lands in a file
// that was just renamed stays there (readers read the old file too); only when the file has no
// name left (two rotations fell between this writer's look and its write, or the file was
// removed) is the line written again to the file named now. So no line is lost or split by a
// rotation.
#include "node/records.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "node/clock.h"
#include "node/directory.h"
#include "node/files.h"
#include "node/process.h"
#include "node/rc.h"

namespace {

// One record file as this process writes it. Guarded by line_lock.
struct record_file {
    const char* name;            // its file in the node directory
    const char* old_name;        // where its rotation moves it
    const char* what;            // for people
    os_file file;                // open for appending; os_no_file until the first line
    os_file_id id;               // the open file's
    int64_t size;                // its size after this process's last line
    int32_t opened_by;           // the pid that opened it: a forked child opens its own
    char said[node_reason_size]; // the failure last said on standard error, "" when none
    bool rotation_outlasted;     // another process's rotation of the open file outlasted
                                 // rotation_wait_ms: not waited for again
};

// How long a writer whose line finds the file full waits for another process that holds the
// rotation lock: that one renames the file, a moment's work unless the machine preempts it or
// the process is held still, and meanwhile every line would go to the full file.
constexpr int32_t rotation_wait_ms = 500;

// The line being built; line_lock guards it, line_length, the files, the limit and the
// buffers below. The monitor's threads have small stacks: what is large lives here.
std::mutex line_lock;
char line[node_record_line_max];
unsigned line_length;
char file_path[node_path_size];
char old_file_path[node_path_size];
char failure[node_reason_size];
char rotation_failure[node_reason_size];
char message[node_path_size + 400];
record_file journal_file = {
    node_journal_file, node_old_journal_file, "journal", os_no_file, {}, 0, 0, "", false};
record_file log_file = {node_log_file, node_old_log_file, "error log", os_no_file, {}, 0, 0, "",
                        false};
int32_t line_pid;  // the writer's pid, which the line carries
int64_t limit = 0; // 0: not read yet

// The segment that keeps the files' health and the count of lost lines: null until the process
// attaches the node (node_records_use), and then for good.
std::atomic<node_segment*> records_segment{nullptr};

// One line on standard error. Formatted here and written with fputs: printing to the unbuffered
// stream directly would take a buffer of the stack's size.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fputs(message, stderr);
}

// Caller holds line_lock.
int64_t current_limit() {
    if (limit != 0) {
        return limit;
    }
    limit = node_record_limit_default;
    node_segment* seg = records_segment.load();
    const char* text = std::getenv("QVX_LOG_MAX_BYTES");
    int64_t n = -1;
    if (seg != nullptr && seg->header.log_max_bytes > 0) {
        n = seg->header.log_max_bytes;
    } else if (text != nullptr && text[0] != '\0') {
        // A node made without the setting: the environment's, as before the setting was kept.
        n = node_parse_size(text);
        if (n < 0) {
            say("qvx node: QVX_LOG_MAX_BYTES=%s is no size in bytes: the journal and the error "
                "log rotate at %lld bytes\n",
                text, static_cast<long long>(limit));
        }
    }
    if (n >= 0) {
        limit = n < node_record_limit_min ? node_record_limit_min : n;
    }
    return limit;
}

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
    line_pid = node_own_pid();
    add_number(line_pid);
}

node_file_health* health_of(node_segment* seg, const record_file& f) {
    return &f == &journal_file ? &seg->header.journal_health : &seg->header.log_health;
}

// Counts a lost line among the node's counters, which qvxnode shows with the others.
void count_write_failure(node_segment* seg, uint32_t file) {
    node_watching& w = seg->watching;
    std::atomic_ref<uint64_t>(w.write_failures).fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(w.last_write_failure_us).store(node_wall_us());
    std::atomic_ref<uint32_t>(w.last_write_failure_file).store(file);
}

// Records the file's state in the segment: the reason under reason_seq, taken only when no
// other writer is filling it in.
void record_health(const record_file& f, uint32_t state, const char* why) {
    node_segment* seg = records_segment.load();
    if (seg == nullptr) {
        return;
    }
    node_file_health* h = health_of(seg, f);
    std::atomic_ref<uint32_t> stored(h->state);
    if (state == file_not_written) {
        std::atomic_ref<uint32_t>(h->lost).fetch_add(1);
        count_write_failure(seg, &f == &journal_file ? record_file_journal : record_file_log);
    }
    if (state == file_written) {
        if (stored.load() != file_written) {
            stored.store(file_written);
        }
        return;
    }
    std::atomic_ref<uint32_t> seq(h->reason_seq);
    uint32_t seen = seq.load();
    if (seen % 2 == 0 && seq.compare_exchange_strong(seen, seen + 1)) {
        std::snprintf(h->reason, sizeof h->reason, "%s", why);
        seq.store(seen + 2);
    }
    stored.store(state);
}

// Says a failure on standard error, once until the cause changes or the file is written again.
void say_failure(record_file& f, uint32_t state, const char* why) {
    record_health(f, state, why);
    if (std::strcmp(f.said, why) == 0) {
        return;
    }
    std::snprintf(f.said, sizeof f.said, "%s", why);
    if (state == file_not_written) {
        say("qvx node: %s: the %s loses its lines until it can be written\n", why, f.what);
    } else {
        say("qvx node: %s: the %s grows past %lld bytes\n", why, f.what,
            static_cast<long long>(current_limit()));
    }
}

void say_written(record_file& f) {
    if (f.said[0] != '\0') {
        f.said[0] = '\0';
        say("qvx node: the %s is written again\n", f.what);
    }
    record_health(f, file_written, "");
}

// Opens the file that the path names now (creating it when missing) in place of the one open.
// False with why when it cannot be opened.
bool reopen(record_file& f, const char* path, char* why, unsigned why_size) {
    os_close_file(f.file);
    f.file = os_open_append(path, why, why_size);
    if (f.file == os_no_file) {
        return false;
    }
    if (!os_file_identity(f.file, &f.id, &f.size)) {
        f.id = {};
        f.size = 0;
    }
    f.opened_by = line_pid;
    f.rotation_outlasted = false;
    return true;
}

// Moves the open file, which the next line would take past the limit, to its old name. Under the
// rotation lock the path must still name it and it must still be full: another process may have
// rotated it first. A file whose lock another process holds is being rotated by that one: the
// writer waits for its end (bounded), and then finds the file renamed. True when the path no
// longer names the open file, which is then to be opened anew; why gets a rename that failed.
bool rotate(record_file& f, const char* path, char* why, unsigned why_size) {
    int64_t deadline = node_deadline(f.rotation_outlasted ? 0 : rotation_wait_ms);
    while (!os_try_lock_file(f.file)) {
        if (node_ms_left(deadline) == 0) {
            f.rotation_outlasted = true; // the line goes to the full file
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int64_t size = 0;
    bool moved = !os_path_names(path, f.id, &size);
    if (!moved && size + line_length > current_limit()) {
        node_file(old_file_path, sizeof old_file_path, f.old_name);
        moved = os_rename_file(path, old_file_path, why, why_size);
    }
    os_unlock_file(f.file);
    f.size = size;
    return moved;
}

// Appends the line to the file that the path names. Per line, the common way: one write and
// one look at the path, which also tells the size for the next line's rotation. When the path
// names another file by then, the file was rotated or removed: the line stays where it went
// unless the file has no name left (or the write failed), and then it is written again to the
// file named now.
bool write_line(record_file& f) {
    line[line_length++] = '\n';
    node_file(file_path, sizeof file_path, f.name);
    failure[0] = '\0';
    rotation_failure[0] = '\0';
    if (file_path[0] == '\0') {
        std::snprintf(failure, sizeof failure, "the path of the %s is too long", f.what);
        say_failure(f, file_not_written, failure);
        return false;
    }
    // A child forked by the process shares its open file, and with it the file's position lock:
    // writers of different processes keep apart on files of their own.
    bool open = (f.file != os_no_file && f.opened_by == line_pid) ||
                reopen(f, file_path, failure, sizeof failure);
    if (open && f.size > 0 && f.size + line_length > current_limit() &&
        rotate(f, file_path, rotation_failure, sizeof rotation_failure)) {
        open = reopen(f, file_path, failure, sizeof failure);
    }
    if (!open) {
        say_failure(f, file_not_written, failure);
        return false;
    }
    bool written = os_append(f.file, file_path, line, line_length, failure, sizeof failure);
    if (!os_path_names(file_path, f.id, &f.size)) {
        bool again = !written || os_file_removed(f.file);
        bool reopened = reopen(f, file_path, failure, sizeof failure);
        if (again) {
            written = reopened &&
                      os_append(f.file, file_path, line, line_length, failure, sizeof failure);
            f.size += written ? line_length : 0;
        }
    }
    if (!written) {
        say_failure(f, file_not_written, failure);
        return false;
    }
    if (rotation_failure[0] != '\0') {
        say_failure(f, file_not_rotated, rotation_failure);
    } else {
        say_written(f);
    }
    return true;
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
    write_line(journal_file);
}

int32_t node_log(int32_t first, int32_t number, char severity, int32_t reason,
                 const char* const names[3], int32_t count, const char* const inserts[]) {
    std::lock_guard<std::mutex> hold(line_lock);
    begin_line('L');
    const int64_t numbers[] = {first, number};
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
    return write_line(log_file) ? node_ok : node_rc_failed;
}

void node_records_use(node_segment* seg) {
    records_segment.store(seg);
}

void node_close_records() {
    std::lock_guard<std::mutex> hold(line_lock);
    for (record_file* f : {&journal_file, &log_file}) {
        os_close_file(f->file);
        f->file = os_no_file;
    }
}

int64_t node_parse_size(const char* text) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    int shift = 0;
    if (*end == 'K' || *end == 'k') {
        shift = 10;
    } else if (*end == 'M' || *end == 'm') {
        shift = 20;
    } else if (*end == 'G' || *end == 'g') {
        shift = 30;
    }
    if ((shift != 0 && end[1] != '\0') || (shift == 0 && *end != '\0') ||
        n > (static_cast<unsigned long long>(INT64_MAX) >> shift)) {
        return -1;
    }
    return static_cast<int64_t>(n << shift);
}

int64_t node_record_limit() {
    std::lock_guard<std::mutex> hold(line_lock);
    return current_limit();
}

node_record_health node_read_health(const node_file_health& health) {
    node_record_health r = {};
    auto word = [](const uint32_t& w) {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w));
    };
    auto seq = word(health.reason_seq);
    // A writer that died while filling the reason in leaves the sequence odd: after some tries
    // the reason is taken as it stands.
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t before = seq.load();
        std::memcpy(r.reason, health.reason, sizeof r.reason);
        if (before % 2 == 0 && seq.load() == before) {
            break;
        }
    }
    r.reason[sizeof r.reason - 1] = '\0';
    r.state = word(health.state).load();
    r.lost = word(health.lost).load();
    return r;
}
