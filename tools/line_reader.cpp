// A node record file read line by line through one fixed buffer.
#include "tools/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads what follows into the buffer's free room, making room first. False when nothing new
// could be read.
bool fill(line_reader& r) {
    if (r.fd < 0) {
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
    ssize_t n;
    do {
        n = read(r.fd, r.buffer + r.end, room);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return false;
    }
    r.end += static_cast<size_t>(n);
    r.offset += n;
    return true;
}

} // namespace

const char* reader_error_text(int error) {
    return error == reader_not_regular ? "not a regular file" : std::strerror(error);
}

bool reader_open(line_reader& r, const std::string& path, int* error) {
    // Without blocking: a FIFO in the file's place must not hold the reader until a writer
    // comes.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? errno : reader_not_regular;
        close(fd);
        return false;
    }
    // A file that opens but cannot be read (a directory was refused above; some files refuse
    // read(2) itself) is reported now rather than seen as empty.
    char probe;
    if (pread(fd, &probe, 1, 0) < 0) {
        *error = errno;
        close(fd);
        return false;
    }
    reader_close(r);
    r.path = path;
    r.fd = fd;
    r.device = st.st_dev;
    r.inode = st.st_ino;
    r.offset = 0;
    r.limit = -1;
    r.begin = r.end = 0;
    r.skipping = false;
    return true;
}

void reader_close(line_reader& r) {
    if (r.fd >= 0) {
        close(r.fd);
    }
    r.fd = -1;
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
    if (r.fd >= 0) {
        lseek(r.fd, 0, SEEK_SET);
    }
    r.offset = 0;
    r.limit = limit;
    r.begin = r.end = 0;
    r.skipping = false;
}

void reader_skip_to_end(line_reader& r) {
    if (r.fd < 0) {
        return;
    }
    off_t at = lseek(r.fd, 0, SEEK_END);
    r.offset = at > 0 ? at : 0;
    r.begin = r.end = 0;
    r.skipping = false;
}

bool reader_rotated(line_reader& r) {
    struct stat now;
    if (r.fd >= 0 && fstat(r.fd, &now) == 0 && now.st_size < reader_position(r)) {
        reader_rewind(r, -1); // cut short in place: read again from its start
    }
    struct stat named;
    if (stat(r.path.c_str(), &named) != 0) {
        // Renamed away, its successor not made yet: the writer that makes it writes its line
        // to the old file first, so the old file is read on.
        return false;
    }
    return r.fd < 0 || named.st_ino != r.inode || named.st_dev != r.device;
}

bool reader_switch(line_reader& r) {
    int error = 0;
    return reader_open(r, std::string(r.path), &error);
}
