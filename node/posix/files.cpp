// Linux: the node's directory and files, over open(2), write(2), unlink(2) and friends.
#include "node/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool os_append_file(const char* path, const char* text, unsigned length) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ssize_t n = write(fd, text, length);
    close(fd);
    return n == static_cast<ssize_t>(length);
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
