// Tool tests on both targets: a node of its own for each test, made by `qvxnode init` in a
// temporary directory, qvxnode runs with their output, and the node read back. Used from the
// test's main thread. TearDown ends the keeper and the monitor that the node records (by pid
// and start time), then removes the directory; processes that a test starts itself are
// test_child values, which end theirs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/json_line.h"
#include "tests/support/poll.h"
#include "tests/tools/tool_runner.h"

// Generous: the machines are shared, and Wine starts processes slowly.
constexpr int tool_limit_ms = 60000;

class tool_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // qvxnode ARGS... with $QVX_NODE_DIR naming this test's node.
    run_result tool(const std::vector<std::string>& args, int limit_ms = tool_limit_ms);
    // qvxnode ARGS... with $QVX_NODE_DIR naming node_env.
    run_result tool_with(const std::string& node_env, const std::vector<std::string>& args);

    std::vector<json_object> ps();
    // The ps row of the entry of that resource name; empty when there is none.
    json_object row_named(const std::string& name);

    std::string dir;      // the temporary directory
    std::string node_dir; // the node's directory inside it

  private:
    int runs = 0;
};

// One flat JSON object per line; a line that does not parse fails the test.
std::vector<json_object> json_lines_of(const std::string& text);
