// `qvxnode start --foreground` as systemd runs it (Linux): the test plays systemd's part with a
// datagram socket named by $NOTIFY_SOCKET and $WATCHDOG_USEC, since no systemd runs as process
// 1 here. READY=1 comes only once the monitor serves (a monitor slow to start shows a READY
// sent too early), WATCHDOG=1 only while the monitor answers (none while it is held still), and
// SIGTERM to the keeper is the monitor's orderly stop with exit 0.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "node/process.h"
#include "tests/support/child.h"
#include "tests/tools/tool_test.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct datagram {
    double at_s; // since the test began to listen
    std::string text;
};

// The service manager's end: a datagram socket at a path or an abstract name ("@...").
class notify_socket {
  public:
    explicit notify_socket(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                  (name[0] == '@' ? 0 : 1));
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
        began_ = clock_type::now();
    }
    ~notify_socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (name_[0] == '/') {
            unlink(name_.c_str());
        }
    }
    bool bound() const {
        return bound_;
    }

    // The datagrams that come within limit_ms; stops early at one that holds until.
    std::vector<datagram> receive(int limit_ms, const std::string& until = "") {
        std::vector<datagram> got;
        auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
                    .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                return got;
            }
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                continue;
            }
            std::chrono::duration<double> at = clock_type::now() - began_;
            got.push_back({at.count(), std::string(buffer, static_cast<size_t>(n))});
            seen.push_back(got.back());
            if (!until.empty() && got.back().text.find(until) != std::string::npos) {
                return got;
            }
        }
    }

    std::vector<datagram> seen; // all of them, for the test's output

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
    clock_type::time_point began_;
};

int count_with(const std::vector<datagram>& got, const std::string& text) {
    int n = 0;
    for (const datagram& d : got) {
        n += d.text.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

class systemd_notify : public tool_test {
  protected:
    // A monitor that takes a second before it starts: a READY sent at its launch would come
    // while the node still shows no monitor serving.
    std::string slow_monitor() {
        std::string path = dir + "/slow-monitor";
        std::ofstream script(path);
        script << "#!/bin/sh\nsleep 1\nexec " << QVX_TEST_MONITOR << "\n";
        script.close();
        chmod(path.c_str(), 0755);
        return path;
    }

    json_object status() {
        std::vector<json_object> lines = json_lines_of(tool({"status", "--json"}).out);
        return lines.size() == 1 ? lines[0] : json_object{};
    }

    int journal_count(const std::string& event, const std::string& key, int64_t value) {
        int n = 0;
        for (const json_object& line : json_lines_of(tool({"journal", "--json"}).out)) {
            n += line.at("event").s == event && line.count(key) != 0 && line.at(key).n == value ? 1
                                                                                                : 0;
        }
        return n;
    }

    // Starts the keeper in the foreground with the environment that systemd gives it.
    bool start_foreground(test_child& keeper, const std::string& socket_name,
                          const char* watchdog_usec) {
        setenv("NOTIFY_SOCKET", socket_name.c_str(), 1);
        if (watchdog_usec != nullptr) {
            setenv("WATCHDOG_USEC", watchdog_usec, 1);
        }
        std::string out = dir + "/foreground.out";
        bool started = start_program(
            keeper, qvxnode_program_path,
            {"--node", node_dir, "start", "--foreground", "--monitor", slow_monitor()},
            out.c_str());
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        return started;
    }

    void print_exchange(const notify_socket& socket) {
        for (const datagram& d : socket.seen) {
            std::string shown = d.text;
            for (char& c : shown) {
                c = c == '\n' ? '|' : c;
            }
            std::printf("  %7.3f s  %s\n", d.at_s, shown.c_str());
        }
    }
};

TEST_F(systemd_notify, ready_after_serving_watchdog_while_answering_sigterm_stops_in_order) {
    notify_socket socket(dir + "/notify");
    ASSERT_TRUE(socket.bound());
    test_child keeper;
    ASSERT_TRUE(start_foreground(keeper, dir + "/notify", "400000")); // pings every 200 ms

    std::vector<datagram> got = socket.receive(tool_limit_ms, "READY=1");
    ASSERT_EQ(count_with(got, "READY=1"), 1) << "no READY=1";
    json_object now = status();
    EXPECT_EQ(now["monitor"].s, "serving") << "READY=1 before the monitor served";
    EXPECT_EQ(now["keeper"].n, keeper.pid) << "the keeper is the process systemd started";
    EXPECT_NE(got.back().text.find("STATUS=serving: monitor pid"), std::string::npos);
    int32_t monitor = static_cast<int32_t>(now["pid"].n);
    ASSERT_GT(monitor, 0);

    EXPECT_GE(count_with(socket.receive(1200), "WATCHDOG=1"), 3) << "no pings while serving";
    // Held still, the monitor answers nothing: the pings stop (one check may be under way).
    ASSERT_EQ(kill(monitor, SIGSTOP), 0);
    socket.receive(600);
    EXPECT_EQ(count_with(socket.receive(1500), "WATCHDOG=1"), 0) << "pings for a held monitor";
    ASSERT_EQ(kill(monitor, SIGCONT), 0);
    EXPECT_GE(count_with(socket.receive(3000), "WATCHDOG=1"), 1) << "no pings once it goes on";

    uint64_t monitor_start = process_start_time(monitor);
    ASSERT_EQ(kill(static_cast<pid_t>(keeper.pid), SIGTERM), 0);
    got = socket.receive(tool_limit_ms, "STOPPING=1");
    EXPECT_EQ(count_with(got, "STOPPING=1"), 1);
    EXPECT_EQ(wait_child(keeper, tool_limit_ms), 0) << "SIGTERM's stop exits 0";
    EXPECT_FALSE(process_alive({monitor, monitor_start}));
    EXPECT_EQ(journal_count("ACK", "code", 2), 1) << "the stop request was not acknowledged";
    EXPECT_EQ(journal_count("ENDED", "status", 0), 1);
    EXPECT_EQ(journal_count("SIGNAL", "signal", SIGTERM), 1);
    std::printf("The notifications as the test received them (| for a line feed):\n");
    print_exchange(socket);
}

// An abstract socket name; without WatchdogSec= no pings at all.
TEST_F(systemd_notify, an_abstract_socket_gets_ready_and_no_pings_without_a_watchdog) {
    std::string name = "@qvx-notify-test-" + std::to_string(getpid());
    notify_socket socket(name);
    ASSERT_TRUE(socket.bound());
    test_child keeper;
    ASSERT_TRUE(start_foreground(keeper, name, nullptr));
    EXPECT_EQ(count_with(socket.receive(tool_limit_ms, "READY=1"), "READY=1"), 1);
    EXPECT_EQ(count_with(socket.receive(1000), "WATCHDOG=1"), 0);
    ASSERT_EQ(kill(static_cast<pid_t>(keeper.pid), SIGINT), 0);
    EXPECT_EQ(count_with(socket.receive(tool_limit_ms, "STOPPING=1"), "STOPPING=1"), 1);
    EXPECT_EQ(wait_child(keeper, tool_limit_ms), 0) << "SIGINT's stop exits 0";
}

} // namespace
