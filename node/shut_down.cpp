// The monitor's answer to command 3, whoever wrote it (node/shut_down.h).
#include "node/shut_down.h"

#include <atomic>

#include "node/clock.h"
#include "node/process.h"
#include "node/records.h"

namespace {

// The code the control thread found when its wait on the request semaphore returned; the
// monitor reads the block's code right after. A client may rewrite the code while the command
// is served, so the answer looks at both: what was there at the wait's end and what is there at
// the post.
thread_local int32_t code_at_request = qvx_command_none;

qvx_command_block& command(node_segment* seg) {
    return seg->data.fields.command;
}

bool is_monitor(node_segment* seg) {
    return std::atomic_ref<int32_t>(seg->header.monitor_pid).load() == node_own_pid();
}

int32_t code_now(node_segment* seg) {
    return std::atomic_ref<int32_t>(command(seg).code).load();
}

} // namespace

void node_seen_request(node_segment* seg, const uint32_t* word) {
    if (word == &command(seg).request_semaphore && is_monitor(seg)) {
        code_at_request = code_now(seg);
    }
}

void node_seen_answer(node_segment* seg, const uint32_t* word) {
    if (word != &command(seg).done_semaphore || !is_monitor(seg)) {
        return;
    }
    bool shut_down =
        code_at_request == qvx_command_shutdown || code_now(seg) == qvx_command_shutdown;
    code_at_request = qvx_command_none;
    if (shut_down) {
        node_mark_shut_down(seg, std::atomic_ref<int32_t>(seg->nib.holder).load());
    }
}

void node_mark_shut_down(node_segment* seg, int32_t holder) {
    node_watching& w = seg->watching;
    uint32_t epoch = std::atomic_ref<uint32_t>(w.epoch).load();
    std::atomic_ref<uint32_t> marked(w.shut_down_epoch);
    uint32_t was = marked.load();
    if (was == epoch) {
        return;
    }
    std::atomic_ref<int64_t>(w.shut_down_us).store(node_wall_us());
    if (!marked.compare_exchange_strong(was, epoch)) {
        return; // marked by another thread just now
    }
    node_journal("SHUTDOWN", {{"monitor", node_own_pid()}, {"holder", holder}});
}
