// The Windows benchmark's memory shared with its processes (bench_windows and its
// bench_windows_client processes, under Wine): a named file mapping of a header and one slot per
// client. The benchmark gives orders through each client's standard input (one letter each);
// the client answers in its slot, and the benchmark polls the slot's state. Times are
// QueryPerformanceCounter readings in nanoseconds, the same clock in every process.
//
// The echo process (a bench_windows_client too) is the registration's limit: a requester
// writes the pid to open into echo_pid, sets the ping event and waits for the pong event; the
// echo process wakes, opens and closes that pid with the monitor's rights (none when 0), and
// sets pong. One requester at a time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Orders, one letter on the client's standard input. The end of its input ends it too.
constexpr char windows_order_register = 'r'; // echo round trip and client_attach, in turn
constexpr char windows_order_exit = 'e';     // stamp exit_ns, then ExitProcess(0)

enum windows_client_state : uint32_t {
    windows_state_starting = 0,
    windows_state_waiting = 1,    // mapped the node and its slot; waits for an order
    windows_state_registered = 2, // attach_rc, handle and the times are set
    windows_state_failed = 3,     // it could not map the node or the slots
};

struct windows_slot {
    volatile uint32_t state;
    int32_t pid;
    int32_t attach_rc;
    uint32_t handle;
    uint32_t limit_first; // 1: the echo round trip before client_attach, 0: after it
    uint32_t reserved;
    int64_t attach_ns;        // client_attach as the client saw it
    int64_t echo_ns;          // the echo round trip with one OpenProcess
    volatile int64_t exit_ns; // just before ExitProcess
    char name[16];
};

struct windows_shared {
    volatile uint32_t echo_stop; // 1: the echo process ends at its next wake
    volatile int32_t echo_pid;   // the pid that the echo process opens, 0 for none
    volatile uint32_t echo_ready;
    uint32_t reserved;
    windows_slot slots[1]; // windows_slot_count of them
};

constexpr int windows_slot_count = 512;
constexpr unsigned windows_shared_size =
    sizeof(windows_shared) + (windows_slot_count - 1) * sizeof(windows_slot);

// The name of the mapping ("map") or of an event ("ping", "pong") of a run: the run's base name
// (which the benchmark gives its clients) and what it is.
inline std::string windows_object_name(const std::string& base, const char* what) {
    return base + "-" + what;
}

// QueryPerformanceCounter in nanoseconds.
inline int64_t windows_now_ns() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    int64_t count = now.QuadPart;
    return count / frequency * 1000000000 + count % frequency * 1000000000 / frequency;
}
