// End-to-end test support: temporary nodes, qvxnode runs, client processes, JSON lines.
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/journal_events.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "node/node.h"
#include "tests/soak/pid_reuse.h"
#include "tests/support/poll.h"
#include "tests/support/proc.h"
#include "tests/support/qvxnode_run.h"

const char* const qvxnode_program = QVX_E2E_QVXNODE;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t wait_for(pid_t pid, int* status) {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

std::vector<json_object> json_lines(const std::string& text) {
    std::vector<json_object> objects;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        json_object o;
        EXPECT_TRUE(parse_json_line(line, &o)) << "not a JSON object: " << line;
        objects.push_back(o);
    }
    return objects;
}

// Where the tests' directories go: $TMPDIR, else /tmp.
static std::string test_base() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

// Ends the monitor, the process its keeper launched last and the keeper that the node in
// node_dir records, each by its pid and start time; the keeper first, so that it starts no
// monitor again. The header is read from the segment file mapped for reading only: the runtime
// maps one node per process, this test's.
// True when none of them runs any more (or the node has no segment to name them).
static bool end_node_processes(const std::string& node_dir) {
    int fd = open((node_dir + "/" + node_segment_file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    void* at = mmap(nullptr, sizeof(node_header), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (at == MAP_FAILED) {
        return false;
    }
    const node_header& h = *static_cast<const node_header*>(at);
    const node_process keeper{h.keeper_pid, h.keeper_start};
    process_kill(keeper.pid, keeper.start);
    for (int round = 0; round < 2; ++round) {
        process_kill(h.launched_pid, h.launched_start);
        process_kill(h.monitor_pid, h.monitor_start);
        usleep(20000); // a keeper that was on its way to launch one more
    }
    bool gone = poll_until(
        [&] {
            return !process_alive(keeper) && !process_alive({h.launched_pid, h.launched_start}) &&
                   !process_alive({h.monitor_pid, h.monitor_start});
        },
        2000);
    munmap(at, sizeof(node_header));
    return gone;
}

void node_test::end_abandoned_nodes() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(test_base(), error)) {
        if (entry.path().filename().string().rfind("qvx-e2e-", 0) != 0) {
            continue;
        }
        std::ifstream owner(entry.path() / "owner");
        long long pid = 0;
        unsigned long long start = 0;
        // No owner yet: another test is making it. An owner that runs: another test's node.
        if (!(owner >> pid >> start) ||
            process_alive({static_cast<int32_t>(pid), static_cast<uint64_t>(start)})) {
            continue;
        }
        // Kept while what it names still runs: the next start tries again.
        if (end_node_processes((entry.path() / "node").string())) {
            std::filesystem::remove_all(entry.path(), error);
        }
    }
}

std::string node_test::make_test_directory(const node_process& owner) {
    std::string pattern = test_base() + "/qvx-e2e-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return "";
    }
    std::string made = buffer.data();
    std::ofstream(made + "/owner") << owner.pid << ' ' << owner.start << '\n';
    return made;
}

