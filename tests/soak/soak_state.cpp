// qvx_soak's state, and the small helpers every step uses.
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

// Defines the one set of globals that the soak's steps share, together with the small random,
// descriptor and output helpers. Clients are referred to by their index in result.clients, since a
// pid identifies one only until it is reaped.
soak_options opt;
std::mt19937_64 rng;
soak_result result;
std::string base_dir, node_dir;
int report_r = -1, report_w = -1, signal_fd = -1;
bool interrupted = false;

std::unordered_map<pid_t, size_t> live;       // client pid -> index, until reaped
std::vector<std::unique_ptr<tool_run>> tools; // in flight
// std::greater puts the smallest pair on top, so the earliest kill comes first, and the lower
// client index on equal times.
std::priority_queue<due_kill, std::vector<due_kill>, std::greater<>> kills;
std::deque<int64_t> recent_deaths;                    // monotonic ms of owed clients' reaping
std::deque<reusable> reuse_pool, reuse_pool_unserved; // ended clients' pids
int64_t holder = -1;                                  // the client holding the NIB semaphore

std::vector<keeper_record> keepers;

monitor_state mstate = monitor_down;
tool_run* start_run = nullptr;
int64_t start_launched_us = 0; // when the last qvxnode start began

// Each draw advances the shared rng, so adding or reordering calls changes what a given seed
// produces.
double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
}

// Uniform in the logarithm, so short times are as well covered as long ones: from 10 to 1000,
// about half the draws fall below 100. low must be above 0, and the cast drops the fraction.
int32_t log_uniform_ms(double low, double high) {
    return static_cast<int32_t>(std::exp(uniform(std::log(low), std::log(high))));
}

std::vector<int> child_close_fds() {
    std::vector<int> fds = {report_r, signal_fd};
    for (const auto& t : tools) {
        for (int fd : {t->out_fd, t->err_fd}) {
            if (fd >= 0) {
                fds.push_back(fd);
            }
        }
    }
    return fds;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::printf("soak: ");
    std::vprintf(format, args);
    std::printf("\n");
    // Flushed at once, so no buffered text is left for a forked child to inherit and print again.
    std::fflush(stdout);
    va_end(args);
}

} // namespace soak_run
