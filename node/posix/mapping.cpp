// Linux: the node's segment file, mapped with mmap(2) at the node's fixed address
// (MAP_FIXED_NOREPLACE, so that a mapping already there is never replaced).
//
// Any process of the node may cut the file short after others mapped it, and a touch of a page
// past the file's new end raises SIGBUS. Where SIGBUS has its default action, the mapping process
// takes it for a page of the segment: the pages past the end become zero-filled memory of this
// process alone, so that the touch completes, and from then on the node's calls fail
// (os_segment_whole, asked at every call of the node). Where the program handles SIGBUS itself,
// os_segment_whole looks at the size of the file, which the process keeps open.
#include "node/mapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "node/posix/node_file.h"

namespace {

void say(char* why, unsigned why_size, const char* what, const char* path, int error) {
    std::snprintf(why, why_size, "%s %s: %s", what, path, std::strerror(error));
}

// The mapped segment's file, kept open while this process maps it (-1: none), and what the
// SIGBUS handler replaced: the segment from replaced_from on is this process's own memory.
std::atomic<int> mapped_file{-1};
std::atomic<uintptr_t> replaced_from{node_base_address + node_segment_size};
std::atomic<uintptr_t> page_size{4096};
std::atomic<bool> guarded{false}; // on_bus takes SIGBUS in this process

void on_bus(int signal_number, siginfo_t* info, void*) {
    auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    uintptr_t end = replaced_from.load();
    if (at >= node_base_address && at < end) {
        uintptr_t page = at & ~(page_size.load() - 1);
        void* done = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (done != MAP_FAILED) {
            replaced_from.store(page);
            return; // the touch is made again, on the zero-filled page
        }
    }
    // Not the segment's: the default action, when the touch is made again.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal_number, &fallback, nullptr);
}

// Takes SIGBUS for the segment, unless the program handles SIGBUS itself.
void guard_segment() {
    struct sigaction now = {};
    if (sigaction(SIGBUS, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
        now.sa_handler != SIG_DFL) {
        return;
    }
    page_size.store(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)));
    struct sigaction guard = {};
    guard.sa_sigaction = on_bus;
    guard.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&guard.sa_mask);
    guarded.store(sigaction(SIGBUS, &guard, nullptr) == 0);
}

} // namespace

bool os_segment_whole(char* why, unsigned why_size) {
    int fd = mapped_file.load();
    if (fd < 0) {
        return true; // nothing mapped here
    }
    bool replaced = replaced_from.load() != node_base_address + node_segment_size;
    if (guarded.load() && !replaced) {
        return true; // a cut shows at the first touch of a lost page, which the guard takes
    }
    // Without the guard (the program handles SIGBUS itself), the file's size is looked at.
    struct stat st;
    if (fstat(fd, &st) != 0 || (!replaced && st.st_size >= static_cast<off_t>(node_segment_size))) {
        return true;
    }
    std::snprintf(why, why_size,
                  "the node's segment file was cut short to %lld of %u bytes after this process "
                  "mapped it: the node cannot be used (qvxnode destroy, then init, make it anew)",
                  static_cast<long long>(st.st_size), static_cast<unsigned>(node_segment_size));
    return false;
}

os_map_status os_map_segment(const char* path, node_segment** seg, char* why, unsigned why_size) {
    bool missing = false;
    int fd = os_open_node_file(path, O_RDWR, &missing, why, why_size);
    if (fd < 0) {
        return missing ? os_map_no_file : os_map_failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(node_segment_size)) {
        std::snprintf(why, why_size,
                      "%s has %lld bytes, not the %u of a node segment of this build", path,
                      static_cast<long long>(st.st_size), static_cast<unsigned>(node_segment_size));
        close(fd);
        return os_map_wrong_size;
    }
    void* want = reinterpret_cast<void*>(node_base_address);
    void* at = mmap(want, node_segment_size, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    int error = errno;
    if (at != MAP_FAILED && at != want) {
        close(fd);
        munmap(at, node_segment_size); // a kernel that ignored the flag put it elsewhere
        return os_map_address_taken;
    }
    if (at == MAP_FAILED) {
        close(fd);
        if (error == EEXIST) {
            return os_map_address_taken;
        }
        say(why, why_size, "cannot map", path, error);
        return os_map_failed;
    }
    mapped_file.store(fd);
    guard_segment();
    *seg = static_cast<node_segment*>(at);
    return os_mapped;
}

void os_unmap_segment(node_segment* seg) {
    munmap(seg, node_segment_size);
    int fd = mapped_file.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

os_create_status os_create_segment(const char* path, node_segment** seg, char* why,
                                   unsigned why_size) {
    bool missing = false;
    int fd = os_open_node_file(path, O_RDWR | O_CREAT | O_EXCL, &missing, why, why_size);
    if (fd < 0) {
        return errno == EEXIST ? os_create_exists : os_create_failed;
    }
    // Every block allocated now: a sparse file would fail the first touch of a page when the
    // file system is full, with SIGBUS in whichever process made it.
    int allocated = posix_fallocate(fd, 0, node_segment_size);
    if (allocated != 0) {
        say(why, why_size, "cannot allocate", path, allocated);
        close(fd);
        unlink(path);
        return os_create_failed;
    }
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