void node_test::SetUp() {
    // A test that ctest ended at its time-out ran no TearDown: the monitor and the keeper that
    // it started, which qvxnode start detached from it, still run. Its owner file names it.
    end_abandoned_nodes();
    dir = make_test_directory(node_self());
    ASSERT_FALSE(dir.empty());
    node_dir = dir + "/node";
    setenv("QVX_NODE_DIR", node_dir.c_str(), 1);
    // The runtime resolves its directory once per process: one test per process, as ctest runs
    // them.
    ASSERT_EQ(std::string(node_directory()), node_dir) << "run each test in a process of its own";
    tool_result init = tool({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
}

// Ends the process that the node names, and waits until it has ended.
static void end_recorded(const node_process& p) {
    if (p.pid > 0 && process_alive(p)) {
        process_kill(p.pid, p.start);
        EXPECT_TRUE(poll_until([p] { return !process_alive(p); }, deadline_ms))
            << "pid " << p.pid << " stays";
    }
}

void node_test::TearDown() {
    // The monitor and its keeper are no children of ours: find them through the node, by pid
    // and start time, since a pid that has ended may be reused. The keeper goes first, so that
    // it starts no monitor again; then whatever monitor it launched last.
    if (node_segment* seg = node_attach(false)) {
        node_header& h = seg->header;
        end_recorded({h.keeper_pid, h.keeper_start});
        for (int round = 0; round < 2; ++round) {
            end_recorded({h.launched_pid, h.launched_start});
            if (h.monitor_state != monitor_none) {
                end_recorded({h.monitor_pid, h.monitor_start});
            }
        }
    }
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
    }
    for (auto& [pid, fd] : release_pipes) {
        close(fd);
    }
    for (auto& [pid, fd] : report_pipes) {
        close(fd);
    }
    for (pid_t pid : children) {
        int status = 0;
        wait_for(pid, &status);
    }
    children.clear();
    reap_all();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The user a child of start_qvxnode runs as: its own (the test's) unless uid is set.
struct run_as {
    bool other = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Starts PROGRAM --node NODE_DIR ARGS with the given fds as its standard input, output and
// error (-1: inherited), as the user. The child's pid, or -1.
static pid_t start_qvxnode(const std::string& node_dir, const std::vector<std::string>& args,
                           int in, int out, int err, run_as user = {},
                           const std::string& program = qvxnode_program) {
    return start_qvxnode(program, node_dir, args, in, out, err, [user] {
        return !user.other ||
               (setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0);
    });
}

// A copy of qvxnode that another user can run: the build tree may lie in a directory that only
// its owner can enter (root's home, a mktemp -d). The copy lives in the test's directory, which
// goes with the test. Empty when it could not be made.
std::string node_test::qvxnode_for_others() {
    std::string bin = dir + "/bin";
    std::string copy = bin + "/qvxnode";
    std::error_code error;
    if (!std::filesystem::exists(copy, error)) {
        std::filesystem::create_directory(bin, error);
        std::filesystem::copy_file(qvxnode_program, copy, error);
        if (error) {
            ADD_FAILURE() << "copy " << qvxnode_program << " to " << copy << ": "
                          << error.message();
            return "";
        }
    }
    // The test's directory is made 0700; the others need to pass through it to the copy.
    chmod(dir.c_str(), 0711);
    chmod(bin.c_str(), 0755);
    chmod(copy.c_str(), 0755);
    return copy;
}

tool_result node_test::tool(const std::vector<std::string>& args, int limit_ms) {
    return run_tool(args, {}, limit_ms);
}

tool_result node_test::tool_as(uid_t uid, gid_t gid, const std::vector<std::string>& args) {
    EXPECT_EQ(geteuid(), 0u) << "only root can run a tool as another user";
    return run_tool(args, {true, uid, gid}, deadline_ms);
}

tool_result node_test::tool_on(const std::string& node, const std::vector<std::string>& args) {
    return run_tool(args, {}, deadline_ms, node);
}

tool_result node_test::run_tool(const std::vector<std::string>& args, const run_as& user,
                                int limit_ms, const std::string& node) {
    static int runs = 0;
    std::string out_path = dir + "/out." + std::to_string(++runs);
    std::string err_path = dir + "/err." + std::to_string(runs);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    tool_result result;
    std::string program = user.other ? qvxnode_for_others() : std::string(qvxnode_program);
    pid_t pid = start_qvxnode(node.empty() ? node_dir : node, args, -1, out, err, user, program);
    close(out);
    close(err);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    int status = 0;
    bool hung = !poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit_ms);
    if (hung) {
        kill(pid, SIGKILL);
        wait_for(pid, &status);
    }
    result.status = hung ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

pid_t node_test::tool_async(const std::vector<std::string>& args, const std::string& out_path) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int out = out_path.empty()
                  ? null
                  : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = start_qvxnode(node_dir, args, null, out, out_path.empty() ? -1 : out);
    close(null);
    if (out != null) {
        close(out);
    }
    if (pid > 0) {
        children.push_back(pid);
    }
    return pid;
}

int node_test::wait_child(pid_t pid, int limit_ms) {
    int status = 0;
    pid_t r = 0;
    bool ended = poll_until(
        [&] {
            r = waitpid(pid, &status, WNOHANG);
            return r != 0;
        },
        limit_ms);
    if (!ended || r != pid) {
        return -1;
    }
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<tool_result> node_test::tools_at_once(const std::vector<std::vector<std::string>>& runs,
                                                  int limit_ms) {
    struct started {
        pid_t pid;
        std::string out_path, err_path;
    };
    std::vector<started> all;
    for (size_t i = 0; i < runs.size(); ++i) {
        started s{-1, dir + "/many-out." + std::to_string(i),
                  dir + "/many-err." + std::to_string(i)};
        int out = open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        s.pid = start_qvxnode(node_dir, runs[i], -1, out, err);
        close(out);
        close(err);
        all.push_back(s);
    }
    int64_t deadline = node_now_ms() + limit_ms;
    std::vector<tool_result> results;
    for (started& s : all) {
        tool_result r;
        int status = 0;
        bool hung =
            s.pid < 0 || !poll_until([&] { return waitpid(s.pid, &status, WNOHANG) == s.pid; },
                                     static_cast<int>(node_ms_left(deadline)));
        if (hung && s.pid > 0) {
            kill(s.pid, SIGKILL);
            wait_for(s.pid, &status);
        }
        r.status = hung ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(s.out_path);
        r.err = read_file(s.err_path);
        results.push_back(r);
    }
    return results;
}

pid_t node_test::run_client(const std::string& name) {
    return tool_async({"run", "--name", name, "--", "sleep", "600"});
}

pid_t node_test::spawn_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        children.push_back(pid);
    }
    return pid;
}

std::vector<pid_t> node_test::spawn_waiters(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // Ends with the test process, whatever happens to it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                pause();
            }
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            break;
        }
        children.push_back(pid);
        pids.push_back(pid);
    }
    return pids;
}

