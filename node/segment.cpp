// The node's directory and segment: where the node lives, creating and removing it, mapping the
// segment at its fixed address, the node lock, and the monitor's state as the node keeps it.
// Any thread of any process of the node.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "node/node.h"
#include "node/records.h"
#include "node/sync.h"

namespace {

// Process-wide, set once under their pthread_once and only read afterwards.
pthread_once_t directory_once = PTHREAD_ONCE_INIT;
char directory[PATH_MAX];
bool directory_is_default;

pthread_once_t attach_once = PTHREAD_ONCE_INIT;
node_segment* attached;
char failure[PATH_MAX + 200];
std::atomic<bool> failure_reported{false};

void resolve_directory() {
    const char* dir = std::getenv("QVX_NODE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        std::snprintf(directory, sizeof directory, "%s", dir);
        return;
    }
    directory_is_default = true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        std::snprintf(directory, sizeof directory, "%s/qvx-node", runtime);
    } else {
        std::snprintf(directory, sizeof directory, "/tmp/qvx-node-%u",
                      static_cast<unsigned>(getuid()));
    }
}

// The per-user default may lie in a directory that every user writes (/tmp): take it only when
// it is a directory of ours that nobody else may write.
bool default_directory_safe(char* why, unsigned why_size) {
    if (!directory_is_default) {
        return true;
    }
    struct stat st;
    if (lstat(directory, &st) != 0) {
        return true; // not there yet: whoever creates it makes it ours
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        std::snprintf(why, why_size,
                      "%s is not a directory of this user that only this user may write; "
                      "choose a node directory with --node or QVX_NODE_DIR",
                      directory);
        return false;
    }
    return true;
}

void map_segment() {
    if (!default_directory_safe(failure, sizeof failure)) {
        return;
    }
    char path[PATH_MAX];
    node_file(path, sizeof path, node_segment_file);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            std::snprintf(failure, sizeof failure, "no node in %s (qvxnode init creates one)",
                          directory);
        } else {
            std::snprintf(failure, sizeof failure, "cannot open %s: %s", path,
                          std::strerror(errno));
        }
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(node_segment_size)) {
        std::snprintf(failure, sizeof failure, "%s is no node segment of this build", path);
        close(fd);
        return;
    }
    void* want = reinterpret_cast<void*>(node_base_address);
    void* at = mmap(want, node_segment_size, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    int error = errno;
    close(fd);
    if (at == MAP_FAILED || at != want) {
        if (at != MAP_FAILED) {
            munmap(at, node_segment_size); // a kernel that ignored the flag put it elsewhere
        }
        if (at != MAP_FAILED || error == EEXIST) {
            std::snprintf(failure, sizeof failure,
                          "cannot map the node segment at 0x%08lX: that address is taken in "
                          "this process",
                          static_cast<unsigned long>(node_base_address));
        } else {
            std::snprintf(failure, sizeof failure, "cannot map %s: %s", path, std::strerror(error));
        }
        return;
    }
    auto* seg = static_cast<node_segment*>(at);
    if (std::memcmp(seg->header.magic, node_magic, sizeof node_magic) != 0 ||
        seg->header.layout != node_layout_version || seg->header.size != node_segment_size) {
        std::snprintf(failure, sizeof failure, "%s is not an initialised node segment", path);
        munmap(at, node_segment_size);
        return;
    }
    attached = seg;
}

int32_t fail_with(char* why, unsigned why_size, int32_t rc, const char* what, const char* path) {
    std::snprintf(why, why_size, "%s %s: %s", what, path, std::strerror(errno));
    return rc;
}

} // namespace

const char* node_rc_text(int32_t rc) {
    switch (rc) {
    case node_ok:
        return "done";
    case node_rc_no_node:
        return "the node cannot be attached";
    case node_rc_bad_argument:
        return "an argument names nothing of the node";
    case node_rc_no_resource:
        return "no such resource on this node";
    case node_rc_monitor_running:
        return "another monitor is attached to this node";
    case node_rc_timeout:
        return "the wait timed out";
    case node_rc_no_process:
        return "the node has no process entry for that pid";
    case node_rc_full:
        return "the node has no room left";
    case node_rc_not_holder:
        return "the caller does not hold that semaphore";
    case node_rc_no_monitor:
        return "no monitor serves the command block";
    case node_rc_bad_message:
        return "no such request message";
    case node_rc_not_attached:
        return "the caller is not the attached monitor";
    case node_rc_failed:
        return "a system call failed";
    case node_rc_exists:
        return "that pid has a process entry already";
    case node_rc_refused:
        return "the monitor could not open the process";
    default:
        return "unknown return code";
    }
}

const char* node_directory() {
    pthread_once(&directory_once, resolve_directory);
    return directory;
}

void node_file(char* out, unsigned size, const char* file) {
    int n = std::snprintf(out, size, "%s/%s", node_directory(), file);
    if (n < 0 || static_cast<unsigned>(n) >= size) {
        out[0] = '\0'; // a directory too long for a path names no file
    }
}

node_segment* node_attach(bool report) {
    node_directory();
    pthread_once(&attach_once, map_segment);
    if (attached == nullptr && report && !failure_reported.exchange(true)) {
        std::fprintf(stderr, "qvx node: %s\n", failure);
    }
    return attached;
}

const char* node_failure() {
    return failure;
}

