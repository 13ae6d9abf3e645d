// A fleet's metrics through the real parts: two nodes whose metrics files qvxnode writes,
// Debian's prometheus-node-exporter reading them with its textfile collector, and Debian's
// prometheus scraping it and evaluating the package's alert rules. Everything listens on
// 127.0.0.1 only, on ports the kernel picked free, and every server is started and ended by
// this test by its pid (and dies with the test, however it ends: PR_SET_PDEATHSIG).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "node/entries.h"
#include "node/node.h"
#include "node/rc.h"
#include "node/segment.h"
#include "tests/e2e/e2e_support.h"

namespace {

const char* const node_exporter_program = "/usr/bin/prometheus-node-exporter";
const char* const prometheus_program = "/usr/bin/prometheus";

// A port on 127.0.0.1 that nothing listens on now (the kernel's pick; a server that loses it to
// another before it binds fails to start, and is started again on another).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
        port = ntohs(at.sin_port);
    }
    close(fd);
    return port;
}

// GET path from 127.0.0.1:port over HTTP/1.0: the body of a 200 answer, else "".
std::string http_get(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    size_t body = answer.find("\r\n\r\n");
    if (answer.compare(0, 12, "HTTP/1.0 200") != 0 && answer.compare(0, 12, "HTTP/1.1 200") != 0) {
        return "";
    }
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

// Percent-encoding of a query for a URL.
std::string url_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A server of ours: its pid, its port, its output.
struct server {
    pid_t pid = -1;
    int port = -1;
    std::string log;
};

class fleet : public node_test {
  protected:
    void SetUp() override {
        node_test::SetUp();
        if (access(node_exporter_program, X_OK) != 0 || access(prometheus_program, X_OK) != 0) {
            GTEST_SKIP() << "needs Debian's prometheus and prometheus-node-exporter "
                            "(scripts/setup installs them)";
        }
        // The second node in a test directory of its own, which an abandoned run's next
        // SetUp cleans up as it does the first.
        other_dir = make_test_directory(node_self());
        ASSERT_FALSE(other_dir.empty());
        other = other_dir + "/node";
        ASSERT_EQ(tool_on(other, {"init", "--name", "beta"}).status, 0);
        textfiles = dir + "/textfile";
        std::filesystem::create_directory(textfiles);
    }

    void TearDown() override {
        for (server* s : {&prometheus, &exporter}) {
            end_server(*s);
        }
        if (!other.empty()) {
            tool_on(other, {"stop", "--timeout", "5"});
            std::error_code ignored;
            std::filesystem::remove_all(other_dir, ignored);
        }
        node_test::TearDown();
    }

    // Starts argv (with PORT in an argument replaced by a free port) until it answers path on
    // its port; at most three ports.
    void start(server& s, std::vector<std::string> argv, const std::string& ready_path) {
        for (int attempt = 0; attempt < 3 && s.pid < 0; ++attempt) {
            s.port = free_port();
            s.log = dir + "/" + std::filesystem::path(argv[0]).filename().string() + ".log";
            std::vector<std::string> args = argv;
            for (std::string& a : args) {
                size_t at = a.find("PORT");
                if (at != std::string::npos) {
                    a.replace(at, 4, std::to_string(s.port));
                }
            }
            s.pid = spawn(args, s.log);
            bool ready = poll_until(
                [&] { return !alive(s) || !http_get(s.port, ready_path).empty(); }, 20000);
            if (!ready || !alive(s)) {
                end_server(s); // lost its port, or did not come up: another port
            }
        }
        ASSERT_GT(s.pid, 0) << argv[0] << " did not start; its output:\n" << contents(s.log);
    }

    static pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // ends with the test, however the test ends
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(none, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    static bool alive(server& s) {
        int status = 0;
        if (s.pid > 0 && waitpid(s.pid, &status, WNOHANG) == s.pid) {
            s.pid = -1;
        }
        return s.pid > 0;
    }

    // SIGTERM, then SIGKILL after 5 s; reaped either way.
    static void end_server(server& s) {
        if (s.pid <= 0) {
            return;
        }
        kill(s.pid, SIGTERM);
        if (!poll_until([&] { return !alive(s); }, 5000)) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, nullptr, 0);
        }
        s.pid = -1;
    }

    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Both nodes' metrics written where the collector reads them, as the timer would.
    void write_metrics() {
        EXPECT_EQ(tool({"metrics", "--write", textfiles + "/qvx-node.prom"}).status, 0);
        EXPECT_EQ(tool_on(other, {"metrics", "--write", textfiles + "/qvx-beta.prom"}).status, 0);
    }

    // Prometheus's answer to the instant query, as it gave it.
    std::string query(const std::string& promql) {
        return http_get(prometheus.port, "/api/v1/query?query=" + url_encoded(promql));
    }

    // The value of each node's sample in an instant query's answer: node label -> value.
    static std::map<std::string, std::string> by_node(const std::string& answer) {
        std::map<std::string, std::string> values;
        const std::regex sample(R"re("node":"([^"]*)"\},"value":\[[^,]*,"([^"]*)"\])re");
        for (std::sregex_iterator i(answer.begin(), answer.end(), sample), end; i != end; ++i) {
            values[(*i)[1]] = (*i)[2];
        }
        return values;
    }

    // Whether the alert fires for the node, as /api/v1/alerts tells it.
    bool firing(const std::string& alert, const std::string& node) {
        std::string answer = http_get(prometheus.port, "/api/v1/alerts");
        size_t at = 0;
        while ((at = answer.find("{\"labels\":", at)) != std::string::npos) {
            size_t next = answer.find("{\"labels\":", at + 1);
            std::string one = answer.substr(at, next == std::string::npos ? next : next - at);
            if (one.find("\"alertname\":\"" + alert + "\"") != std::string::npos &&
                one.find("\"node\":\"" + node + "\"") != std::string::npos &&
                one.find("\"state\":\"firing\"") != std::string::npos) {
                return true;
            }
            at = at + 1;
        }
        return false;
    }

    std::string other_dir, other, textfiles;
    server exporter, prometheus;
};

