// A node record file read line by line through one fixed buffer, over the node runtime's file
// calls (node/files.h).
#include "tools/line_reader.h"

#include <cstring>

#include "node/directory.h"

namespace {

// Reads what follows into the buffer's free room, making room first. False when nothing new
// could be read.
bool fill(line_reader& r) {
    if (r.file == os_no_file) {
        return false;
    }
    if (r.begin == r.end) {
        r.begin = r.end = 0;
    } else if (r.end == sizeof r.buffer && r.begin > 0) {
        std::memmove(r.buffer, r.buffer + r.begin, r.end - r.begin);
        r.end -= r.begin;
        r.begin = 0;
    }
    if (r.end == sizeof r.buffer) {
        // One line fills the whole buffer: it is skipped up to its line feed.
        r.skipping = true;
        r.begin = r.end = 0;
    }
    size_t room = sizeof r.buffer - r.end;
    if (r.limit >= 0) {
        int64_t left = r.limit - r.offset;
        if (left <= 0) {
            return false;
        }
        room = static_cast<size_t>(left) < room ? static_cast<size_t>(left) : room;
    }
    char why[node_path_size + 200];
    int32_t n = os_read_at(r.file, r.path.c_str(), r.offset, r.buffer + r.end,
                           static_cast<unsigned>(room), why, sizeof why);
    if (n <= 0) {
        return false;
    }
    r.end += static_cast<size_t>(n);
    r.offset += n;
    return true;
}

} // namespace

bool reader_open(line_reader& r, const std::string& path, bool* missing, char* why,
                 unsigned why_size) {
    os_file file = os_open_read(path.c_str(), missing, why, why_size);
    if (file == os_no_file) {
        return false; // the open file, if any, is still read
    }
    // A file that opens but cannot be read is reported now rather than seen as empty.
    char probe;
    int64_t size = 0;
    os_file_id id{};
    if (os_read_at(file, path.c_str(), 0, &probe, 1, why, why_size) < 0 ||
        !os_file_identity(file, &id, &size)) {
        os_close_file(file);
        return false;
    }
    reader_close(r);
    r.path = path;
    r.file = file;
    r.id = id;
    r.offset = 0;
    r.limit = -1;
    r.begin = r.end = 0;
    r.skipping = false;
    return true;
}

void reader_close(line_reader& r) {
    os_close_file(r.file);
    r.file = os_no_file;
    r.begin = r.end = 0;
}

bool reader_next(line_reader& r, std::string& line) {
    for (;;) {
        void* feed =
            r.begin < r.end ? std::memchr(r.buffer + r.begin, '\n', r.end - r.begin) : nullptr;
        if (feed != nullptr) {
            size_t at = static_cast<size_t>(static_cast<char*>(feed) - r.buffer);
            bool skipped = r.skipping;
            r.skipping = false;
            size_t from = r.begin;
            r.begin = at + 1;
            if (!skipped) {
                line.assign(r.buffer + from, at - from);
                return true;
            }
            continue;
        }
        if (!fill(r)) {
            return false;
        }
    }
}

int64_t reader_position(const line_reader& r) {
    return r.offset - static_cast<int64_t>(r.end - r.begin);
}

void reader_rewind(line_reader& r, int64_t limit) {
    r.offset = 0;
    r.limit = limit;
    r.begin = r.end = 0;
    r.skipping = false;
}

void reader_skip_to_end(line_reader& r) {
    os_file_id id{};
    int64_t size = 0;
    if (r.file == os_no_file || !os_file_identity(r.file, &id, &size)) {
        return;
    }
    r.offset = size > 0 ? size : 0;
    r.begin = r.end = 0;
    r.skipping = false;
}

bool reader_rotated(line_reader& r) {
    os_file_id id{};
    int64_t size = 0;
    if (r.file != os_no_file && os_file_identity(r.file, &id, &size) && size < reader_position(r)) {
        reader_rewind(r, -1); // cut short in place: read again from its start
    }
    if (r.file == os_no_file) {
        return true; // a file may be there by now: reader_switch tells
    }
    // Renamed away (its successor made, or not yet): what it still has is read first.
    return !os_path_names(r.path.c_str(), r.id, &size);
}

bool reader_switch(line_reader& r) {
    bool missing = false;
    char why[node_path_size + 200];
    std::string path = r.path;
    if (!reader_open(r, path, &missing, why, sizeof why)) {
        r.path = path;
        return false;
    }
    return true;
}
