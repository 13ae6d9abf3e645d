// Linux: the node's segment file, mapped with mmap(2) at the node's fixed address
// (MAP_FIXED_NOREPLACE, so that a mapping already there is never replaced).
#include "node/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void say(char* why, unsigned why_size, const char* what, const char* path, int error) {
    std::snprintf(why, why_size, "%s %s: %s", what, path, std::strerror(error));
}

} // namespace

// Writes why only when it returns os_map_failed; the other statuses leave it untouched, and *seg
// is set only on os_mapped.
os_map_status os_map_segment(const char* path, node_segment** seg, char* why, unsigned why_size) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return os_map_no_file;
        }
        say(why, why_size, "cannot open", path, errno);
        return os_map_failed;
    }
    struct stat st;
    // A file shorter than the segment would still map, but touching pages past its end raises
    // SIGBUS, so the size must match exactly.
    if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(node_segment_size)) {
        close(fd);
        return os_map_wrong_size;
    }
    void* want = reinterpret_cast<void*>(node_base_address);
    void* at = mmap(want, node_segment_size, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    // Saved before close, which may overwrite errno. The mapping holds the file by itself, so the
    // descriptor is not needed after mmap.
    int error = errno;
    close(fd);
    if (at != MAP_FAILED && at != want) {
        munmap(at, node_segment_size); // a kernel that ignored the flag put it elsewhere
        return os_map_address_taken;
    }
    if (at == MAP_FAILED) {
        if (error == EEXIST) {
            return os_map_address_taken;
        }
        say(why, why_size, "cannot map", path, error);
        return os_map_failed;
    }
    *seg = static_cast<node_segment*>(at);
    return os_mapped;
}

void os_unmap_segment(node_segment* seg) {
    munmap(seg, node_segment_size);
}

os_create_status os_create_segment(const char* path, node_segment** seg, char* why,
                                   unsigned why_size) {
    // O_EXCL lets just one of several racing creators make the file; the others get
    // os_create_exists and leave it alone.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return os_create_exists;
        }
        say(why, why_size, "cannot create", path, errno);
        return os_create_failed;
    }
    // Growing the empty file makes it read as zeros, so the segment starts out all zero.
    if (ftruncate(fd, node_segment_size) != 0) {
        say(why, why_size, "cannot size", path, errno);
        close(fd);
        // Without the unlink, a half-made file would make the next attempt end in
        // os_create_exists.
        unlink(path);
        return os_create_failed;
    }
    // Mapped wherever the kernel likes, not at node_base_address: addresses inside this mapping do
    // not hold for one made by os_map_segment.
    void* at = mmap(nullptr, node_segment_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int error = errno;
    close(fd);
    if (at == MAP_FAILED) {
        say(why, why_size, "cannot map", path, error);
        unlink(path);
        return os_create_failed;
    }
    *seg = static_cast<node_segment*>(at);
    return os_created;
}

// Flushes before unmapping and waits for the write. The mapping is gone whatever the result, so
// seg must not be used afterwards.
bool os_finish_segment(node_segment* seg) {
    bool written = msync(seg, node_segment_size, MS_SYNC) == 0;
    munmap(seg, node_segment_size);
    return written;
}
