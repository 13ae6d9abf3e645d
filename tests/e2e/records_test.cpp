// The node's record files with real processes: rotation by size while several processes write,
// the streaming readers and their last-N reading, files that cannot be read or written, the
// size setting, and destroy on a segment that cannot be read.
//
// Unreadable files: the tests run as root here, and root reads a file of mode 000, so they put a
// directory or a FIFO where the file belongs, and, when the test runs as root, run the tool as
// the user nobody on files that only root may read.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "node/node.h"
#include "node/records.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/rotation_check.h"

namespace {

class records : public node_test {
  protected:
    void SetUp() override {
        node_test::SetUp();
        seg = node_attach(false);
        ASSERT_NE(seg, nullptr) << node_failure();
    }

    std::string path_of(const std::string& file) const {
        return node_dir + "/" + file;
    }

    std::vector<std::string> raw_lines(const std::string& file) const {
        std::ifstream in(path_of(file));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    int64_t size_of(const std::string& file) const {
        struct stat st;
        return stat(path_of(file).c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string read_text(const std::string& file) const {
        std::ifstream in(path_of(file));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    // The status line of a record file ("journal" or "log"), without its name.
    std::string status_of(const std::string& file) {
        tool_result r = tool({"status"});
        // 0 while a monitor serves, 3 when none does: the file lines are there either way.
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(file + " ", 0) == 0) {
                return line.substr(line.find_first_not_of(' ', file.size()));
            }
        }
        return "(no " + file + " line)";
    }

    // Makes the node directory and everything in it the user's (qvxnode takes only a node
    // directory of its own user), with the test's directory open to be searched.
    void hand_node_to(uid_t uid, gid_t gid) {
        chmod(dir.c_str(), 0711);
        EXPECT_EQ(lchown(node_dir.c_str(), uid, gid), 0) << std::strerror(errno);
        for (const auto& entry : std::filesystem::directory_iterator(node_dir)) {
            EXPECT_EQ(lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
        }
    }

    node_segment* seg = nullptr;
};

// An empty file that every user may read, in place of whatever is at the path.
void make_file(const std::string& p) {
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
}

// The user nobody, for the tools that must not read what only root may.
bool nobody(uid_t* uid, gid_t* gid) {
    const passwd* p = getpwnam("nobody");
    if (p == nullptr || geteuid() != 0) {
        return false;
    }
    *uid = p->pw_uid;
    *gid = p->pw_gid;
    return true;
}

// Shared by the writers of a test: they start together and end together.
struct writers_gate {
    std::atomic<int> started;
    std::atomic<int> finished;
};

// Waits until the count reaches the number, for a while at most.
bool wait_count(std::atomic<int>& count, int number) {
    int64_t deadline = node_now_ms() + deadline_ms;
    while (count.load() < number) {
        if (node_now_ms() > deadline) {
            return false;
        }
        sched_yield();
    }
    return true;
}

TEST_F(records, rotation_while_processes_write_loses_and_splits_no_line_and_bounds_the_files) {
    setenv("QVX_LOG_MAX_BYTES", "16K", 1);
    ASSERT_EQ(node_record_limit(), 16384); // the writers fork from here and keep it
    constexpr int writers = 8;
    constexpr int lines = 3000;
    void* shared = mmap(nullptr, sizeof(writers_gate), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* gate = new (shared) writers_gate{{0}, {0}};
    std::vector<pid_t> writing;
    for (int w = 0; w < writers; ++w) {
        writing.push_back(fork_client([w, gate] {
            const char* names[3] = {"WRITER.QVXNODE", "B", "C"};
            auto write_both = [&](int n) {
                std::string pad(static_cast<size_t>((n * 37 + w * 11) % 200), 'p');
                node_journal("LINE", {{"writer", w}, {"n", n}, {"pad", pad.c_str()}});
                const char* inserts[1] = {pad.c_str()};
                return n % 4 != 0 || node_log(n, 603, 'I', w, names, 1, inserts) == 0;
            };
            gate->started.fetch_add(1);
            bool ok = wait_count(gate->started, writers);
            for (int n = 0; n < lines && ok; ++n) {
                ok = write_both(n);
            }
            // The last lines of all come after every writer's burst: they stay in the files.
            gate->finished.fetch_add(1);
            ok = ok && wait_count(gate->finished, writers) && write_both(lines);
            return ok ? 0 : -1;
        }));
    }
    for (pid_t child : writing) {
        ASSERT_EQ(read_report(child), 0);
    }
    munmap(shared, sizeof(writers_gate));

    const int64_t slack = writers * 1024; // lines that land in a file as it is renamed
    expect_whole_lines_within(node_dir, 16384 + slack);
    expect_runs_without_gap(read_journal(), read_log(), writers, lines);
    EXPECT_EQ(status_of("journal"), "ok");
    EXPECT_EQ(status_of("log"), "ok");
}

// A journal line of the record numbered n, padded to about the given length.
std::string record_line(int n, size_t length) {
    std::string line =
        "J\t2026-12-18T10:00:00.000000Z\t1\tLINE\tn\tn" + std::to_string(n) + "\tpad\ts";
    line += std::string(length > line.size() ? length - line.size() : 0, 'p');
    return line;
}

// Reading all, and reading the last N for many N, across both files, blocks of the reader's
// buffer, lines that do not parse and lines too long to take, and a last line without its line
// feed: the last N are always the end of the whole.
TEST_F(records, reading_the_last_records_gives_the_end_of_reading_them_all) {
    std::vector<int> expected; // the records' numbers, as the readers must give them
    std::vector<size_t> boundaries;
    int n = 0;
    for (const char* file : {"journal.1", "journal"}) {
        std::ofstream out(path_of(file), std::ios::trunc);
        for (int i = 0; i < 1500; ++i, ++n) {
            if (i == 400 || i == 900) {
                out << "not a record\n\n"; // skipped: they do not parse
            }
            if (i == 600) {
                out << record_line(-1, record_line_limit + 1) << "\n"; // too long to take
            }
            if (i == 1100) {
                out << record_line(-2, 70000) << "\n"; // longer than the reader's buffer
                boundaries.push_back(expected.size());
            }
            out << record_line(n, 20 + static_cast<size_t>(n * 131 % 400));
            expected.push_back(n);
            if (std::strcmp(file, "journal") != 0 || i != 1499) {
                out << "\n"; // the very last line has no line feed
            }
        }
        boundaries.push_back(expected.size());
    }

    auto numbers = [](size_t last) {
        std::vector<int> got;
        std::string why;
        EXPECT_TRUE(each_journal_record(
            last, [&](const journal_record& r) { got.push_back(static_cast<int>(r.number("n"))); },
            &why))
            << why;
        return got;
    };
    ASSERT_EQ(numbers(all_records), expected);

    std::vector<size_t> lasts = {
        0, 1, 2, 3, expected.size() - 1, expected.size(), expected.size() + 1};
    for (size_t b : boundaries) {
        for (size_t d = 0; d < 3; ++d) {
            lasts.push_back(expected.size() - b + d);
            lasts.push_back(expected.size() - b - d);
        }
    }
    for (size_t last = 5; last < expected.size(); last += 97) {
        lasts.push_back(last);
    }
    for (size_t last : lasts) {
        size_t taken = std::min(last, expected.size());
        std::vector<int> tail(expected.end() - static_cast<long>(taken), expected.end());
        EXPECT_EQ(numbers(last), tail) << "last " << last;
    }
}

struct unreadable_case {
    const char* what;
    const char* command;
    const char* file;
    std::function<void(const std::string&path)> spoil, mend;
    const char* reason;
    bool as_nobody;
};

TEST_F(records, journal_or_log_that_cannot_be_read_fails_with_the_file_and_the_reason) {
    auto replace_by_directory = [](const std::string& p) {
        unlink(p.c_str());
        mkdir(p.c_str(), 0700);
    };
    auto directory_back_to_file = [](const std::string& p) {
        rmdir(p.c_str());
        make_file(p);
    };
    auto remove = [](const std::string& p) { unlink(p.c_str()); };
    auto fifo = [](const std::string& p) {
        unlink(p.c_str());
        mkfifo(p.c_str(), 0600);
    };
    auto file_back = make_file;
    uid_t uid = 0;
    gid_t gid = 0;
    bool can_drop = nobody(&uid, &gid);
    const unreadable_case cases[] = {
        {"journal is a directory", "journal", "journal", replace_by_directory,
         directory_back_to_file, "Is a directory", false},
        {"journal.1 is a directory", "journal", "journal.1",
         [](const std::string& p) { mkdir(p.c_str(), 0700); },
         [](const std::string& p) { rmdir(p.c_str()); }, "Is a directory", false},
        {"errorlog is missing", "log", "errorlog", remove, file_back, "No such file or directory",
         false},
        {"errorlog is a FIFO", "log", "errorlog", fifo, file_back, "not a regular file", false},
        {"errorlog.1 only root may read", "log", "errorlog.1",
         [](const std::string& p) {
             make_file(p);
             chmod(p.c_str(), 0600);
         },
         remove, "Permission denied", true},
        {"journal only root may read", "journal", "journal",
         [](const std::string& p) {
             EXPECT_EQ(lchown(p.c_str(), 0, 0), 0);
             chmod(p.c_str(), 0600);
         },
         // Given back: a file of the node is read only when it is its user's.
         [&](const std::string& p) { EXPECT_EQ(lchown(p.c_str(), uid, gid), 0); },
         "Permission denied", true},
    };
    bool handed = false;
    for (const unreadable_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_nobody && !can_drop) {
            std::printf("skipped without root: %s\n", c.what);
            continue;
        }
        if (c.as_nobody && !handed) {
            hand_node_to(uid, gid); // nobody's node, but for the file a case takes away
            handed = true;
        }
        auto run = [&] { return c.as_nobody ? tool_as(uid, gid, {c.command}) : tool({c.command}); };
        std::string path = path_of(c.file);
        c.spoil(path);
        tool_result r = run();
        c.mend(path);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, std::string("qvxnode: ") + c.command + ": cannot read " + path + ": " +
                             c.reason + "\n");
        tool_result mended = run();
        EXPECT_EQ(mended.status, 0) << "mended: " << mended.err;
    }
}

struct unwritable_case {
    const char* what;
    const char* file;   // errorlog or journal
    const char* status; // its name in status
    std::function<void(const std::string& path)> spoil;
    const char* failure; // the reason, after the path
};

// The monitor that cannot write a record file says so once on its standard error (monitor.out)
// and in the segment, where status shows it, counts the lost lines, and writes again once it
// can.
TEST_F(records, monitor_that_cannot_write_says_so_once_and_status_shows_it) {
    // A symbolic link to a file outside the node directory: never written through.
    auto outside_of = [](const std::string& p) {
        std::filesystem::path file(p);
        return (file.parent_path().parent_path() / ("outside-" + file.filename().string()))
            .string();
    };
    auto by_link = [&](const std::string& p) {
        unlink(p.c_str());
        std::string outside = outside_of(p);
        std::ofstream(outside.c_str()).close();
        symlink(outside.c_str(), p.c_str());
    };
    auto by_directory = [](const std::string& p) {
        unlink(p.c_str());
        mkdir(p.c_str(), 0700);
    };
    const unwritable_case cases[] = {
        {"error log a symbolic link", "errorlog", "log", by_link,
         ": a symbolic link stands there: left alone"},
        {"error log a directory", "errorlog", "log", by_directory, ": Is a directory"},
        {"journal a symbolic link", "journal", "journal", by_link,
         ": a symbolic link stands there: left alone"},
        {"journal a directory", "journal", "journal", by_directory, ": Is a directory"},
    };
    start_monitor();
    int clients = 0;
    // Two lines for the error log (two bad commands), or four for the journal (two deaths,
    // each a DELSDL and a CLEANUP).
    auto make_lines = [&](const std::string& file) {
        for (int i = 0; i < 2; ++i) {
            if (file == "errorlog") {
                // An unknown code is not served: cmd says so and exits 1.
                EXPECT_EQ(tool({"cmd", "99", "0"}).status, 1);
                continue;
            }
            pid_t client = run_client("C" + std::to_string(++clients) + ".QVXNODE");
            EXPECT_TRUE(poll_until(
                [&] {
                    std::vector<json_object> rows = ps();
                    return rows.size() == 1 && rows[0]["handle"].n != -1;
                },
                deadline_ms));
            end_process(client);
            EXPECT_TRUE(poll_until([&] { return ps().empty(); }, deadline_ms)) << "cleaned up";
        }
    };
    std::map<std::string, int> lost;
    for (const unwritable_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = path_of(c.file);
        c.spoil(path);
        make_lines(c.file);
        lost[c.file] += c.file == std::string("errorlog") ? 2 : 4;
        std::string says = status_of(c.status);
        EXPECT_EQ(says.rfind("write failed: cannot ", 0), 0u) << says;
        EXPECT_NE(says.find(path + c.failure), std::string::npos) << says;
        EXPECT_NE(says.find("(" + std::to_string(lost[c.file]) + " lines lost)"), std::string::npos)
            << says;
        std::string out = read_text("monitor.out");
        EXPECT_EQ(occurrences(out, path + c.failure), 1u) << "said once:\n" << out;
        std::string outside = outside_of(path);
        if (access(outside.c_str(), F_OK) == 0) {
            EXPECT_EQ(std::filesystem::file_size(outside), 0u)
                << "nothing written through the link";
            unlink(outside.c_str());
        }

        // Mended: the next line is written, and status says so.
        unlink(path.c_str());
        rmdir(path.c_str());
        make_lines(c.file);
        EXPECT_EQ(status_of(c.status), "ok (" + std::to_string(lost[c.file]) + " lines lost)");
        EXPECT_EQ(occurrences(read_text("monitor.out"), "is written again"),
                  static_cast<size_t>(&c - cases + 1));
    }
    stop_monitor();
}

// A file that cannot be rotated is still written, past its limit, and says why.
TEST_F(records, file_that_cannot_be_rotated_keeps_its_lines_and_says_why) {
    setenv("QVX_LOG_MAX_BYTES", "16384", 1);
    std::string old = path_of("journal.1");
    ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
    std::ofstream(old + "/in-the-way").flush(); // rename cannot replace a directory
    std::string err = dir + "/writer.err";
    pid_t writer = fork_client([err] {
        if (std::freopen(err.c_str(), "w", stderr) == nullptr) {
            return -1;
        }
        for (int n = 0; n < 400; ++n) {
            node_journal("LINE", {{"n", n}, {"pad", std::string(60, 'p').c_str()}});
        }
        std::fflush(stderr);
        return 0;
    });
    ASSERT_EQ(read_report(writer), 0);
    EXPECT_GT(size_of("journal"), 16384) << "kept writing";
    std::vector<std::string> lines = raw_lines("journal");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("\tLINE\t") != l.npos; }),
              400);
    std::string says = status_of("journal");
    EXPECT_EQ(says, "not rotated: cannot rename " + path_of("journal") + ": Is a directory");
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "qvx node: cannot rename " + path_of("journal") +
                              ": Is a directory: the journal grows past 16384 bytes\n");

    unlink((old + "/in-the-way").c_str());
    rmdir(old.c_str());
    pid_t again = fork_client([] {
        node_journal("LINE", {{"n", 400}});
        return 0;
    });
    ASSERT_EQ(read_report(again), 0);
    EXPECT_EQ(status_of("journal"), "ok");
    EXPECT_GT(size_of("journal.1"), 16384) << "rotated at last";
    EXPECT_EQ(count_events("LINE", "n", 400), 1);
}

