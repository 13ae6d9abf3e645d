// The node segment's fixed mapping: an address already taken in the process fails with a clear
// message, before anything of the node is used.
#include <sys/mman.h>

#include "node/layout.h"
#include "node/node.h"
#include "tests/e2e/e2e_support.h"

namespace {

// node_test: this process has not mapped the segment yet.
TEST_F(node_test, segment_address_taken_fails_with_a_clear_message) {
    void* taken = mmap(reinterpret_cast<void*>(node_base_address), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(taken, reinterpret_cast<void*>(node_base_address));
    EXPECT_EQ(node_attach(false), nullptr);
    EXPECT_STREQ(node_failure(),
                 "cannot map the node segment at 0x5A000000: that address is taken in this "
                 "process");
    EXPECT_EQ(QVX_GETDSEG(nullptr), node_rc_no_node);
    munmap(taken, 4096);
}

} // namespace
