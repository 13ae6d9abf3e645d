// qvx_soak: the monitor, started by qvxnode start, seen up, and killed as planned.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <queue>
#include <random>
#include <unordered_map>

#include "node/node.h"
#include "tests/soak/pid_reuse.h"
#include "tests/soak/soak.h"
#include "tests/soak/soak_run.h"

namespace soak_run {

// ---- the monitor ----

monitor_record* current_monitor() {
    // A record is current while its down_us is 0. kill_monitor, stop_monitor and teardown retire
    // it by setting that field. The pointer goes into result.monitors, so don't keep it across a
    // push_back there.
    return result.monitors.empty() || result.monitors.back().down_us != 0 ? nullptr
                                                                          : &result.monitors.back();
}

// After `qvxnode start` printed a pid: the monitor that serves, and its keeper.
bool monitor_started(const tool_run& run, const char* when) {
    // Only a failed start returns false and leaves no record. The mismatches found further down
    // are noted in restart_failures, but the monitor is still recorded, so the soak goes on with
    // it.
    if (run.status != 0) {
        result.restart_failures.push_back(std::string(when) + ": qvxnode start exited " +
                                          std::to_string(run.status) + ": " + one_line(run.err));
        return false;
    }
    auto pid = static_cast<pid_t>(std::atol(run.out.c_str()));
    monitor_record m;
    m.pid = pid;
    // The launch time, which the caller must set just before it starts the tool. With up_us it
    // brackets the moment the monitor came up.
    m.attached_us = start_launched_us;
    m.up_us = wall_us();
    if (pid <= 0 || !proc_start_time(pid, &m.start_ticks) || !same_process(pid, m.start_ticks)) {
        result.restart_failures.push_back(std::string(when) + ": qvxnode start printed pid " +
                                          one_line(run.out) + ", which does not run");
    }
    tool_run status = run_tool({"status", "--json"}, 30000);
    json_object o;
    if (status.status == 0 && parse_json_line(one_line(status.out), &o)) {
        auto serving = static_cast<pid_t>(json_number(o, "pid", 0));
        // What status reports wins over the printed pid, so later kills and descriptor counts go
        // to the process that serves. A missing pid reads as 0: noted as a mismatch, but the
        // printed pid stays.
        if (serving != pid) {
            result.restart_failures.push_back(std::string(when) + ": qvxnode start printed pid " +
                                              std::to_string(pid) + ", but pid " +
                                              std::to_string(serving) + " serves");
            if (serving > 0) {
                m.pid = serving;
                proc_start_time(serving, &m.start_ticks);
            }
        }
        auto keeper = static_cast<pid_t>(json_number(o, "keeper", 0));
        uint64_t ticks = 0;
        if (keeper > 0 && proc_start_time(keeper, &ticks)) {
            keepers.push_back({keeper, ticks});
        }
    }
    // Counted only once the pid is settled. set_up takes the first monitor's count as fd_floor.
    m.fds_at_start = proc_fd_count(m.pid);
    result.monitors.push_back(m);
    return true;
}

bool kill_monitor(const char* why) {
    monitor_record* m = current_monitor();
    if (m == nullptr) {
        return false;
    }
    // Set before the signal, so the recorded time is never after the kill. It also retires the
    // record when the monitor turns out to have ended already.
    m->down_us = wall_us();
    if (!same_process(m->pid, m->start_ticks)) {
        result.restart_failures.push_back(std::string(why) + ": monitor " + std::to_string(m->pid) +
                                          " had ended already");
        return false;
    }
    kill(m->pid, SIGKILL);
    return true;
}

} // namespace soak_run
