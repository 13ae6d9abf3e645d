// The node's clocks: the wall-clock time that its records carry, and a monotonic clock for
// deadlines. The clocks are the platform half (node/posix/clock.cpp); the deadline arithmetic
// over them is the same everywhere. Any thread.
#pragma once

#include <cstdint>

// UTC time, ISO 8601 with microseconds: "2026-12-18T10:00:00.123456Z".
constexpr int node_time_size = 32;
void node_time_text(char out[node_time_size]);

// Milliseconds of the monotonic clock, for deadlines.
int64_t node_now_ms();

// Microseconds of the monotonic clock, for the durations the node measures.
int64_t node_now_us();

// Microseconds of the wall clock since 1970 (UTC), for the times the node keeps in its segment.
int64_t node_wall_us();

// The deadline of a time-out in milliseconds from now; -1 (a negative time-out): no limit.
inline int64_t node_deadline(int32_t timeout_ms) {
    return timeout_ms < 0 ? -1 : node_now_ms() + timeout_ms;
}

// What is left of a deadline, for a wait: -1 for no limit, 0 once it has passed.
inline int32_t node_ms_left(int64_t deadline) {
    if (deadline < 0) {
        return -1;
    }
    int64_t left = deadline - node_now_ms();
    return left <= 0 ? 0 : static_cast<int32_t>(left);
}
