// Event semaphores over words of the node data segment and the platform half's word waits, and
// the middleware's event-semaphore calls. Called from any thread of any process of the node.
#include "node/events.h"

#include <atomic>

#include "node/clock.h"
#include "node/rc.h"
#include "node/segment.h"
#include "node/shut_down.h"
#include "node/sync.h"

namespace {

std::atomic_ref<uint32_t> word_of(uint32_t* word) {
    return std::atomic_ref<uint32_t>(*word);
}

// An event semaphore is a 4-byte word inside the node data segment.
uint32_t* event_word(void* semaphore) {
    node_segment* seg = node_attach(true);
    if (seg == nullptr) {
        return nullptr;
    }
    auto at = reinterpret_cast<uintptr_t>(semaphore);
    auto begin = reinterpret_cast<uintptr_t>(seg->data.bytes);
    if (at < begin || at + 4 > begin + node_data_size || at % 4 != 0) {
        return nullptr;
    }
    return static_cast<uint32_t*>(semaphore);
}

// What an event call gives for an address that names no event semaphore.
int32_t not_an_event() {
    return node_attach(true) == nullptr ? node_rc_no_node : node_rc_bad_argument;
}

} // namespace

void node_event_reset(uint32_t* word) {
    word_of(word).store(0);
}

void node_event_post(uint32_t* word) {
    word_of(word).store(1);
    os_word_wake(word);
}

int32_t node_event_wait(uint32_t* word, int32_t timeout) {
    int64_t deadline = node_deadline(timeout);
    while (word_of(word).load() == 0) {
        int32_t wait = node_ms_left(deadline);
        if (wait == 0) {
            return node_rc_timeout;
        }
        os_word_wait(word, 0, wait);
    }
    return node_ok;
}

extern "C" {

int32_t QVX_CREATE_EVENT_SEM(void* semaphore) {
    uint32_t* word = event_word(semaphore);
    if (word == nullptr) {
        return not_an_event();
    }
    node_event_reset(word);
    return node_ok;
}

int32_t QVX_RESET_EVENT_SEM(void* semaphore) {
    uint32_t* word = event_word(semaphore);
    if (word == nullptr) {
        return not_an_event();
    }
    node_event_reset(word);
    return node_ok;
}

int32_t QVX_POST_EVENT_SEM(void* semaphore) {
    uint32_t* word = event_word(semaphore);
    if (word == nullptr) {
        return not_an_event();
    }
    node_seen_answer(node_attach(false), word);
    node_event_post(word);
    return node_ok;
}

int32_t QVX_WAIT_EVENT_SEM(void* semaphore, int32_t timeout) {
    uint32_t* word = event_word(semaphore);
    if (word == nullptr) {
        return not_an_event();
    }
    int32_t rc = node_event_wait(word, timeout);
    if (rc == node_ok) {
        node_seen_request(node_attach(false), word);
    }
    return rc;
}

} // extern "C"
