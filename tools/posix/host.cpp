// Linux: what qvxnode asks of the system beyond the node runtime, over POSIX calls, /proc and
// inotify.
#include "tools/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "node/clock.h"
#include "node/files.h"

namespace {

// Always returns false, so a caller can fill in *why and give up in one return statement. The
// error number is passed by value because clean-up calls such as close and unlink may change errno
// before the message is built.
bool failed(std::string* why, const char* what, const char* path, int error) {
    *why = std::string(what) + " " + path + ": " + std::strerror(error);
    return false;
}

// Set by host_catch_interrupt before the handlers are installed; on_interrupt dereferences it
// unchecked.
volatile sig_atomic_t* interrupt_flag = nullptr;

void on_interrupt(int) {
    *interrupt_flag = 1;
}

// Stays -1 when inotify cannot be set up, which makes host_follow_wait fall back to plain
// sleeping.
int follow_watch = -1; // inotify on the node directory

} // namespace

bool host_absolute_path(const char* path, std::string* out, std::string* why) {
    char resolved[PATH_MAX];
    // realpath resolves links and dots but needs the path to exist. A path it cannot resolve is
    // only made absolute as text, so any ".." or link in it remains.
    if (realpath(path, resolved) != nullptr) {
        *out = resolved;
    } else if (path[0] == '/') {
        *out = path;
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *why = std::string("cannot tell the current directory: ") + std::strerror(errno);
            return false;
        }
        *out = std::string(cwd) + "/" + path;
    }
    return true;
}

void host_set_environment(const char* name, const char* value) {
    setenv(name, value, 1);
}

host_directory_check host_check_directory(const char* dir, std::string* why) {
    struct stat st;
    if (lstat(dir, &st) != 0) {
        if (errno == ENOENT) {
            return host_directory_missing;
        }
        failed(why, "cannot examine", dir, errno);
        return host_directory_unknown;
    }
    char reason[PATH_MAX + 400];
    if (!os_check_directory(dir, reason, sizeof reason)) {
        *why = reason;
        return host_directory_refused;
    }
    return host_directory_ours;
}

// An existing entry counts as success with *made false. It may be something other than a
// directory, or belong to another user; host_check_directory tells these apart.
bool host_make_directory(const char* dir, bool* made, std::string* why) {
    *made = mkdir(dir, 0700) == 0;
    return *made || errno == EEXIST || failed(why, "cannot create", dir, errno);
}

bool host_create_new_file(const char* path, std::string* why) {
    // O_EXCL makes the check and the creation one step: if anything already has this name, even a
    // dangling link, open fails and nothing is overwritten.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed(why, "cannot create", path, errno);
    }
    close(fd);
    return true;
}

host_file_kind host_file_at(const char* path, std::string* why) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            return host_nothing;
        }
        failed(why, "cannot read", path, errno);
        return host_unknown_file;
    }
    return S_ISREG(st.st_mode) ? host_regular_file : host_other_file;
}

// Follows symbolic links, unlike host_file_at, and gives -1 for any failure.
int64_t host_file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool host_may_write(const char* path, std::string* why) {
    // A file that does not exist yet passes; its directory is not examined here.
    if (access(path, W_OK) != 0 && errno != ENOENT) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

// Writes the whole text to a temporary file, then renames it over the target, so a reader sees
// either the old content or the new, never a part.
bool host_write_atomically(const char* target, const std::string& text, std::string* why) {
    std::string path = target;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary must share the target's directory, since rename cannot cross file systems. For
    // "/a/b.prom" the pattern is "/a/.b.prom.XXXXXX"; mkostemp replaces the X's in place, hence
    // the writable copy in name.
    std::string temporary = dir + "/." + base + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return failed(why, "cannot write beside", target, errno);
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // simply repeated.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int error = errno;
            close(fd);
            unlink(name.data());
            return failed(why, "cannot write", name.data(), error);
        }
        done += static_cast<size_t>(n);
    }
    // The collector may run as another user: the file is readable by all, as node_exporter's
    // own files are.
    if (fchmod(fd, 0644) != 0 || fsync(fd) != 0 || close(fd) != 0) {
        int error = errno;
        unlink(name.data());
        return failed(why, "cannot write", name.data(), error);
    }
    // Comes after fsync, so that a crash cannot leave the target's name on content that never
    // reached the disk.
    if (rename(name.data(), target) != 0) {
        int error = errno;
        unlink(name.data());
        *why = std::string("cannot rename ") + name.data() + " to " + target + ": " +
               std::strerror(error);
        return false;
    }
    return true;
}

