// Tool tests on both targets: the fixture.
#include "tests/tools/tool_test.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "node/mapping.h"
#include "node/node.h"

// Gives each test a temporary directory of its own with a node made by `init`, and runs the tool
// against it as a child process. SetUp must succeed first, since the runs take their output paths
// and node directory from what it sets. The `ps` helpers parse the JSON output of such a run.
// TearDown reads the node's header to end the processes it still names, and only then deletes the
// directory.
std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const char* const qvxnode_program_path = QVX_TOOL_TEST_QVXNODE;
const char* const print_words_program = QVX_TOOL_TEST_PRINT_WORDS;

std::vector<json_object> json_lines_of(const std::string& text) {
    std::vector<json_object> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        json_object row;
        // A bad line fails the test but not the parsing: three lines with a bad second one give
        // two rows.
        if (!parse_json_line(line, &row)) {
            ADD_FAILURE() << "not a JSON line: " << line;
            continue;
        }
        rows.push_back(row);
    }
    return rows;
}

void tool_test::SetUp() {
    static int made = 0;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::filesystem::path path;
    std::error_code error;
    // A name already taken returns false without an error, so the loop tries the next number; a
    // real error ends it and fails the assertion below.
    do {
        path = base / ("qvx-tool-" + std::to_string(node_own_pid()) + "-" + std::to_string(++made));
    } while (!std::filesystem::create_directory(path, error) && !error);
    ASSERT_FALSE(error) << path.string() << ": " << error.message();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
    dir = path.string();
    node_dir = (path / "node").string();
    // The runtime of this process reads the node that the tools make.
    std::string setting = "QVX_NODE_DIR=" + node_dir;
    // POSIX putenv keeps this very buffer in the environment, so the string must outlive SetUp.
    static std::string kept;
    kept = setting;
    putenv(kept.data());
    ASSERT_EQ(std::string(node_directory()), node_dir) << "run each test in a process of its own";
    run_result init = tool({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
}

// Ends the process that the node names, and waits until it has ended.
static void end_recorded(const node_process& p) {
    // The start time goes with the pid to tell the recorded process from a later one given the
    // same number.
    if (p.pid > 0 && process_alive(p)) {
        process_kill(p.pid, p.start);
        EXPECT_TRUE(poll_until([p] { return !process_alive(p); }, tool_limit_ms))
            << "pid " << p.pid << " stays";
    }
}

void tool_test::TearDown() {
    // The keeper first, so that it starts no monitor again; then whatever monitor it launched.
    std::error_code ignored;
    if (std::filesystem::exists(node_dir + "/segment", ignored)) {
        if (node_segment* seg = node_attach(false)) {
            node_header& h = seg->header;
            end_recorded({h.keeper_pid, h.keeper_start});
            end_recorded({h.launched_pid, h.launched_start});
            // This may be the launched monitor again; having ended by then, it is skipped.
            if (h.monitor_state != monitor_none) {
                end_recorded({h.monitor_pid, h.monitor_start});
            }
            // Windows removes no file that a process maps, this one included.
            os_unmap_segment(seg);
        }
    }
    std::filesystem::remove_all(dir, ignored);
}

run_result tool_test::tool(const std::vector<std::string>& args, int limit_ms) {
    // The counter is shared with tool_with, so no run overwrites another's output within a test.
    std::string base = dir + "/tool-" + std::to_string(++runs);
    return run_program(qvxnode_program_path, args, node_dir, base + ".out", base + ".err",
                       limit_ms);
}

run_result tool_test::tool_with(const std::string& node_env, const std::vector<std::string>& args) {
    std::string base = dir + "/tool-" + std::to_string(++runs);
    return run_program(qvxnode_program_path, args, node_env, base + ".out", base + ".err",
                       tool_limit_ms);
}

std::vector<json_object> tool_test::ps() {
    run_result r = tool({"ps", "--json"});
    // A failed run is reported, yet whatever it printed is still parsed.
    EXPECT_EQ(r.status, 0) << r.err;
    return json_lines_of(r.out);
}

json_object tool_test::row_named(const std::string& name) {
    for (const json_object& row : ps()) {
        // Rows without a name are passed over, and the first match wins.
        if (row.count("name") != 0 && row.at("name").s == name) {
            return row;
        }
    }
    return {};
}
