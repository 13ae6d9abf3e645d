// Following the journal by reading what was appended every few milliseconds, and reading the
// lines with node/listing.h's parser. No inotify: a watch would wake the benchmark at every
// line the monitor writes, and that wake-up (and a reader that the scheduler may put on the
// writer's CPU) would be paid inside the very path that is measured.
#include "bench/journal_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "bench/figures.h"
#include "bench/support.h"
#include "node/listing.h"

namespace {

std::string journal_path;
int journal_fd = -1;
ino_t journal_inode = 0;
std::string partial; // a line not yet ended
std::unordered_map<pid_t, death_lines> cleanups;
std::unordered_map<std::string, int64_t> delsdls;
std::map<std::string, int> others;
int failed_cleanups = 0;

// What a monitor's start and stop write; anything else (a recovery, a finished exchange, a
// lost monitor, a rejected call) is worth a note.
bool usual_event(const std::string& event) {
    for (const char* usual : {"CREATED", "INIT", "STARTED", "ACK", "STOP", "PURGE", "ENDED"}) {
        if (event == usual) {
            return true;
        }
    }
    return false;
}

void take_line(const std::string& line) {
    journal_record r;
    if (!parse_journal_line(line, &r)) {
        ++others["(unreadable)"];
        return;
    }
    int64_t at = journal_time_ns(r.time);
    if (r.event == "CLEANUP") {
        death_lines& d = cleanups[static_cast<pid_t>(r.number("for"))];
        d.cleanup_real_ns = at;
        d.cleanup_rc = r.number("rc");
        failed_cleanups += d.cleanup_rc != 0 ? 1 : 0;
    } else if (r.event == "DELSDL") {
        if (const std::string* name = r.text("name")) {
            delsdls[*name] = at;
        }
    } else if (!usual_event(r.event)) {
        ++others[r.event];
    }
}

void open_journal() {
    journal_fd = open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (journal_fd < 0 || fstat(journal_fd, &st) != 0) {
        fail("cannot open %s: %s", journal_path.c_str(), std::strerror(errno));
    }
    journal_inode = st.st_ino;
}

// Reads to the end of the open journal; true when anything was read.
bool read_appended() {
    bool any = false;
    char buffer[65536];
    ssize_t n;
    while ((n = read(journal_fd, buffer, sizeof buffer)) > 0) {
        any = true;
        partial.append(buffer, static_cast<size_t>(n));
        size_t start = 0, end;
        while ((end = partial.find('\n', start)) != std::string::npos) {
            take_line(partial.substr(start, end - start));
            start = end + 1;
        }
        partial.erase(0, start);
    }
    return any;
}

// A journal that was rotated away: the rest of the old file, then the new one from its start.
void follow_rotation() {
    struct stat st {};
    if (stat(journal_path.c_str(), &st) == 0 && st.st_ino != journal_inode) {
        read_appended();
        close(journal_fd);
        partial.clear();
        open_journal();
        read_appended();
    }
}

} // namespace

void tail_begin(const std::string& node_dir) {
    journal_path = node_dir + "/journal";
    open_journal();
    lseek(journal_fd, 0, SEEK_END);
}

void tail_read(int timeout_ms) {
    constexpr int look_ms = 2;
    for (int waited = 0;; waited += look_ms) {
        check_interrupt();
        follow_rotation();
        if (read_appended() || waited >= timeout_ms) {
            return;
        }
        usleep(look_ms * 1000);
    }
}

bool tail_take(pid_t pid, const std::string& name, death_lines* out) {
    auto it = cleanups.find(pid);
    if (it == cleanups.end()) {
        return false;
    }
    *out = it->second;
    cleanups.erase(it);
    auto d = delsdls.find(name);
    if (d != delsdls.end()) {
        out->delsdl_real_ns = d->second;
        delsdls.erase(d);
    }
    return true;
}

size_t tail_cleanups_waiting() {
    return cleanups.size();
}

std::string tail_other_events() {
    std::string text;
    for (auto& [event, count] : others) {
        text += (text.empty() ? "" : ", ") + event + " " + std::to_string(count);
    }
    return text;
}

int tail_failed_cleanups() {
    return failed_cleanups;
}