// The process's start time (field 22 of /proc/PID/stat: clock ticks after boot), as wall-clock
// microseconds: now less the time since its start on the boot clock.
int host_process_start_digits() {
    long ticks = sysconf(_SC_CLK_TCK);
    int digits = 0;
    for (long per = 1; per < ticks && digits < 6; per *= 10) {
        ++digits;
    }
    return digits;
}

// The process's start time (field 22 of /proc/PID/stat: clock ticks after boot), as wall-clock
// microseconds: now less the time since its start on the boot clock.
int64_t host_process_started_us(int32_t pid) {
    char path[64], text[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    text[n] = '\0';
    // The name in field 2 is in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) {
        return -1;
    }
    // Field 3 (the state) follows the name; the start time is field 22.
    unsigned long long ticks = 0;
    // The first space after ')' raises this to 3, and the number after the space that makes it 22
    // is read.
    int field = 2;
    for (const char* c = at + 1; *c != '\0'; ++c) {
        if (*c == ' ') {
            ++field;
            if (field == 22) {
                ticks = std::strtoull(c + 1, nullptr, 10);
                break;
            }
        }
    }
    long hz = sysconf(_SC_CLK_TCK);
    timespec boot{};
    if (field != 22 || hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return -1;
    }
    int64_t since_boot_us = static_cast<int64_t>(boot.tv_sec) * 1000000 + boot.tv_nsec / 1000;
    // With hz 100, 12345 ticks are 123450000 us after boot. If the boot clock reads 1000 s, the
    // process started 876.55 s before now.
    return node_wall_us() - (since_boot_us - static_cast<int64_t>(ticks) * 1000000 / hz);
}

// Its arguments separated by spaces.
std::string host_process_command(int32_t pid) {
    // Gives an empty string when the process is gone or has no arguments; a command line beyond
    // 4096 bytes is cut.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    char text[4096];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    std::string out;
    for (ssize_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\0') {
            // Each argument ends in a NUL. The last byte read adds no space, so "a\0b\0" becomes
            // "a b".
            out += i + 1 < n ? " " : "";
        } else if (c < 0x20 || c >= 0x7F) {
            // Control and non-ASCII bytes are spelled out, a newline as \x0A, so they cannot
            // disturb a terminal or break a line.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<int32_t> host_processes_mapping(const char* path) {
    std::vector<int32_t> pids;
    struct stat file;
    DIR* proc = stat(path, &file) == 0 ? opendir("/proc") : nullptr;
    if (proc == nullptr) {
        return pids;
    }
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) {
            continue;
        }
        char maps[64];
        std::snprintf(maps, sizeof maps, "/proc/%ld/maps", pid);
        FILE* in = std::fopen(maps, "re");
        if (in == nullptr) {
            continue; // ended, or another user's
        }
        char line[PATH_MAX + 128];
        while (std::fgets(line, sizeof line, in) != nullptr) {
            unsigned major = 0, minor = 0;
            unsigned long long inode = 0;
            if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
                inode == file.st_ino && makedev(major, minor) == file.st_dev) {
                pids.push_back(static_cast<int32_t>(pid));
                break;
            }
        }
        std::fclose(in);
    }
    closedir(proc);
    return pids;
}

std::string host_process_name(int32_t pid) {
    char path[64], comm[64] = "";
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    if (FILE* f = std::fopen(path, "r")) {
        if (std::fgets(comm, sizeof comm, f) == nullptr) {
            comm[0] = '\0';
        }
        std::fclose(f);
    }
    return comm;
}

std::string host_program_stem(const char* program) {
    const char* base = std::strrchr(program, '/');
    return base != nullptr ? base + 1 : program;
}

