// qvxnode's exit statuses and messages: each misuse and failure gets its status and one line on
// standard error, each command its help, and a destroyed node is no node.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/node_runtime_fixture.h"

namespace {

struct tool_case {
    std::vector<std::string> args;
    int status;
    const char* says; // part of the one line on standard error
};

TEST_F(node_runtime, qvxnode_exit_statuses_and_messages) {
    const tool_case cases[] = {
        {{"bogus"}, 2, "unknown command bogus"},
        {{}, 2, "no command"},
        {{"ps", "--bogus"}, 2, "unknown option --bogus"},
        {{"cmd", "1"}, 2, "expects 2 operands"},
        {{"cmd", "x", "1"}, 2, "CODE is not a 32-bit number"},
        {{"enlist", "0"}, 2, "not a pid"},
        {{"run", "--name", "MUCH.TOO.LONG.NAME", "--", "true"}, 2, "1 to 16 printable"},
        {{"run"}, 2, "no command to run"},
        {{"sdl", "add"}, 2, "expects 2 operands"},
        {{"cmd", "1", "1"}, 1, "no monitor serves the command block"},
        {{"enlist", "999999999"}, 1, "no running process 999999999"},
        {{"start", "--monitor", "/nonexistent/qvxhlm01"}, 1, "cannot run the monitor"},
    };
    for (const tool_case& c : cases) {
        tool_result r = tool(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
        EXPECT_EQ(r.err.rfind("qvxnode: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    for (const char* command : {"init", "start", "stop", "run", "enlist", "cmd", "ps", "log",
                                "journal", "sdl", "status", "destroy"}) {
        tool_result r = tool({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("Usage: qvxnode ") + command, 0), 0u) << r.out;
    }
    EXPECT_EQ(tool({"--help"}).status, 0);

    EXPECT_EQ(tool({"destroy"}).status, 0);
    tool_result gone = tool({"status"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("no node in"), std::string::npos) << gone.err;
}

} // namespace
