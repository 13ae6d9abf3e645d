// Linux: the node's directory and files, over open(2), write(2), pread(2), rename(2),
// unlink(2) and friends.
#include "node/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The record files pass 2 GiB and their times 2038 on every target, i386 among them (the build
// asks for 64-bit file offsets and time_t).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");
static_assert(sizeof(time_t) == 8, "64-bit time_t");

namespace {

bool fail_with(char* why, unsigned why_size, const char* what, const char* path) {
    std::snprintf(why, why_size, "%s %s: %s", what, path, std::strerror(errno));
    return false;
}

} // namespace

void os_default_directory(char* out, unsigned size) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        std::snprintf(out, size, "%s/qvx-node", runtime);
    } else {
        std::snprintf(out, size, "/tmp/qvx-node-%u", static_cast<unsigned>(getuid()));
    }
}

bool os_directory_private(const char* dir) {
    struct stat st;
    if (lstat(dir, &st) != 0) {
        return true; // not there yet: whoever creates it makes it ours
    }
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

bool os_make_directory(const char* dir, char* why, unsigned why_size) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        return fail_with(why, why_size, "cannot create", dir);
    }
    return true;
}

void os_touch_file(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
    }
}

os_file os_open_append(const char* path, char* why, unsigned why_size) {
    // Without waiting: a FIFO in the file's place must not hold the writer up.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail_with(why, why_size, "cannot open", path);
        return os_no_file;
    }
    return fd;
}

bool os_append(os_file file, const char* path, const char* text, unsigned length, char* why,
               unsigned why_size) {
    ssize_t n;
    do {
        n = write(static_cast<int>(file), text, length);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(length)) {
        return true;
    }
    if (n >= 0) {
        std::snprintf(why, why_size, "cannot write %s: %zd of %u bytes written", path, n, length);
        return false;
    }
    return fail_with(why, why_size, "cannot write", path);
}

bool os_file_identity(os_file file, os_file_id* id, int64_t* size) {
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0) {
        return false;
    }
    *id = {st.st_dev, st.st_ino};
    *size = st.st_size;
    return true;
}

bool os_path_names(const char* path, const os_file_id& id, int64_t* size) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    *size = st.st_size;
    return st.st_dev == id.volume && st.st_ino == id.index;
}

bool os_file_removed(os_file file) {
    struct stat st;
    return fstat(static_cast<int>(file), &st) == 0 && st.st_nlink == 0;
}

// The rotation lock: a POSIX record lock on one byte far beyond any end the file reaches.
// Advisory, so it stands in no reader's or writer's way; owned by the process (a forked child
// does not share it) and released by the kernel when the process ends. The process must not
// close another descriptor of the same file while it holds the lock: that would release it.
namespace {

constexpr off_t rotation_lock_byte = off_t{1} << 62;

bool set_rotation_lock(os_file file, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = rotation_lock_byte;
    lock.l_len = 1;
    return fcntl(static_cast<int>(file), F_SETLK, &lock) == 0;
}

} // namespace

bool os_try_lock_file(os_file file) {
    return set_rotation_lock(file, F_WRLCK);
}

void os_unlock_file(os_file file) {
    set_rotation_lock(file, F_UNLCK);
}

bool os_rename_file(const char* from, const char* to, char* why, unsigned why_size) {
    if (rename(from, to) != 0) {
        return fail_with(why, why_size, "cannot rename", from);
    }
    return true;
}

os_file os_open_read(const char* path, bool* missing, char* why, unsigned why_size) {
    // Without waiting: a FIFO in the file's place must not hold the reader up.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) {
        fail_with(why, why_size, "cannot read", path);
        return os_no_file;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail_with(why, why_size, "cannot read", path);
        close(fd);
        return os_no_file;
    }
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(why, why_size, "cannot read %s: %s", path,
                      S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        close(fd);
        return os_no_file;
    }
    return fd;
}

int32_t os_read_at(os_file file, const char* path, int64_t offset, char* buffer, unsigned size,
                   char* why, unsigned why_size) {
    ssize_t n;
    do {
        n = pread(static_cast<int>(file), buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail_with(why, why_size, "cannot read", path);
        return -1;
    }
    return static_cast<int32_t>(n);
}

void os_close_file(os_file file) {
    if (file != os_no_file) {
        close(static_cast<int>(file));
    }
}

bool os_remove_file(const char* path, char* why, unsigned why_size) {
    if (unlink(path) != 0 && errno != ENOENT) {
        return fail_with(why, why_size, "cannot remove", path);
    }
    return true;
}

os_directory_removal os_remove_directory(const char* dir, char* why, unsigned why_size) {
    if (rmdir(dir) == 0 || errno == ENOENT) {
        return os_directory_removed;
    }
    if (errno == ENOTEMPTY || errno == EEXIST) {
        return os_directory_not_empty;
    }
    fail_with(why, why_size, "cannot remove", dir);
    return os_directory_failed;
}
