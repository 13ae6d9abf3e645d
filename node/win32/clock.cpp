// Windows: the node's clocks, from the system time in 100 ns units and the performance counter.
#include "node/clock.h"

#include <cstdio>
#include <windows.h>

void node_time_text(char out[node_time_size]) {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    SYSTEMTIME utc{};
    if (!FileTimeToSystemTime(&now, &utc)) {
        out[0] = '\0';
        return;
    }
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    auto micro = static_cast<unsigned long>(ticks.QuadPart % 10000000u / 10u);
    int n = std::snprintf(out, node_time_size, "%04u-%02u-%02uT%02u:%02u:%02u.%06luZ", utc.wYear,
                          utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, micro);
    if (n < 0 || n >= node_time_size) {
        out[0] = '\0';
    }
}

namespace {

// The performance counter in units of 1/scale seconds. Its frequency is fixed at boot.
int64_t counter_in(int64_t scale) {
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    int64_t count = now.QuadPart;
    return count / frequency * scale + count % frequency * scale / frequency;
}

// 100 ns units from 1601 to 1970.
constexpr int64_t unix_epoch_ticks = 116444736000000000LL;

} // namespace

int64_t node_now_ms() {
    return counter_in(1000);
}

int64_t node_now_us() {
    return counter_in(1000000);
}

int64_t node_wall_us() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return (static_cast<int64_t>(ticks.QuadPart) - unix_epoch_ticks) / 10;
}
