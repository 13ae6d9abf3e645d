// The words for a hold of the NIB segment's semaphore (tools/hold_words.h).
#include "tools/hold_words.h"

#include "tools/host.h"

namespace {

// Completes the sentence nib_hold_text begins. A living holder is named by pid, with its command
// only if that can be read; otherwise the nonzero leftovers are told.
std::string who(const node_hold_view& h) {
    if (h.holder_alive) {
        std::string command = host_process_command(h.holder);
        return "by pid " + std::to_string(h.holder) + (command.empty() ? "" : " (" + command + ")");
    }
    std::string text = "with no living holder";
    if (h.holder != 0) {
        text += " (the holder words name pid " + std::to_string(h.holder) + ", which has ended)";
    }
    // Independent of the holder test above, so neither, one or both parentheses may follow.
    if (h.owner != 0) {
        text += " (its lock word names thread " + std::to_string(h.owner) + ")";
    }
    return text;
}

} // namespace

std::string nib_hold_text(const node_hold_view& h) {
    if (!h.too_long) {
        return "the NIB segment's semaphore stays held " + who(h);
    }
    // Whole seconds, the rest dropped: 12900 ms reads as 12 s.
    return "the NIB segment's semaphore has been held for " + std::to_string(h.held_ms / 1000) +
           " s " + who(h) + ": cleanups wait for it (qvxnode repair can release it)";
}
