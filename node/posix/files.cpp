// Linux: the node's directory and files, over open(2), write(2), pread(2), rename(2),
// unlink(2) and friends.
#include "node/files.h"

#include "node/posix/node_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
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

// The node's files are opened relative to their directory: the directory opened as a descriptor
// without following a symbolic link in its place, the file in it with O_NOFOLLOW, and taken
// only when it is a regular file of this user. Anything else is left alone, with why saying
// what stands there.
constexpr unsigned path_size = 4096;

// The directory part of path in dir ("." when it has none); returns the last component.
const char* split_path(const char* path, char* dir) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(dir, path_size, ".");
        return path;
    }
    auto length = static_cast<int>(slash - path);
    std::snprintf(dir, path_size, "%.*s", length == 0 ? 1 : length, path);
    return slash + 1;
}

// The directory that holds path, as a descriptor; -1 with why (and errno) when it cannot be
// opened or is a symbolic link.
int open_directory_of(const char* path, const char* what, const char** name, char* why,
                      unsigned why_size) {
    char dir[path_size];
    *name = split_path(path, dir);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            std::snprintf(why, why_size, "%s %s: its directory %s is %s", what, path, dir,
                          error == ELOOP ? "a symbolic link" : "not a directory");
        } else {
            fail_with(why, why_size, what, path);
        }
        errno = error;
    }
    return fd;
}

// What the open file is, when it is not a regular file of this user: a reason for why.
bool refuse_other_file(int fd, const char* path, const char* what, char* why, unsigned why_size) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return !fail_with(why, why_size, what, path);
    }
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(why, why_size, "%s %s: %s", what, path,
                      S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return true;
    }
    if (st.st_uid != geteuid()) {
        std::snprintf(why, why_size, "%s %s: it belongs to user %u, not to this user: left alone",
                      what, path, static_cast<unsigned>(st.st_uid));
        return true;
    }
    return false;
}

} // namespace

int os_open_node_file(const char* path, int flags, bool* missing, char* why, unsigned why_size) {
    *missing = false;
    const char* what = (flags & O_ACCMODE) == O_RDONLY ? "cannot read" : "cannot open";
    const char* name = nullptr;
    int dir = open_directory_of(path, what, &name, why, why_size);
    if (dir < 0) {
        *missing = errno == ENOENT;
        return -1;
    }
    // Without waiting: a FIFO in the file's place must not hold anyone up.
    int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int error = errno;
    close(dir);
    if (fd < 0) {
        *missing = error == ENOENT;
        if (error == ELOOP) {
            std::snprintf(why, why_size, "%s %s: a symbolic link stands there: left alone", what,
                          path);
        } else {
            errno = error;
            fail_with(why, why_size, what, path);
        }
        errno = error;
        return -1;
    }
    if (refuse_other_file(fd, path, what, why, why_size)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

namespace {

// Why a directory of the path above the node directory is unfit: one that another user owns
// (root aside), or that others may write without the sticky bit, could have the node directory
// renamed or replaced under it.
bool refuse_component(const char* component, char* why, unsigned why_size) {
    struct stat st;
    if (stat(component, &st) != 0) {
        return !fail_with(why, why_size, "cannot examine", component);
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        std::snprintf(why, why_size,
                      "%s, above the node directory, belongs to user %u: only root or this user "
                      "may own the directories above a node directory; choose a node directory "
                      "elsewhere with --node or QVX_NODE_DIR",
                      component, static_cast<unsigned>(st.st_uid));
        return true;
    }
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        std::snprintf(why, why_size,
                      "%s, above the node directory, may be written by others without the sticky "
                      "bit (mode %04o): run chmod go-w %s, or choose a node directory elsewhere "
                      "with --node or QVX_NODE_DIR",
                      component, static_cast<unsigned>(st.st_mode & 07777), component);
        return true;
    }
    return false;
}

// Every directory from / down to the real path of dir's parent.
bool refuse_components(const char* dir, char* why, unsigned why_size) {
    char parent[path_size];
    split_path(dir, parent);
    char real[PATH_MAX];
    if (realpath(parent, real) == nullptr) {
        // Nothing there to take: making the directory fails on its own.
        return errno != ENOENT && !fail_with(why, why_size, "cannot examine", parent);
    }
    char component[PATH_MAX];
    for (const char* at = real;; ++at) {
        if (*at == '/' || *at == '\0') {
            auto length = static_cast<int>(at - real);
            std::snprintf(component, sizeof component, "%.*s", length == 0 ? 1 : length, real);
            if (refuse_component(component, why, why_size)) {
                return true;
            }
        }
        if (*at == '\0') {
            return false;
        }
    }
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

bool os_check_directory(const char* dir, char* why, unsigned why_size) {
    struct stat st;
    if (lstat(dir, &st) != 0) {
        if (errno == ENOENT) {
            return !refuse_components(dir, why, why_size); // whoever creates it makes it ours
        }
        return fail_with(why, why_size, "cannot examine", dir);
    }
    const char* choose = "choose another with --node or QVX_NODE_DIR";
    if (S_ISLNK(st.st_mode)) {
        std::snprintf(why, why_size,
                      "%s is a symbolic link: a node directory must be the directory itself; "
                      "give the directory it points to, or %s",
                      dir, choose);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::snprintf(why, why_size, "%s is not a directory: %s", dir, choose);
        return false;
    }
    if (st.st_uid != geteuid()) {
        std::snprintf(why, why_size,
                      "%s belongs to user %u, not to this user (%u): a node directory must be "
                      "this user's; %s",
                      dir, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()),
                      choose);
        return false;
    }
    if ((st.st_mode & 022) != 0) {
        std::snprintf(
            why, why_size, "%s may be written by others (mode %04o%s): run chmod go-w %s, or %s",
            dir, static_cast<unsigned>(st.st_mode & 07777),
            (st.st_mode & S_ISVTX) != 0 ? "; the sticky bit still lets them add files" : "", dir,
            choose);
        return false;
    }
    return !refuse_components(dir, why, why_size);
}

bool os_make_directory(const char* dir, char* why, unsigned why_size) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        return fail_with(why, why_size, "cannot create", dir);
    }
    return true;
}

void os_touch_file(const char* path) {
    bool missing = false;
    char ignored[path_size + 200];
    int fd =
        os_open_node_file(path, O_WRONLY | O_CREAT | O_APPEND, &missing, ignored, sizeof ignored);
    if (fd >= 0) {
        close(fd);
    }
}

os_file os_open_append(const char* path, char* why, unsigned why_size) {
    bool missing = false;
    int fd = os_open_node_file(path, O_WRONLY | O_APPEND | O_CREAT, &missing, why, why_size);
    return fd < 0 ? os_no_file : fd;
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
    if (lstat(path, &st) != 0) {
        return false; // a symbolic link in the file's place is another file: never followed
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
    int fd = os_open_node_file(path, O_RDONLY, missing, why, why_size);
    return fd < 0 ? os_no_file : fd;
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
