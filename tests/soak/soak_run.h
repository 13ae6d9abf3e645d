// qvx_soak's own state and steps, shared by its files: the state (soak_state.cpp), reports,
// reaping and tool runs (soak_tools.cpp), the monitor (soak_monitor.cpp), the clients
// (soak_clients.cpp), the phases (soak_phases.cpp), and the options, set-up and main
// (soak_main.cpp). All of it runs on the soak's main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/soak/soak.h"

namespace soak_run {

struct soak_options {
    int32_t duration_s = 60;
    uint64_t seed = 0;
    bool seeded = false;
    int32_t max_clients = 2016;
    bool keep = false;
    int details = 20;
    std::string qvxnode = QVX_SOAK_QVXNODE;
};

// ---- the soak's state: one of each, on the main thread ----

extern soak_options opt;
extern std::mt19937_64 rng;
extern soak_result result;
extern std::string base_dir, node_dir;
extern int report_r, report_w, signal_fd;
extern bool interrupted;

extern std::unordered_map<pid_t, size_t> live;       // client pid -> index, until reaped
extern std::vector<std::unique_ptr<tool_run>> tools; // in flight
using due_kill = std::pair<int64_t, size_t>;         // (monotonic ms, client index)
extern std::priority_queue<due_kill, std::vector<due_kill>, std::greater<>> kills;
extern std::deque<int64_t> recent_deaths; // monotonic ms of owed clients' reaping
struct reusable {
    pid_t pid;
    int64_t reaped_ms;
};
extern std::deque<reusable> reuse_pool, reuse_pool_unserved; // ended clients' pids
extern int64_t holder;                                       // the client holding the NIB semaphore

struct keeper_record {
    pid_t pid;
    uint64_t ticks;
};
extern std::vector<keeper_record> keepers;

enum monitor_state { monitor_up, monitor_down, monitor_starting };
extern monitor_state mstate;
extern tool_run* start_run;
extern int64_t start_launched_us; // when the last qvxnode start began

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
tool_run* launch(const std::vector<std::string>& args, int32_t limit_ms,
                 std::function<void(const std::string&)> on_line = {});
tool_run run_tool(const std::vector<std::string>& args, int32_t limit_ms,
                  std::function<void(const std::string&)> on_line = {});
void next_plan(int64_t now, bool fill, int64_t fill_kill_from, int64_t fill_kill_to,
               int64_t churn_end_ms, client_plan* plan, int64_t* kill_due);
double uniform(double low, double high);
int32_t log_uniform_ms(double low, double high);
std::vector<int> child_close_fds();
void drain_reports();
tool_run* tool_of(pid_t pid);
client_record* reap_client(pid_t pid, int status);
void reap_all();
void pump(int32_t timeout_ms);
tool_run finish(tool_run* run);
std::string one_line(std::string text);
monitor_record* current_monitor();
bool monitor_started(const tool_run& run, const char* when);
bool kill_monitor(const char* why);
int32_t life_limit_ms(int64_t churn_end_ms);
int occupancy();
int watched_now();
pid_t reuse_candidate();
void spawn(const client_plan& plan, int64_t kill_due_ms, pid_t wanted, int64_t churn_end_ms);
void kill_client(size_t index);
void churn();
void end_clients(int32_t limit_ms);
void read_entries();
void measure_idle();
void stop_monitor();
void read_journal();
void teardown();
void parse_options(int argc, char** argv);
bool set_up();

} // namespace soak_run
