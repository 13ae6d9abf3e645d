// Linux: the node's clocks, from clock_gettime.
#include "node/clock.h"

#include <cstdio>
#include <ctime>

// Two clocks serve here: the text and node_wall_us read real time, which can jump when the system
// clock is set, while node_now_ms and node_now_us read monotonic time, fit for measuring
// intervals.
void node_time_text(char out[node_time_size]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    tm utc{};
    gmtime_r(&seconds, &utc);
    int n = std::snprintf(out, node_time_size, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ",
                          utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                          utc.tm_sec, static_cast<long>(now.tv_nsec / 1000));
    // A cut-off or failed format leaves an empty string, never a partial time.
    if (n < 0 || n >= node_time_size) {
        out[0] = '\0';
    }
}

int64_t node_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Fractions are dropped: 12 s and 345678901 ns give 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t node_now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t node_wall_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