pid_t node_test::fork_client(const std::function<int32_t()>& body) {
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Only this child's own ends: the end of the test's write end must reach it.
        for (auto& [other, fd] : release_pipes) {
            close(fd);
        }
        for (auto& [other, fd] : report_pipes) {
            close(fd);
        }
        close(report[0]);
        close(release[1]);
        int32_t result = body();
        if (write(report[1], &result, sizeof result) != sizeof result) {
            _exit(1);
        }
        char byte;
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    if (pid < 0) {
        close(report[0]);
        close(release[1]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    children.push_back(pid);
    report_pipes[pid] = report[0];
    release_pipes[pid] = release[1];
    return pid;
}

int32_t node_test::read_report(pid_t child, int limit_ms) {
    int fd = report_pipes.at(child);
    pollfd ready{fd, POLLIN, 0};
    int64_t deadline = node_now_ms() + limit_ms;
    int n;
    do {
        n = poll(&ready, 1, node_ms_left(deadline));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        ADD_FAILURE() << "no report from pid " << child << " within " << limit_ms << " ms";
        return INT32_MIN;
    }
    int32_t result = INT32_MIN;
    ssize_t got;
    do {
        got = read(fd, &result, sizeof result);
    } while (got < 0 && errno == EINTR);
    return got == sizeof result ? result : INT32_MIN;
}

void node_test::hold(pid_t pid) {
    EXPECT_EQ(kill(pid, SIGSTOP), 0) << std::strerror(errno);
    // A stop signal reaches the threads one by one, and one still running may serve a request
    // meanwhile: held once every thread is stopped (state T).
    EXPECT_TRUE(poll_until([pid] { return proc_all_threads_in(pid, 'T'); }, deadline_ms))
        << "pid " << pid;
}

void node_test::let_go(pid_t pid) {
    EXPECT_EQ(kill(pid, SIGCONT), 0) << std::strerror(errno);
}

void node_test::end_process(pid_t pid) {
    kill(pid, SIGKILL);
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (*it == pid) {
            int status = 0;
            wait_for(pid, &status);
            children.erase(it);
            break;
        }
    }
}

bool node_test::child_ended(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) {
        return false;
    }
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (*it == pid) {
            children.erase(it);
            break;
        }
    }
    return true;
}

bool node_test::can_force_pids() {
    return access("/proc/sys/kernel/ns_last_pid", W_OK) == 0;
}

void node_test::become_subreaper() {
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << std::strerror(errno);
}

void node_test::reap_all() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::vector<std::string> node_test::run_argv(const std::string& name) const {
    return {qvxnode_program, "--node", node_dir, "run", "--name", name, "--", "sleep", "600"};
}

node_process node_test::sleeper_at(pid_t pid) {
    pid_t got = spawn_at(pid, {"/bin/sleep", "600"});
    if (got != pid) {
        return {-1, 0};
    }
    poll_until([got] { return process_start_time(got) != 0; }, deadline_ms);
    return {got, process_start_time(got)};
}

pid_t node_test::spawn_at(pid_t want, const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    // Other processes of the machine fork meanwhile and may take the pid first; they mostly end
    // soon.
    int64_t deadline = node_now_ms() + deadline_ms;
    pid_t pid = -1;
    do {
        pid = fork_with_pid(want, static_cast<int32_t>(node_ms_left(deadline)));
        if (pid < 0 && errno == EBUSY) {
            usleep(2000);
        }
    } while (pid < 0 && errno == EBUSY && node_now_ms() < deadline);
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid > 0) {
        children.push_back(pid);
    }
    return pid;
}

pid_t node_test::start_monitor() {
    tool_result r = tool({"start"});
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<pid_t>(std::atoi(r.out.c_str()));
}

void node_test::stop_monitor() {
    tool_result r = tool({"stop"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "exit status 0\n");
}

std::vector<json_object> node_test::ps() {
    tool_result r = tool({"ps", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json_lines(r.out);
}

json_object node_test::row_of(pid_t pid) {
    for (json_object& row : ps()) {
        if (row["pid"].n == pid) {
            return row;
        }
    }
    return {};
}

bool node_test::registered(pid_t pid) {
    json_object row = row_of(pid);
    return !row.empty() && row["handle"].n != -1;
}

std::vector<journal_record> node_test::journal() const {
    return read_journal();
}

std::vector<log_record> node_test::log() const {
    return read_log();
}

int node_test::count_events(const std::string& event, const std::string& key, int64_t value) const {
    return count_journal_events(journal(), event, key, value);
}

int node_test::count_events(const std::string& event, const std::string& key,
                            const std::string& value) const {
    return count_journal_events(journal(), event, key, value);
}