TEST_F(records, size_setting_takes_bytes_and_binary_units_and_falls_back_on_nonsense) {
    struct setting {
        const char* value;
        int32_t kib; // the limit in KiB
    };
    const int32_t fallback = static_cast<int32_t>(node_record_limit_default >> 10);
    const setting settings[] = {
        {"", fallback},  {"1048576", 1024},         {"64K", 64},
        {"3M", 3 << 10}, {"2g", 2 << 20},           {"100", 16},
        {"0", 16},       {"12x", fallback},         {"-5K", fallback},
        {"K", fallback}, {"9999999999G", fallback}, {"64KB", fallback},
    };
    for (const setting& s : settings) {
        pid_t child = fork_client([&s] {
            setenv("QVX_LOG_MAX_BYTES", s.value, 1);
            if (std::freopen("/dev/null", "w", stderr) == nullptr) {
                return -1;
            }
            return static_cast<int32_t>(node_record_limit() >> 10);
        });
        EXPECT_EQ(read_report(child), s.kib) << "QVX_LOG_MAX_BYTES=" << s.value;
    }
}

struct destroy_case {
    const char* what;
    std::function<void()> spoil;
    bool as_nobody;
    std::string says; // after "qvxnode: destroy: "
};

// destroy refuses a segment it cannot read (it may be a live node's) and says why; one that is
// no node segment of this build goes.
TEST_F(records, destroy_says_that_the_segment_cannot_be_read_and_leaves_the_node) {
    std::string segment = path_of("segment");
    uid_t uid = 0;
    gid_t gid = 0;
    bool can_drop = nobody(&uid, &gid);
    const destroy_case cases[] = {
        {"segment a directory",
         [&] {
             rename(segment.c_str(), (segment + ".kept").c_str());
             mkdir(segment.c_str(), 0700);
         },
         false, "cannot open " + segment + ": Is a directory"},
        {"node directory closed to its own user",
         [&] {
             rmdir(segment.c_str());
             rename((segment + ".kept").c_str(), segment.c_str());
             hand_node_to(uid, gid);
             chmod(node_dir.c_str(), 0600); // its user cannot look inside
         },
         true, "cannot read " + segment + ": Permission denied"},
        {"segment only root may open",
         [&] {
             chmod(node_dir.c_str(), 0700);
             EXPECT_EQ(lchown(segment.c_str(), 0, 0), 0);
             chmod(segment.c_str(), 0600);
         },
         true, "cannot open " + segment + ": Permission denied"},
    };
    for (const destroy_case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        if (c.as_nobody && !can_drop) {
            std::printf("skipped without root: %s\n", c.what);
            continue;
        }
        tool_result r = c.as_nobody ? tool_as(uid, gid, {"destroy"}) : tool({"destroy"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qvxnode: destroy: " + c.says + "\n");
        EXPECT_GE(size_of("journal"), 0) << "the node's files stay";
    }
    if (can_drop) {
        hand_node_to(0, 0);
        chmod(node_dir.c_str(), 0700);
    }
    ASSERT_EQ(truncate(segment.c_str(), 100), 0); // no node segment of this build: it may go
    tool_result r = tool({"destroy"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(size_of("journal"), -1);
    EXPECT_EQ(size_of("segment"), -1);
}

} // namespace
