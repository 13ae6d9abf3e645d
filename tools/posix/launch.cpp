// Linux: the processes that qvxnode starts, by fork and exec. The keeper is qvxnode once more,
// in a session of its own; the monitor a child of the keeper; run's command replaces qvxnode's
// own program, so the pid registered is the command's.
#include "tools/launch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node/directory.h"
#include "node/clock.h"
#include "node/files.h"
#include "node/monitor.h"
#include "tools/keeper.h"

namespace {

// Whether the file may be run; *error is errno when not.
bool runnable(const std::string& path, int* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = errno;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = EISDIR;
        return false;
    }
    if (access(path.c_str(), X_OK) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

// Standard input from /dev/null, standard output and error to the node's monitor.out, nothing
// else open: the keeper and the monitor hold no pipe of whoever ran qvxnode. A monitor.out that
// is no regular file of this user (a symbolic link put in its place) is left alone, and the
// output goes to /dev/null.
void detach_stdio() {
    char path[PATH_MAX];
    node_file(path, sizeof path, node_monitor_output_file);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    char why[PATH_MAX + 200];
    auto out = static_cast<int>(os_open_append(path, why, sizeof why));
    if (out < 0) {
        std::fprintf(stderr, "qvxnode: start: %s: the monitor's output is not kept\n", why);
        out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (in >= 0) {
        dup2(in, 0);
    }
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    close_range(3, ~0u, 0);
}

int monitor_cpu = launch_cpu_last; // qvxnode's, passed on to its keeper's command line

// In the monitor's child before its program runs, so that every thread it starts inherits it.
// A CPU that cannot be had leaves the monitor where the system puts it, and says so.
void keep_on_cpu(int cpu) {
    if (cpu == launch_cpu_off) {
        return;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (cpu == launch_cpu_last && sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int c = CPU_SETSIZE - 1; c >= 0 && cpu == launch_cpu_last; --c) {
            cpu = CPU_ISSET(c, &allowed) ? c : cpu;
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        CPU_SET(cpu, &one);
    }
    if (cpu < 0 || sched_setaffinity(0, sizeof one, &one) != 0) {
        std::fprintf(stderr, "qvxnode: start: the monitor is not kept on CPU %d: %s\n", cpu,
                     std::strerror(cpu < 0 ? EINVAL : errno));
    }
}

} // namespace

void launch_set_monitor_cpu(int cpu) {
    monitor_cpu = cpu;
}

int launch_monitor_cpu() {
    return monitor_cpu;
}

launch_found launch_find_command(const char* cmd) {
    launch_found found;
    int error = ENOENT;
    if (std::strchr(cmd, '/') != nullptr) {
        if (runnable(cmd, &error)) {
            found.path = cmd;
            return found;
        }
    } else if (cmd[0] != '\0') {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        int found_error = ENOENT;
        for (size_t at = 0; at <= dirs.size();) {
            size_t end = dirs.find(':', at);
            end = end == std::string::npos ? dirs.size() : end;
            std::string dir = end > at ? dirs.substr(at, end - at) : ".";
            int e = 0;
            std::string candidate = dir + "/" + cmd;
            if (runnable(candidate, &e)) {
                found.path = candidate;
                return found;
            }
            if (e != ENOENT && e != ENOTDIR) {
                found_error = e; // there, but not to be run: remembered as the shell does
            }
            at = end + 1;
        }
        error = found_error;
        found.command_not_found = error == ENOENT;
    }
    found.status = error == ENOENT || error == ENOTDIR ? 127 : 126;
    found.why = std::strerror(error);
    return found;
}

bool launch_may_run(const char* path, std::string* why) {
    if (access(path, X_OK) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

std::string launch_monitor_on_path() {
    const char* path = std::getenv("PATH");
    while (path != nullptr && *path != '\0') {
        const char* end = std::strchr(path, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path);
        std::string candidate = std::string(path, length) + "/qvxhlm01";
        if (length > 0 && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        path = end != nullptr ? end + 1 : nullptr;
    }
    return "";
}

bool launch_keeper(const char* monitor_path, uint32_t policy, node_process* keeper,
                   std::string* why) {
    std::vector<std::string> words = keeper_words(monitor_path, policy);
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // This program by its own path, not /proc/self/exe, whose name ("exe") would become the
    // keeper's process name in ps and pgrep.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *why = std::string("cannot find this program to start the keeper: ") + std::strerror(errno);
        return false;
    }
    self[n] = '\0';
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("cannot start the monitor's keeper: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        setsid();
        detach_stdio();
        // This program once more, so that the keeper's command line names its node.
        execv(self, argv.data());
        std::fprintf(stderr, "qvxnode: start: cannot run the keeper: %s\n", std::strerror(errno));
        _exit(127);
    }
    *keeper = {static_cast<int32_t>(pid), process_start_time(pid)};
    return true;
}

namespace {

volatile sig_atomic_t stop_signal = 0;

void note_stop(int signal) {
    if (stop_signal == 0) {
        stop_signal = signal;
    }
}

void note_child(int) {}

} // namespace

void launch_keeper_signals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_stop; // no SA_RESTART: the keeper's waits end early
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    action.sa_handler = note_child; // a monitor's end cuts the keeper's sleep short
    sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

void launch_note_stop() {
    note_stop(SIGTERM);
}

int launch_stop_signal() {
    return stop_signal;
}

bool launch_is_stop_signal(int32_t signal) {
    return signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGPIPE;
}

bool launch_monitor(const char* path, launched_monitor* monitor, std::string* why) {
    pid_t pid = fork();
    if (pid == 0) {
        keep_on_cpu(monitor_cpu);
        // The keeper's handlers and its ignored SIGPIPE are not the monitor's.
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = SIG_DFL;
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
            sigaction(signal, &action, nullptr);
        }
        char* argv[] = {const_cast<char*>("qvxhlm01"), nullptr};
        execv(path, argv);
        std::fprintf(stderr, "qvxnode: start: cannot run %s: %s\n", path, std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        *why = std::strerror(errno);
        return false;
    }
    monitor->process = {static_cast<int32_t>(pid), process_start_time(pid)};
    return true;
}

bool launch_wait_monitor(launched_monitor& monitor, int32_t limit_ms, int32_t* kind,
                         int32_t* value) {
    int64_t deadline = node_now_ms() + limit_ms;
    int status = 0;
    for (;;) {
        pid_t ended = waitpid(monitor.process.pid, &status, WNOHANG);
        if (ended == monitor.process.pid) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            // Not this keeper's child (never on its own path): its end cannot be known.
            *kind = end_exited;
            *value = -1;
            return true;
        }
        if (node_now_ms() >= deadline) {
            return false;
        }
        usleep(10000);
    }
    if (WIFSIGNALED(status)) {
        *kind = end_signalled;
        *value = WTERMSIG(status);
    } else {
        *kind = end_exited;
        *value = WEXITSTATUS(status);
    }
    return true;
}

bool run_prepare(const std::string&, const std::vector<char*>&, run_child* child, int*,
                 std::string*) {
    child->pid = static_cast<int32_t>(getpid());
    return true;
}

void run_abandon(run_child&) {}

int run_command(run_child&, const std::string& path, const std::vector<char*>& words, int* status,
                std::string* why) {
    std::vector<char*> argv = words;
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv(path.c_str(), argv.data());
    int error = errno;
    if (error == ENOEXEC) {
        // No program the kernel runs: a script without "#!", which a shell hands to sh.
        std::vector<char*> with_sh = {const_cast<char*>("sh"), const_cast<char*>(path.c_str())};
        with_sh.insert(with_sh.end(), words.begin() + 1, words.end());
        with_sh.push_back(nullptr);
        execv("/bin/sh", with_sh.data());
        error = errno;
    }
    *status = error == ENOENT ? 127 : 126;
    *why = std::strerror(error);
    return -1;
}

const char* const launch_kill_name = "SIGKILL";

const char* launch_help_note(const char*) {
    return nullptr;
}