TEST_F(fleet, prometheus_sees_both_nodes_and_fires_for_a_failed_cleanup) {
    start_monitor();
    ASSERT_EQ(tool_on(other, {"start"}).status, 0);
    write_metrics();

    start(exporter,
          {node_exporter_program, "--web.listen-address=127.0.0.1:PORT",
           "--collector.disable-defaults", "--collector.textfile",
           "--collector.textfile.directory=" + textfiles},
          "/metrics");
    ASSERT_GT(exporter.port, 0);
    std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          << "rule_files:\n  - " << QVX_ALERT_RULES << "\n"
                          << "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                          << "      - targets: ['127.0.0.1:" << exporter.port << "']\n";
    start(prometheus,
          {prometheus_program, "--config.file=" + config, "--storage.tsdb.path=" + dir + "/tsdb",
           "--web.listen-address=127.0.0.1:PORT"},
          "/-/ready");

    // Both nodes through one collector, told apart by their label.
    std::string up;
    ASSERT_TRUE(poll_until(
        [&] {
            write_metrics();
            up = query("qvx_monitor_up");
            return by_node(up).size() == 2;
        },
        deadline_ms))
        << up << contents(prometheus.log);
    std::printf("query qvx_monitor_up: %s\n", up.c_str());
    EXPECT_EQ(by_node(up), (std::map<std::string, std::string>{{"beta", "1"}, {"node", "1"}}));
    std::string failed;
    ASSERT_TRUE(poll_until(
        [&] {
            write_metrics();
            failed = query("qvx_cleanups_failed_total");
            return by_node(failed)["node"] == "0";
        },
        deadline_ms))
        << failed;

    // A cleanup that fails: the client's entry is taken out of the list behind the node's
    // back, so that the monitor's cleanup after its death finds nothing to clean up.
    pid_t client = run_client("DOOMED.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(client); }, deadline_ms));
    pid_t remover = fork_client([client] {
        node_segment* seg = node_attach(false);
        int32_t rc = QVX_REQ_SEM(&seg->nib.semaphore, 5000);
        qvx_process_entry* entry = nullptr;
        if (rc == node_ok && node_find_entry(seg, client, entry_living, &entry) == node_ok &&
            entry != nullptr) {
            node_remove_entry(seg, entry);
        } else if (rc == node_ok) {
            rc = node_rc_no_process;
        }
        QVX_REL_SEM(&seg->nib.semaphore);
        return rc;
    });
    ASSERT_EQ(read_report(remover), node_ok);
    end_process(client);
    ASSERT_TRUE(
        poll_until([&] { return count_events("CLEANUP", "for", client) == 1; }, deadline_ms));

    ASSERT_TRUE(poll_until(
        [&] {
            write_metrics();
            return firing("QvxCleanupsFailed", "node");
        },
        deadline_ms))
        << http_get(prometheus.port, "/api/v1/alerts");
    std::printf("alerts: %s\n", http_get(prometheus.port, "/api/v1/alerts").c_str());
    EXPECT_FALSE(firing("QvxCleanupsFailed", "beta")) << "the other node failed no cleanup";
    EXPECT_EQ(by_node(query("qvx_cleanups_failed_total"))["node"], "1");
}

} // namespace
