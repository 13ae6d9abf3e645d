// The measured node and its monitor, through this build's qvxnode.
#include "bench/node_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench/support.h"

const char* const qvxnode_program = QVX_BENCH_QVXNODE;

namespace {

std::string node_dir;
node_segment* segment = nullptr;
bool monitor_running = false;

// The monitor and its keeper are no children of ours: the node names them. Only pids that the
// node still counts as running are ended (an ended pid may be reused).
void end_monitor_by_force() {
    if (segment == nullptr || !monitor_running) {
        return;
    }
    node_header& h = segment->header;
    pid_t pids[] = {h.monitor_state != monitor_none ? h.monitor_pid : 0,
                    h.launched_pid > 0 && h.ended_pid != h.launched_pid ? h.launched_pid : 0,
                    h.keeper_pid};
    for (pid_t pid : pids) {
        if (pid > 0 && process_alive(pid)) {
            kill(pid, SIGKILL);
            // Ours to reap when its keeper ended first: we are the reaper of our descendants.
            reap_process(pid, 2000);
        }
    }
    monitor_running = false;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    return text;
}

// The first line of /proc/PID/<file> that starts with key, or an empty text.
std::string proc_line(pid_t pid, const char* file, const char* key) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text = read_all(fd);
    close(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, std::strlen(key), key) == 0) {
            return line;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return {};
}

} // namespace

node_segment* node_begin(const std::string& work_dir) {
    node_dir = work_dir + "/node";
    setenv("QVX_NODE_DIR", node_dir.c_str(), 1);
    if (node_directory() != node_dir) {
        fail("the node directory was resolved before the benchmark set it");
    }
    if (run_qvxnode({"init"}) != 0) {
        fail("qvxnode init failed in %s", node_dir.c_str());
    }
    segment = node_attach(false);
    if (segment == nullptr) {
        fail("cannot attach the node: %s", node_failure());
    }
    on_failure(end_monitor_by_force);
    return segment;
}

int run_qvxnode(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> all = {qvxnode_program, "--node", node_dir};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        fail("pipe: %s", std::strerror(errno));
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        execv(qvxnode_program, argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        fail("fork: %s", std::strerror(errno));
    }
    own_process(pid);
    // qvxnode start leaves its keeper behind, which holds no pipe of ours (it closes every fd),
    // so reading to the end returns once qvxnode itself has ended.
    std::string text = read_all(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    int64_t deadline = mono_ns() + 120LL * 1000000000;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && mono_ns() < deadline) {
        check_interrupt();
        usleep(1000);
    }
    if (r != pid) {
        end_process(pid);
        fail("qvxnode %s did not end within two minutes", args.empty() ? "" : args[0].c_str());
    }
    reap_process(pid, 0);
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t monitor_start() {
    std::string out;
    monitor_running = true;
    if (run_qvxnode({"start"}, &out) != 0) {
        fail("qvxnode start failed (see %s/monitor.out)", node_dir.c_str());
    }
    pid_t pid = static_cast<pid_t>(std::atoi(out.c_str()));
    if (pid <= 0) {
        fail("qvxnode start printed no pid: %s", out.c_str());
    }
    return pid;
}

bool monitor_stop() {
    std::string out;
    int status = run_qvxnode({"stop"}, &out);
    monitor_running = false;
    if (status != 0 || out != "exit status 0\n") {
        std::fprintf(stderr, "bench: qvxnode stop: %s", out.c_str());
        monitor_running = true;
        end_monitor_by_force();
        return false;
    }
    return true;
}

void node_end(const std::string& work_dir) {
    run_qvxnode({"destroy"});
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
}

int64_t process_cpu_ticks(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::string text = read_all(fd);
    close(fd);
    // Fields after the command's closing parenthesis: 3 state ... 14 utime, 15 stime.
    size_t at = text.rfind(')');
    if (at == std::string::npos) {
        return -1;
    }
    const char* p = text.c_str() + at + 2;
    long long field[16] = {};
    int n = 3;
    while (*p != '\0' && n <= 15) {
        char* end = nullptr;
        if (n >= 4) {
            field[n] = std::strtoll(p, &end, 10);
            p = end;
        } else {
            while (*p != ' ' && *p != '\0') {
                ++p;
            }
        }
        while (*p == ' ') {
            ++p;
        }
        ++n;
    }
    return n > 15 ? field[14] + field[15] : -1;
}

int64_t process_status_kb(pid_t pid, const char* field) {
    std::string key = std::string(field) + ":";
    std::string line = proc_line(pid, "status", key.c_str());
    return line.empty() ? -1 : std::atoll(line.c_str() + key.size());
}

int process_threads(pid_t pid) {
    std::string line = proc_line(pid, "status", "Threads:");
    return line.empty() ? -1 : std::atoi(line.c_str() + 8);
}

int process_fd_count(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(dir)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return n;
}
