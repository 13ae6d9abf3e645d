// The node directory is written by every client of the node: a link in the place of one of its
// files, a directory that others may write, a full file system and a segment cut short are
// input, and none of them may send the monitor's lines elsewhere or end a process with SIGBUS.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "node/client.h"
#include "node/node.h"
#include "tests/e2e/e2e_support.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Ends the processes, by pid and start time, however the test ends: a node that cannot be
// attached any more cannot name them to the fixture's TearDown.
struct ended_at_exit {
    std::vector<node_process> processes;
    ~ended_at_exit() {
        for (const node_process& p : processes) {
            if (process_alive(p)) {
                process_kill(p.pid, p.start);
            }
        }
    }
};

} // namespace

class hostile_files : public node_test {
  protected:
    // After the fixture's TearDown, which ends the node's processes and empties the directory,
    // the small file system that a test mounted there goes, however the test ended.
    void TearDown() override {
        node_test::TearDown();
        if (mounted) {
            umount2(node_dir.c_str(), MNT_DETACH);
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
    bool mounted = false;

    std::string path_of(const std::string& file) const {
        return node_dir + "/" + file;
    }
    // A file outside the node directory, with the text, for a link to point at.
    std::string outside(const std::string& name, const std::string& text) const {
        std::string path = dir + "/outside-" + name;
        std::ofstream(path) << text;
        return path;
    }
    void replace_by_link(const std::string& file, const std::string& target) const {
        unlink(path_of(file).c_str());
        ASSERT_EQ(symlink(target.c_str(), path_of(file).c_str()), 0) << std::strerror(errno);
    }
};

// A link in the place of monitor.out is never written through: start says that the monitor's
// output is not kept, and what the monitor says on standard error goes nowhere else.
TEST_F(hostile_files, monitor_out_replaced_by_a_link_is_left_alone) {
    std::string target = outside("monitor.out", "");
    replace_by_link("monitor.out", target);
    tool_result start = tool({"start"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_TRUE(holds(start.err, "cannot open " + path_of("monitor.out") +
                                     ": a symbolic link stands there: left alone"))
        << start.err;
    // The monitor cannot write its error log, and says so on its standard error.
    unlink(path_of("errorlog").c_str());
    mkdir(path_of("errorlog").c_str(), 0700);
    EXPECT_EQ(tool({"cmd", "99", "0"}).status, 1);
    tool_result status = tool({"status"});
    EXPECT_TRUE(holds(status.out, "write failed")) << status.out;
    EXPECT_EQ(contents(target), "") << "nothing written through the link";
    stop_monitor();
}

// A link in the place of the segment, to a copy of it outside the node, is never attached: every
// process that would map it says what stands there.
TEST_F(hostile_files, segment_replaced_by_a_link_is_not_attached) {
    std::string copy = outside("segment", contents(path_of("segment")));
    replace_by_link("segment", copy);
    tool_result status = tool({"status"});
    EXPECT_NE(status.status, 0);
    EXPECT_TRUE(holds(status.err, "cannot open " + path_of("segment") +
                                      ": a symbolic link stands there: left alone"))
        << status.err;
    pid_t client = fork_client([] {
        uint32_t handle = 0;
        return client_attach("LINKED.QVXNODE", static_cast<int32_t>(getpid()), &handle);
    });
    EXPECT_EQ(read_report(client), node_rc_no_node);
    unlink(path_of("segment").c_str());
    ASSERT_EQ(rename(copy.c_str(), path_of("segment").c_str()), 0);
}

struct directory_case {
    const char* what;
    bool needs_root;
    std::function<void(const std::string&above, const std::string&node)> spoil, mend;
    const char* said; // in the refusal, after the directory's path
};

// A node directory that is a link, that others may write, or that lies under a directory others
// may write without the sticky bit is refused by the tool and by the node runtime, each saying
// which check failed and how to fix it.
TEST_F(hostile_files, node_directory_refusals_name_the_check_that_failed) {
    struct passwd* nobody = getpwnam("nobody");
    struct stat above {};
    ASSERT_EQ(stat(dir.c_str(), &above), 0);
    mode_t above_mode = above.st_mode & 07777;
    const directory_case cases[] = {
        {"a symbolic link", false,
         [](const std::string&, const std::string& node) {
             rename(node.c_str(), (node + ".real").c_str());
             symlink((node + ".real").c_str(), node.c_str());
         },
         [](const std::string&, const std::string& node) {
             unlink(node.c_str());
             rename((node + ".real").c_str(), node.c_str());
         },
         " is a symbolic link: a node directory must be the directory itself"},
        {"mode 0777", false,
         [](const std::string&, const std::string& node) { chmod(node.c_str(), 0777); },
         [](const std::string&, const std::string& node) { chmod(node.c_str(), 0700); },
         " may be written by others (mode 0777): run chmod go-w"},
        {"mode 1777", false,
         [](const std::string&, const std::string& node) { chmod(node.c_str(), 01777); },
         [](const std::string&, const std::string& node) { chmod(node.c_str(), 0700); },
         " may be written by others (mode 1777; the sticky bit still lets them add files)"},
        {"another user's", true,
         [nobody](const std::string&, const std::string& node) {
             EXPECT_EQ(lchown(node.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         [](const std::string&, const std::string& node) {
             EXPECT_EQ(lchown(node.c_str(), geteuid(), getegid()), 0);
         },
         " belongs to user "},
        {"under a directory that others may write", false,
         [](const std::string& parent, const std::string&) { chmod(parent.c_str(), 0777); },
         [above_mode](const std::string& parent, const std::string&) {
             chmod(parent.c_str(), above_mode);
         },
         ", above the node directory, may be written by others without the sticky bit (mode "
         "0777)"},
    };
    for (const directory_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && (geteuid() != 0 || nobody == nullptr)) {
            std::printf("skipped without root and the user nobody: %s\n", c.what);
            continue;
        }
        c.spoil(dir, node_dir);
        tool_result status = tool({"status"});
        pid_t client = fork_client([] {
            uint32_t handle = 0;
            int32_t rc = client_attach("REFUSED.QVXNODE", static_cast<int32_t>(getpid()), &handle);
            return rc == node_rc_no_node ? 0 : rc;
        });
        int32_t attached = read_report(client);
        c.mend(dir, node_dir);
        EXPECT_EQ(status.status, 1);
        std::string named = c.needs_root || std::strncmp(c.said, ",", 1) != 0 ? node_dir : dir;
        EXPECT_TRUE(holds(status.err, "refused as a node directory: " + named + c.said))
            << status.err;
        EXPECT_EQ(attached, 0) << "the runtime refuses it too";
        tool_result mended = tool({"status"});
        EXPECT_EQ(mended.err, "") << "mended";
    }
}

// A node on a file system that has no space left: init allocates the whole segment, so that no
// touch of its pages fails later; a client registers, dies and is cleaned up, while the lines
// that the journal cannot take are counted as lost. The small file system is a tmpfs mounted
// in a mount namespace of this test's own, which goes when its last process ends.
TEST_F(hostile_files, a_full_file_system_loses_lines_but_no_process) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    ASSERT_EQ(tool({"destroy"}).status, 0);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mkdir(node_dir.c_str(), 0700), 0);
    auto mount_small = [&](const char* size) {
        std::string options = std::string("size=") + size + ",mode=0700";
        ASSERT_EQ(mount("tmpfs", node_dir.c_str(), "tmpfs", 0, options.c_str()), 0)
            << std::strerror(errno);
        mounted = true;
    };

    // Too small for the segment: init fails at once and leaves none.
    mount_small("256k");
    tool_result init = tool({"init"});
    EXPECT_EQ(init.status, 1);
    EXPECT_TRUE(
        holds(init.err, "cannot allocate " + path_of("segment") + ": No space left on device"))
        << init.err;
    EXPECT_FALSE(std::filesystem::exists(path_of("segment")));
    ASSERT_EQ(umount(node_dir.c_str()), 0);
    mounted = false;

    mount_small("1m");
    ASSERT_EQ(tool({"init"}).status, 0);
    pid_t monitor = start_monitor();
    // Every block left taken.
    {
        int fd = open(path_of("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        static char block[4096];
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
    // A journal whose last page has room would still take lines: a new one has none.
    unlink(path_of("journal").c_str());
    pid_t client = run_client("FULL.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(client); }, deadline_ms));
    end_process(client);
    ASSERT_TRUE(poll_until([&] { return ps().empty(); }, deadline_ms)) << "cleaned up";
    EXPECT_TRUE(process_alive({monitor, process_start_time(monitor)}));
    tool_result status = tool({"status"});
    EXPECT_TRUE(holds(status.out, "No space left on device")) << status.out;
    EXPECT_TRUE(holds(status.out, "lines lost")) << status.out;
}

// A segment cut short while the monitor serves: the monitor's cleanup meets the lost pages
// without SIGBUS and says once why the node cannot be used; the tools say the segment's size;
// destroy ends the keeper and the monitor, which would go on without their node, and removes it.
TEST_F(hostile_files, a_segment_cut_short_is_a_clear_error_and_destroy_ends_its_processes) {
    pid_t monitor_pid = start_monitor();
    node_segment* seg = node_attach(false);
    ASSERT_NE(seg, nullptr) << node_failure();
    node_monitor_record before = node_read_monitor(seg);
    node_process keeper{before.keeper_pid, before.keeper_start};
    node_process monitor{monitor_pid, before.start};
    ended_at_exit guard{{keeper, monitor}};
    pid_t client = run_client("CUT.QVXNODE");
    ASSERT_TRUE(poll_until([&] { return registered(client); }, deadline_ms));

    ASSERT_EQ(truncate(path_of("segment").c_str(), 8192), 0);
    end_process(client); // the monitor's cleanup for it meets the cut
    EXPECT_TRUE(poll_until(
        [&] {
            return holds(contents(path_of("monitor.out")), "segment file was cut short to 8192");
        },
        deadline_ms))
        << contents(path_of("monitor.out"));
    EXPECT_TRUE(process_alive(monitor)) << "the monitor lives";
#ifndef __SANITIZE_ADDRESS__ // the sanitizer takes SIGBUS itself, so the node leaves it alone
    // A touch of a page past the cut, as a walk over the mapping would make, reads zeros.
    EXPECT_EQ(reinterpret_cast<volatile const char*>(seg)[node_segment_size - 1], 0);
#endif
    EXPECT_EQ(node_attach(false), nullptr) << "this process uses it no more either";

    tool_result status = tool({"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(holds(status.err, path_of("segment") + " has 8192 bytes, not the ")) << status.err;

    tool_result destroy = tool({"destroy"});
    EXPECT_EQ(destroy.status, 0) << destroy.err;
    EXPECT_TRUE(holds(destroy.out, "ended the node's keeper (pid " + std::to_string(keeper.pid)))
        << destroy.out;
    EXPECT_FALSE(process_alive(keeper));
    EXPECT_FALSE(process_alive(monitor));
    EXPECT_FALSE(std::filesystem::exists(node_dir));
}

// destroy refuses while a keeper runs, even between two monitors, where it waits to restart one.
TEST_F(hostile_files, destroy_refuses_while_a_keeper_runs) {
    ASSERT_EQ(tool({"start", "--restart", "on-failure"}).status, 0);
    node_segment* seg = node_attach(false);
    ASSERT_NE(seg, nullptr) << node_failure();
    node_monitor_record now = node_read_monitor(seg);
    hold(now.keeper_pid); // between two monitors, for as long as it is held
    end_process(now.pid);
    int32_t pid = 0;
    ASSERT_TRUE(poll_until([&] { return node_monitor(seg, &pid) == monitor_none; }, deadline_ms));
    tool_result destroy = tool({"destroy"});
    let_go(now.keeper_pid);
    EXPECT_EQ(destroy.status, 1);
    EXPECT_TRUE(
        holds(destroy.err, "the keeper of this node (pid " + std::to_string(now.keeper_pid) + ")"))
        << destroy.err;
    EXPECT_TRUE(std::filesystem::exists(path_of("segment")));
}

// A segment cut short below its header names no keeper or monitor: destroy refuses while they
// map it, naming them, and removes the node once they have ended.
TEST_F(hostile_files, destroy_of_a_segment_without_its_header_waits_for_those_that_map_it) {
    pid_t monitor_pid = start_monitor();
    tool_result status = tool({"status", "--json"});
    std::vector<json_object> rows = json_lines(status.out);
    ASSERT_EQ(rows.size(), 1u) << status.out;
    node_process keeper{static_cast<int32_t>(rows[0]["keeper"].n), 0};
    keeper.start = process_start_time(keeper.pid);
    node_process monitor{monitor_pid, process_start_time(monitor_pid)};
    ended_at_exit guard{{keeper, monitor}};

    ASSERT_EQ(truncate(path_of("segment").c_str(), 0), 0);
    tool_result refused = tool({"destroy"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(holds(refused.err, "qvxhlm01 pid " + std::to_string(monitor.pid))) << refused.err;
    // The keeper is named too while it maps the file. Once it touched a page of the cut
    // segment, that page is its own zero-filled memory and the file no longer mapped there: it
    // then ends by itself, as the node is unusable, when its monitor ends.
    EXPECT_TRUE(
        holds(refused.err, "qvxnode pid " + std::to_string(keeper.pid)) ||
        !holds(contents("/proc/" + std::to_string(keeper.pid) + "/maps"), path_of("segment")))
        << refused.err;
    EXPECT_TRUE(std::filesystem::exists(path_of("segment")));

    for (const node_process& p : {keeper, monitor}) {
        process_kill(p.pid, p.start);
        EXPECT_TRUE(poll_until([&] { return !process_alive(p); }, deadline_ms));
    }
    tool_result destroy = tool({"destroy"});
    EXPECT_EQ(destroy.status, 0) << destroy.err;
    EXPECT_FALSE(std::filesystem::exists(node_dir));
}
