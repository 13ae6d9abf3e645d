// Test support, Linux: a program run by fork and exec, waited for with a bounded poll of
// waitpid, and ended with SIGKILL when it outlives its limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/tools/tool_runner.h"

// Forks a child that redirects its standard streams and executes the program, while the parent
// polls for its end and then reads both output files into the result. The variable is set in the
// child alone, so the caller's environment stays as it was. A child that cannot redirect exits
// with 126, one that cannot execute with 127.
const bool windows_build = false;

run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& node_dir, const std::string& out_path,
                       const std::string& err_path, int limit_ms) {
    // argv points into these strings, so the vector must be complete first: growing it later could
    // move them.
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    run_result r;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(126);
        }
        setenv("QVX_NODE_DIR", node_dir.c_str(), 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (waited == 0) {
        kill(pid, SIGKILL);
        // Blocks until the killed child is reaped, which leaves no zombie and no more writes from
        // it.
        waitpid(pid, &status, 0);
        r.status = -2;
    } else {
        // exit(3) gives 3; death by a signal or a failed waitpid gives -1.
        r.status = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.out = file_contents(out_path);
    r.err = file_contents(err_path);
    return r;
}
