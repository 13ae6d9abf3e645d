// Readers of /proc (proc.h).
#include "tests/support/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The whole of a small /proc file; empty when it cannot be read.
std::string read_small(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    // One read need not give the whole file, so reading goes on until a call returns 0; an error
    // ends the loop too and keeps what came before it.
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The fields of a stat file's text after the command name.
bool split_stat(const std::string& text, std::vector<std::string>* fields) {
    // The name may itself hold ')', but no later field does, so the last one ends it: "7 (a) b) S
    // 1" gives the fields S and 1.
    size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return false;
    }
    fields->clear();
    const char* p = text.c_str() + name_end + 1;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\n') {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\n') {
            ++p;
        }
        if (p > start) {
            fields->emplace_back(start, p);
        }
    }
    // A field's index is its number less 3, so field 22 sits at index 19 and needs 20 entries.
    return fields->size() >= 20; // up to field 22, the start time
}

} // namespace

bool proc_stat_fields(pid_t pid, std::vector<std::string>* fields) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    return split_stat(read_small(path), fields);
}

// The index is not checked, so the fields must come from a proc_stat_fields() call that returned
// true.
uint64_t proc_stat_number(const std::vector<std::string>& fields, int n) {
    return std::strtoull(fields[static_cast<size_t>(n - 3)].c_str(), nullptr, 10);
}

char proc_state(pid_t pid) {
    std::vector<std::string> fields;
    // fields[0] has at least one character, because split_stat() keeps no empty fields.
    return proc_stat_fields(pid, &fields) ? fields[0][0] : '\0';
}

bool proc_start_time(pid_t pid, uint64_t* ticks) {
    std::vector<std::string> fields;
    if (!proc_stat_fields(pid, &fields)) {
        return false;
    }
    *ticks = proc_stat_number(fields, 22);
    return true;
}

bool proc_cpu_ticks(pid_t pid, uint64_t* ticks) {
    std::vector<std::string> fields;
    if (!proc_stat_fields(pid, &fields)) {
        return false;
    }
    *ticks = proc_stat_number(fields, 14) + proc_stat_number(fields, 15);
    return true;
}

int64_t proc_status_number(pid_t pid, const char* key) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::string text = read_small(path);
    std::string want = std::string(key) + ":";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Compared at the start of a line and with its colon, so a key matches neither inside a
        // line nor as the beginning of a longer key.
        if (text.compare(at, want.size(), want) == 0) {
            // atoll skips the blanks after the colon and stops at the unit, so "VmRSS:  1234 kB"
            // gives 1234.
            return std::atoll(text.c_str() + at + want.size());
        }
        at = end + 1;
    }
    return -1;
}

bool proc_all_threads_in(pid_t pid, char state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return false;
    }
    int seen = 0;
    bool all = true;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::vector<std::string> fields;
        std::string stat = std::string(path) + "/" + e->d_name + "/stat";
        // A thread that ends between the listing and this read has no text to split, which makes
        // the answer false.
        all = all && split_stat(read_small(stat.c_str()), &fields) && fields[0][0] == state;
        ++seen;
    }
    closedir(dir);
    // Without the count, a listing with no threads would pass as all of them being in the state.
    return all && seen > 0;
}

int proc_count_fds(pid_t pid, const std::function<bool(const std::string& target)>& counted) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        // Without a filter no link is read, so descriptors whose target cannot be read count as
        // well.
        if (!counted) {
            ++n;
            continue;
        }
        char target[512];
        // readlinkat writes no NUL, so the string is built from the length it returns.
        ssize_t length = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
        n += length > 0 && counted(std::string(target, static_cast<size_t>(length))) ? 1 : 0;
    }
    closedir(dir);
    return n;
}
