// The measured node and its monitor, through this build's qvxnode.
#include "bench/node_setup.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench/support.h"
#include "tests/support/proc.h"
#include "tests/support/qvxnode_run.h"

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
    // By pid and start time; the keeper first, so that it starts no monitor again.
    node_header& h = segment->header;
    node_process processes[] = {{h.keeper_pid, h.keeper_start},
                                {h.launched_pid, h.launched_start},
                                {h.monitor_pid, h.monitor_start}};
    for (const node_process& p : processes) {
        if (p.pid > 0 && process_kill(p.pid, p.start)) {
            // Ours to reap when its keeper ended first: we are the reaper of our descendants.
            reap_process(p.pid, 2000);
        }
    }
    monitor_running = false;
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
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        fail("pipe: %s", std::strerror(errno));
    }
    std::fflush(nullptr);
    pid_t pid = start_qvxnode(qvxnode_program, node_dir, args, -1, pipe_fds[1], -1);
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        fail("fork: %s", std::strerror(errno));
    }
    own_process(pid);
    // qvxnode start leaves its keeper behind, which holds no pipe of ours (it closes every fd),
    // so reading to the end returns once qvxnode itself has ended.
    std::string text = read_to_end(pipe_fds[0]);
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

void monitor_pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) {
        CPU_SET(cpu, &set);
    } else if (sched_getaffinity(0, sizeof set, &set) != 0) {
        fail("sched_getaffinity: %s", std::strerror(errno));
    }
    std::error_code error;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir, error)) {
        pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        if (sched_setaffinity(tid, sizeof set, &set) != 0) {
            fail("cannot set the CPUs of the monitor's thread %d: %s", tid, std::strerror(errno));
        }
    }
}

int64_t process_cpu_ticks(pid_t pid) {
    uint64_t ticks = 0;
    return proc_cpu_ticks(pid, &ticks) ? static_cast<int64_t>(ticks) : -1;
}

int64_t process_status_kb(pid_t pid, const char* field) {
    return proc_status_number(pid, field);
}

int process_threads(pid_t pid) {
    return static_cast<int>(proc_status_number(pid, "Threads"));
}

int process_fd_count(pid_t pid) {
    return proc_count_fds(pid);
}
