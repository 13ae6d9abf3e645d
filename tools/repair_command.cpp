// qvxnode repair: the way back from a damaged process list. Takes the NIB segment's semaphore
// (with --release-lock, after freeing it from a holder that keeps it past the wait),
// rebuilds the list from the pool's valid entries (node/repair.h) and says what it did.
#include <cstdio>

#include "middleware/qvx.h"
#include "node/holds.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/repair.h"
#include "tools/command_line.h"
#include "tools/qvxnode.h"

namespace {

// Longer than any use of the semaphore: a hold past it is one that its holder does not end.
constexpr int32_t repair_wait_ms = 5000;

// Takes the NIB segment's semaphore, or fails naming its holder.
void take_nib(node_segment* seg, bool release) {
    const char* command = "repair";
    int32_t rc = QVX_REQ_SEM(&seg->nib.semaphore, repair_wait_ms);
    if (rc == node_rc_timeout) {
        node_process holder{seg->nib.holder, seg->nib.holder_start};
        const char* how = process_alive(holder) ? "running" : "no process";
        if (!release) {
            fail(command,
                 "the NIB segment's semaphore stays held by pid %d (%s); "
                 "--release-lock frees it",
                 static_cast<int>(holder.pid), how);
        }
        rc = node_release_nib_hold(seg);
        if (rc != node_ok) {
            fail(command, "the NIB segment's semaphore held by pid %d (%s) could not be freed: %s",
                 static_cast<int>(holder.pid), how,
                 rc == node_rc_failed ? "end the holding process" : node_rc_text(rc));
        }
        notice(command, "the NIB segment's semaphore held by pid %d (%s): released",
               static_cast<int>(holder.pid), how);
        rc = QVX_REQ_SEM(&seg->nib.semaphore, repair_wait_ms);
    }
    if (rc != node_ok) {
        fail(command, "the NIB segment's semaphore could not be taken: %s", node_rc_text(rc));
    }
}

} // namespace

int cmd_repair(const command_line& line) {
    const char* command = "repair";
    expect_operands(line, 0);
    node_segment* seg = attach_or_fail(command);
    take_nib(seg, (line.given & bit(opt_release_lock)) != 0);
    node_repair_counts counts;
    int32_t rc = node_repair_list(seg, &counts);
    QVX_REL_SEM(&seg->nib.semaphore);
    if (rc != node_ok) {
        fail(command, "the process list could not be rebuilt: %s", node_rc_text(rc));
    }
    std::printf("process list rebuilt: %d entr%s kept, %d of ended processes cleaned up for, %d "
                "dropped\n",
                counts.kept, counts.kept == 1 ? "y" : "ies", counts.swept, counts.dropped);
    if (counts.trimmed != 0) {
        std::printf("%d count%s of the node's picture of the ACBs cut back to its places\n",
                    counts.trimmed, counts.trimmed == 1 ? "" : "s");
    }
    return exit_done;
}
