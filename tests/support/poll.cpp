// Polling with a bound (poll.h).
#include "tests/support/poll.h"

#include <chrono>
#include <thread>

bool poll_until(const std::function<bool()>& condition, int limit_ms, int every_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
    return true;
}
