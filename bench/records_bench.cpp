// Benchmark, Linux: the node's record files. Three figures, each on a node of its own in a
// temporary directory:
//   1. journal lines written per second by node_journal, from one process and from several at
//      once (all appending to the same journal);
//   2. `qvxnode journal` over a large journal: seconds and the reader's peak resident memory;
//   3. death to cleanup with the real monitor: from the SIGKILL of a watched client to the
//      journal's DELSDL and CLEANUP lines for it (their own time stamps, so the benchmark's
//      polling of the journal does not count), with idle clients watched beside it.
// Single-threaded; every process it starts it ends by its pid.
//
//   bench_records [lines per process, default 200000] [journal MiB, default 256]
//                 [death rounds, default 200]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "node/client.h"
#include "node/listing.h"
#include "node/node.h"
#include "node/records.h"
#include "tests/support/qvxnode_run.h"

namespace {

const char* const qvxnode_program = QVX_BENCH_QVXNODE;
constexpr int writer_processes = 4;
constexpr int idle_clients = 60;

int64_t now_ns(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void reap(pid_t pid, int* status = nullptr) {
    int ignored = 0;
    while (waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
    }
}

// qvxnode ARGS with its output to /dev/null; its exit status and its peak resident KiB.
int run_tool(const std::vector<std::string>& args, long* max_rss_kib = nullptr) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = start_qvxnode(qvxnode_program, "", args, -1, null, -1);
    close(null);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (max_rss_kib != nullptr) {
        *max_rss_kib = usage.ru_maxrss;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Microseconds since the epoch of a record's time, "2026-12-18T10:00:00.123456Z".
int64_t record_us(const std::string& time) {
    tm t{};
    int micro = 0;
    if (std::sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &micro) != 7) {
        return -1;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&t)) * 1000000 + micro;
}

void write_lines(int count) {
    for (int i = 0; i < count; ++i) {
        node_journal("BENCH", {{"line", i}, {"for", 12345}, {"name", "BENCH.QVXNODE"}});
    }
}

// Figure 1: lines per second from one process, then from several at once.
void bench_writes(int lines) {
    int64_t start = now_ns(CLOCK_MONOTONIC);
    write_lines(lines);
    double one = lines / (static_cast<double>(now_ns(CLOCK_MONOTONIC) - start) / 1e9);

    start = now_ns(CLOCK_MONOTONIC);
    pid_t writers[writer_processes];
    for (pid_t& w : writers) {
        w = fork();
        if (w == 0) {
            write_lines(lines);
            _exit(0);
        }
    }
    for (pid_t w : writers) {
        reap(w);
    }
    double all =
        writer_processes * lines / (static_cast<double>(now_ns(CLOCK_MONOTONIC) - start) / 1e9);
    std::printf("journal lines written (node_journal, %d lines each)\n", lines);
    std::printf("  1 process:           %10.0f lines/s  (%.2f us a line)\n", one, 1e6 / one);
    std::printf("  %d processes at once: %10.0f lines/s  (%.2f us a line)\n", writer_processes, all,
                1e6 / all);
}

// Figure 2: `qvxnode journal` over a journal of the given size, written here directly.
void bench_reader(const std::string& node_dir, int mebibytes) {
    std::string path = node_dir + "/journal";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    int64_t target = static_cast<int64_t>(mebibytes) << 20;
    int64_t written = 0;
    for (int64_t i = 0; written < target; ++i) {
        int n = std::fprintf(f,
                             "J\t2026-12-18T10:00:00.123456Z\t4242\tCLEANUP\tfor\tn%lld\trc\tn0"
                             "\tname\tsBENCH.QVXNODE\n",
                             static_cast<long long>(i));
        written += n;
    }
    std::fclose(f);
    long rss = 0;
    int64_t start = now_ns(CLOCK_MONOTONIC);
    int status = run_tool({"--node", node_dir, "journal"}, &rss);
    double seconds = static_cast<double>(now_ns(CLOCK_MONOTONIC) - start) / 1e9;
    std::printf("qvxnode journal over %d MiB (%lld bytes)\n", mebibytes,
                static_cast<long long>(written));
    std::printf("  exit status %d, %.2f s (%.0f MiB/s), peak resident %ld KiB\n", status, seconds,
                mebibytes / seconds, rss);
    unlink(path.c_str());
}

// A client of the node, forked from here: registers itself, reports its result through the
// pipe and waits to be killed.
pid_t start_client(int32_t* rc) {
    int report[2];
    if (pipe(report) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        uint32_t handle = 0;
        int32_t result = client_attach("BENCH.QVXNODE", static_cast<int32_t>(getpid()), &handle);
        if (write(report[1], &result, sizeof result) != sizeof result) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(report[1]);
    *rc = -1;
    while (read(report[0], rc, sizeof *rc) < 0 && errno == EINTR) {
    }
    close(report[0]);
    return pid;
}

// Figure 3: death to cleanup through the real monitor.
void bench_deaths(const std::string& node_dir, int rounds) {
    if (run_tool({"--node", node_dir, "start"}) != 0) {
        std::fprintf(stderr, "qvxnode start failed\n");
        std::exit(1);
    }
    std::vector<pid_t> idle;
    for (int i = 0; i < idle_clients; ++i) {
        int32_t rc = 0;
        idle.push_back(start_client(&rc));
        if (rc != 0) {
            std::fprintf(stderr, "an idle client could not register: %d\n", rc);
            std::exit(1);
        }
    }
    std::vector<double> to_delsdl, to_cleanup;
    for (int round = 0; round < rounds; ++round) {
        int32_t rc = 0;
        pid_t client = start_client(&rc);
        if (rc != 0) {
            std::fprintf(stderr, "the client could not register: %d\n", rc);
            std::exit(1);
        }
        int64_t killed_us = now_ns(CLOCK_REALTIME) / 1000;
        kill(client, SIGKILL);
        reap(client);
        int64_t deadline = now_ns(CLOCK_MONOTONIC) + 10000000000LL;
        int64_t delsdl = -1, cleanup = -1;
        while (cleanup < 0 && now_ns(CLOCK_MONOTONIC) < deadline) {
            usleep(2000);
            std::vector<journal_record> records = read_journal();
            // The DELSDL of this death is the last one before its CLEANUP.
            for (const journal_record& r : records) {
                if (r.event == "DELSDL") {
                    delsdl = record_us(r.time);
                } else if (r.event == "CLEANUP" && r.number("for") == client) {
                    cleanup = record_us(r.time);
                    break;
                }
            }
        }
        if (cleanup < 0) {
            std::fprintf(stderr, "no CLEANUP for %d within 10 s\n", static_cast<int>(client));
            std::exit(1);
        }
        to_delsdl.push_back(static_cast<double>(delsdl - killed_us));
        to_cleanup.push_back(static_cast<double>(cleanup - killed_us));
    }
    for (pid_t pid : idle) {
        kill(pid, SIGKILL);
        reap(pid);
    }
    run_tool({"--node", node_dir, "stop"});
    std::printf("death to cleanup, %d rounds, %d idle clients watched beside\n", rounds,
                idle_clients);
    std::printf("  SIGKILL to DELSDL line:  median %8.1f us   p99 %8.1f us\n",
                percentile(to_delsdl, 0.5), percentile(to_delsdl, 0.99));
    std::printf("  SIGKILL to CLEANUP line: median %8.1f us   p99 %8.1f us\n",
                percentile(to_cleanup, 0.5), percentile(to_cleanup, 0.99));
}

} // namespace

int main(int argc, char** argv) {
    int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
    int mebibytes = argc > 2 ? std::atoi(argv[2]) : 256;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    if (lines < 1 || mebibytes < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [lines per process] [journal MiB] [death rounds]\n",
                     argv[0]);
        return 2;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "qvx-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string node_dir = dir + "/node";
    setenv("QVX_NODE_DIR", node_dir.c_str(), 1);
    if (run_tool({"--node", node_dir, "init"}) != 0 || node_attach(true) == nullptr) {
        std::fprintf(stderr, "cannot create the node in %s\n", node_dir.c_str());
        return 1;
    }
    bench_writes(lines);
    unlink((node_dir + "/journal").c_str());
    unlink((node_dir + "/journal.1").c_str());
    bench_reader(node_dir, mebibytes);
    bench_deaths(node_dir, rounds);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
