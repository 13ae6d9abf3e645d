// The Windows benchmark's processes (bench_windows starts them; see windows_slots.h):
//
//   bench_windows_client client BASE SLOT   a client: maps the node and its slot, adds an SDL
//                                           entry of its name, then follows the orders on its
//                                           standard input until the input ends
//   bench_windows_client echo BASE BENCH_PID  the echo process: answers each ping with a pong,
//                                           after one OpenProcess of echo_pid, until echo_stop
//                                           or the end of the benchmark's process
//
// Exit status: 0; 1 when the run's objects cannot be opened; 2 on a wrong command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/windows_slots.h"
#include "node/client.h"
#include "node/node.h"
#include "node/sdl.h"

namespace {

// The monitor opens a client with these rights (its control thread); the echo does the same.
constexpr DWORD monitor_rights = 0x1F0400;
constexpr DWORD echo_limit_ms = 10000;

windows_shared* shared = nullptr;
HANDLE ping = nullptr;
HANDLE pong = nullptr;

bool open_run(const std::string& base) {
    HANDLE mapping =
        OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, windows_object_name(base, "map").c_str());
    ping = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE,
                      windows_object_name(base, "ping").c_str());
    pong = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE,
                      windows_object_name(base, "pong").c_str());
    if (mapping == nullptr || ping == nullptr || pong == nullptr) {
        std::fprintf(stderr, "bench_windows_client: cannot open %s's objects (error %lu)\n",
                     base.c_str(), GetLastError());
        return false;
    }
    shared = static_cast<windows_shared*>(
        MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, windows_shared_size));
    return shared != nullptr;
}

// One round trip to the echo process, which opens this process: its duration, -1 on time-out.
int64_t echo_round_trip(int32_t pid) {
    shared->echo_pid = pid;
    int64_t start = windows_now_ns();
    SetEvent(ping);
    DWORD waited = WaitForSingleObject(pong, echo_limit_ms);
    int64_t end = windows_now_ns();
    return waited == WAIT_OBJECT_0 ? end - start : -1;
}

// One order from the benchmark: the letter, or 0 at the input's end.
char next_order() {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) || got != 1) {
        return 0;
    }
    return c;
}

int run_client(const std::string& base, int index) {
    if (!open_run(base) || index < 0 || index >= windows_slot_count) {
        return 1;
    }
    windows_slot& slot = shared->slots[index];
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        slot.state = windows_state_failed;
        return 1;
    }
    int32_t me = node_own_pid();
    node_sdl_add(seg, slot.name);
    slot.pid = me;
    slot.state = windows_state_waiting;
    for (;;) {
        char order = next_order();
        if (order == windows_order_register) {
            if (slot.limit_first != 0) {
                slot.echo_ns = echo_round_trip(me);
            }
            uint32_t handle = 0;
            int64_t start = windows_now_ns();
            int32_t rc = client_attach(slot.name, me, &handle);
            slot.attach_ns = windows_now_ns() - start;
            if (slot.limit_first == 0) {
                slot.echo_ns = echo_round_trip(me);
            }
            slot.attach_rc = rc;
            slot.handle = handle;
            MemoryBarrier();
            slot.state = windows_state_registered;
        } else if (order == windows_order_exit) {
            Sleep(2); // so that every waiter on this process waits by now
            slot.exit_ns = windows_now_ns();
            ExitProcess(0);
        } else if (order == 0) {
            return 0;
        }
    }
}

int run_echo(const std::string& base, DWORD bench_pid) {
    HANDLE bench = OpenProcess(SYNCHRONIZE, FALSE, bench_pid);
    if (!open_run(base) || bench == nullptr) {
        return 1;
    }
    shared->echo_ready = 1;
    HANDLE both[2] = {ping, bench};
    for (;;) {
        DWORD waited = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (waited != WAIT_OBJECT_0 || shared->echo_stop != 0) {
            return 0; // the benchmark ended, or asked for the end
        }
        int32_t pid = shared->echo_pid;
        if (pid != 0) {
            HANDLE h = OpenProcess(monitor_rights, FALSE, static_cast<DWORD>(pid));
            if (h != nullptr) {
                CloseHandle(h);
            }
        }
        SetEvent(pong);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "client") == 0) {
        return run_client(argv[2], std::atoi(argv[3]));
    }
    if (argc == 4 && std::strcmp(argv[1], "echo") == 0) {
        return run_echo(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    }
    std::fprintf(stderr, "usage: bench_windows_client client BASE SLOT | echo BASE BENCH_PID\n");
    return 2;
}