bool host_beside_self(const char* name, std::string* path) {
    char self[PATH_MAX];
    // readlink does not terminate its result; the spare byte leaves room for the NUL.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return false;
    }
    self[n] = '\0';
    char* slash = std::strrchr(self, '/');
    if (slash == nullptr) {
        return false;
    }
    *path = std::string(self, static_cast<size_t>(slash + 1 - self)) + name;
    // *path is set even when this is false, so a caller can still name the program it did not
    // find.
    return access(path->c_str(), X_OK) == 0;
}

void host_utc_fields(time_t seconds, tm* fields) {
    gmtime_r(&seconds, fields);
}

void host_local_fields(time_t seconds, tm* fields) {
    localtime_r(&seconds, fields);
}

// Reads the fields as UTC whatever the local time zone, and normalises them in place.
time_t host_utc_to_seconds(tm* fields) {
    return timegm(fields);
}

// The flag must outlive the handlers, which stay installed. The handler does nothing but set it,
// so the program has to look at it between waits.
void host_catch_interrupt(volatile sig_atomic_t* flag) {
    interrupt_flag = flag;
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
}

bool host_output_is_terminal() {
    return isatty(STDOUT_FILENO) != 0;
}

void host_sleep_ms(int32_t milliseconds) {
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

void host_raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // Raising the soft limit up to the hard one needs no privilege. On failure the old limit
        // stays in force.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void host_follow_begin(const char* dir) {
    follow_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (follow_watch >= 0 &&
        inotify_add_watch(follow_watch, dir,
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
        close(follow_watch);
        follow_watch = -1;
    }
}

void host_follow_wait() {
    if (follow_watch < 0) {
        usleep(200000);
        return;
    }
    pollfd p{follow_watch, POLLIN, 0};
    // Returns after a second even without events, so the caller regains control regularly.
    if (poll(&p, 1, 1000) > 0) {
        char events[4096];
        // The events are dropped, as they serve only to wake the caller. Left unread, they would
        // make the next poll return at once; IN_NONBLOCK is what ends this loop when the queue is
        // empty.
        while (read(follow_watch, events, sizeof events) > 0) {
        }
    }
}

// A pidfd: readable from the process's end on.
host_watch host_watch_end(int32_t pid) {
    // The descriptor stays tied to this process even if its number is reused later. It must be
    // given back through host_unwatch.
    return static_cast<host_watch>(syscall(SYS_pidfd_open, pid, 0));
}

void host_unwatch(host_watch watch) {
    if (watch != host_no_watch) {
        close(static_cast<int>(watch));
    }
}

// Puts into *ended the indices in watches, not process numbers. A timeout or a signal leaves it
// empty, and a negative timeout waits without limit. An ended process is reported on each call
// until its watch is left out.
void host_wait_ends(const std::vector<host_watch>& watches, int32_t timeout_ms,
                    std::vector<size_t>* ended) {
    ended->clear();
    std::vector<pollfd> fds;
    for (host_watch w : watches) {
        fds.push_back({static_cast<int>(w), POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) {
        return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ended->push_back(i);
        }
    }
}

int host_run_self(const std::vector<std::string>& arguments, std::string* why) {
    std::vector<char*> argv;
    std::string self = "qvxnode";
    argv.push_back(self.data());
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        failed(why, "cannot start", "qvxnode", errno);
        return -1;
    }
    if (child == 0) {
        execv("/proc/self/exe", argv.data());
        std::fprintf(stderr, "qvxnode: cannot run /proc/self/exe: %s\n", std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool host_process_maps(int32_t pid, const char* segment_path) {
    char resolved[PATH_MAX], maps[64];
    if (realpath(segment_path, resolved) == nullptr) {
        return false;
    }
    std::snprintf(maps, sizeof maps, "/proc/%d/maps", static_cast<int>(pid));
    FILE* file = std::fopen(maps, "re");
    if (file == nullptr) {
        return false;
    }
    // Each line ends in the mapped file's path, after the address, mode, offset, device and
    // inode fields.
    char line[PATH_MAX + 256];
    bool found = false;
    size_t length = std::strlen(resolved);
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n') {
            line[--n] = '\0';
        }
        found = n > length && line[n - length - 1] == ' ' &&
                std::strcmp(line + n - length, resolved) == 0;
    }
    std::fclose(file);
    return found;
}
