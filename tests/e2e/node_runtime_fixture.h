// The fixture of the node runtime's tests across real processes: a node of its own, mapped in
// the test's process, and what a monitor hands QVX_INIT.
#pragma once

#include "middleware/qvx.h"
#include "node/node.h"
#include "tests/e2e/e2e_support.h"

struct attached_monitor {
    qvx_name_block names{0, node_monitor_resource};
    qvx_init_record init{};
    attached_monitor() {
        init.name_block = &names;
        init.name_block_again = &names;
    }
};

class node_runtime : public node_test {
  protected:
    void SetUp() override {
        node_test::SetUp();
        seg = node_attach(false);
        ASSERT_NE(seg, nullptr) << node_failure();
    }
    node_segment* seg = nullptr;
};