int32_t node_create(char* why, unsigned why_size) {
    const char* dir = node_directory();
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        return fail_with(why, why_size, node_rc_failed, "cannot create", dir);
    }
    if (!default_directory_safe(why, why_size)) {
        return node_rc_failed;
    }
    char path[PATH_MAX];
    node_file(path, sizeof path, node_segment_file);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            std::snprintf(why, why_size, "a node exists in %s already", dir);
            return node_rc_exists;
        }
        return fail_with(why, why_size, node_rc_failed, "cannot create", path);
    }
    if (ftruncate(fd, node_segment_size) != 0) {
        int32_t rc = fail_with(why, why_size, node_rc_failed, "cannot size", path);
        close(fd);
        unlink(path);
        return rc;
    }
    // Set up anywhere: nothing in the segment depends on where this process maps it.
    void* at = mmap(nullptr, node_segment_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (at == MAP_FAILED) {
        int32_t rc = fail_with(why, why_size, node_rc_failed, "cannot map", path);
        unlink(path);
        return rc;
    }
    auto* seg = static_cast<node_segment*>(at);
    bool ok = robust_init(&seg->header.lock.mutex) && robust_init(&seg->nib.semaphore) &&
              robust_init(&seg->rd.queue_semaphore);
    std::memcpy(seg->rd.resource_name, node_monitor_resource, sizeof node_monitor_resource);
    seg->header.layout = node_layout_version;
    seg->header.size = node_segment_size;
    // The magic last: a segment without it is not taken for a node.
    if (ok) {
        std::memcpy(seg->header.magic, node_magic, sizeof node_magic);
    }
    ok = msync(at, node_segment_size, MS_SYNC) == 0 && ok;
    munmap(at, node_segment_size);
    if (!ok) {
        std::snprintf(why, why_size, "cannot set up the semaphores of %s", path);
        unlink(path);
        return node_rc_failed;
    }
    const char* files[] = {node_log_file, node_journal_file};
    for (const char* file : files) {
        node_file(path, sizeof path, file);
        int f = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (f >= 0) {
            close(f);
        }
    }
    node_journal("CREATED", {{"node", dir}});
    return node_ok;
}

int32_t node_remove(char* why, unsigned why_size) {
    const char* files[] = {node_segment_file, node_log_file, node_journal_file,
                           node_monitor_output_file};
    char path[PATH_MAX];
    for (const char* file : files) {
        node_file(path, sizeof path, file);
        if (unlink(path) != 0 && errno != ENOENT) {
            return fail_with(why, why_size, node_rc_failed, "cannot remove", path);
        }
    }
    if (rmdir(node_directory()) != 0 && errno != ENOENT) {
        if (errno == ENOTEMPTY || errno == EEXIST) {
            std::snprintf(why, why_size, "%s holds other files: left in place", node_directory());
            return node_ok;
        }
        return fail_with(why, why_size, node_rc_failed, "cannot remove", node_directory());
    }
    return node_ok;
}

void node_lock(node_segment* seg) {
    bool recovered = false;
    robust_take(&seg->header.lock.mutex, &seg->header.lock.holder, "NODE", -1, &recovered);
}

void node_unlock(node_segment* seg) {
    robust_give(&seg->header.lock.mutex, &seg->header.lock.holder);
}

bool process_alive(int32_t pid) {
    if (pid <= 0) {
        return false;
    }
    if (kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    // A zombie has ended: only its exit status waits for its parent.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno != ENOENT;
    }
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return true;
    }
    text[n] = '\0';
    const char* end_of_name = std::strrchr(text, ')');
    if (end_of_name == nullptr || end_of_name[1] == '\0') {
        return true;
    }
    char state = end_of_name[2];
    return state != 'Z' && state != 'X';
}

uint32_t node_monitor(node_segment* seg, int32_t* pid) {
    node_lock(seg);
    uint32_t state = seg->header.monitor_state;
    int32_t monitor = seg->header.monitor_pid;
    if (state != monitor_none && !process_alive(monitor)) {
        node_set_monitor(seg, monitor_none, 0);
        node_journal("LOST", {{"monitor", monitor}});
        state = monitor_none;
        monitor = 0;
    }
    node_unlock(seg);
    if (pid != nullptr) {
        *pid = monitor;
    }
    return state;
}

void node_set_monitor(node_segment* seg, uint32_t state, int32_t pid) {
    seg->header.monitor_state = state;
    seg->header.monitor_pid = pid;
    std::atomic_ref<uint32_t>(seg->header.monitor_seq).fetch_add(1);
    futex_wake(&seg->header.monitor_seq);
}

void node_wait_monitor(node_segment* seg, uint32_t seen, int32_t milliseconds) {
    futex_wait(&seg->header.monitor_seq, seen, milliseconds);
}

const char* node_monitor_state_name(uint32_t state) {
    switch (state) {
    case monitor_none:
        return "none";
    case monitor_attached:
        return "attached";
    case monitor_serving:
        return "serving";
    case monitor_stopping:
        return "stopping";
    default:
        return "unknown";
    }
}

void node_time_text(char out[node_time_size]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    tm utc{};
    gmtime_r(&seconds, &utc);
    int n = std::snprintf(out, node_time_size, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ",
                          utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                          utc.tm_sec, static_cast<long>(now.tv_nsec / 1000));
    if (n < 0 || n >= node_time_size) {
        out[0] = '\0';
    }
}

int64_t node_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t node_deadline(int32_t timeout_ms) {
    return timeout_ms < 0 ? -1 : node_now_ms() + timeout_ms;
}

int32_t node_ms_left(int64_t deadline) {
    if (deadline < 0) {
        return -1;
    }
    int64_t left = deadline - node_now_ms();
    return left <= 0 ? 0 : static_cast<int32_t>(left);
}
