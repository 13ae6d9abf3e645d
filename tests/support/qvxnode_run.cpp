// Runs of qvxnode (qvxnode_run.h).
#include "tests/support/qvxnode_run.h"

#include <unistd.h>

#include <cerrno>

pid_t start_qvxnode(const std::string& program, const std::string& node_dir,
                    const std::vector<std::string>& args, int in, int out, int err,
                    const std::function<bool()>& in_child) {
    // Everything the child needs is made before the fork: the child only calls what is safe
    // after a fork of a process with threads.
    std::vector<std::string> all = {program};
    if (!node_dir.empty()) {
        all.insert(all.end(), {"--node", node_dir});
    }
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fds[3] = {in, out, err};
        for (int i = 0; i < 3; ++i) {
            if (fds[i] >= 0) {
                dup2(fds[i], i);
            }
        }
        if (in_child && !in_child()) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string read_to_end(int fd) {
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
