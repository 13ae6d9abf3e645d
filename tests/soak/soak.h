// The churn soak: many client processes at once registering with the monitor, deregistering,
// ending on their own and being killed at random moments, the monitor killed and restarted in
// the middle, pids forced into reuse; then, from the journal and `qvxnode ps`, a verdict on
// each promise of the monitor. This header is what the soak's files share. Single-threaded:
// everything runs on the soak's main thread (it forks its clients).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "node/clock.h"
#include "tests/support/json_line.h"
#include "tests/support/proc.h"

// ---- clients (soak_client.cpp) ----

// What a client process does, decided by the soak before it forks.
enum plan_kind : int32_t {
    plan_exit,          // registers, lives a while, ends on its own
    plan_kill,          // registers and is killed at a random moment
    plan_kill_early,    // is killed within a few milliseconds: mostly during its registration
    plan_detach_exit,   // registers, deregisters, lives on a while, ends on its own
    plan_detach_kill,   // registers, deregisters, and is killed around its deregistration
    plan_hold_semaphore // registers, takes the NIB segment's semaphore and sleeps until killed
};
const char* plan_name(int32_t kind);

struct client_plan {
    int32_t kind = plan_exit;
    int32_t first_ms = 0;  // after registering: until it deregisters or ends
    int32_t second_ms = 0; // after deregistering: until it ends
};

// The records a client writes to the soak's report pipe, each in one write (atomic: smaller
// than PIPE_BUF), so that every record written before the client died is in the pipe when the
// soak reaps it.
enum report_kind : int32_t {
    report_begin = 1,     // about to call client_attach
    report_attached = 2,  // client_attach returned rc, handle
    report_holding = 3,   // QVX_REQ_SEM on the NIB segment's semaphore returned rc
    report_detach = 4,    // about to call client_detach
    report_detached = 5,  // client_detach returned rc
    report_exiting = 6,   // about to end on its own
    report_unwatched = 7, // registered, and the monitor keeps its handle in none of its ACBs
};

struct client_report {
    int32_t index; // the client's number in the soak
    int32_t kind;
    int32_t rc;
    uint32_t handle;
    int64_t time_us; // wall clock, as the journal's times
};

// The resource name of client number index: "S0000042.QVXNODE", and back (-1: no client's).
std::string client_name(int32_t index);
int32_t client_of_name(const std::string& name);

// The body of a client process, right after the fork. Never returns.
[[noreturn]] void client_main(int32_t index, const client_plan& plan, int report_fd,
                              const std::vector<int>& close_fds, int32_t life_limit_ms);

// ---- processes, the node, qvxnode (soak_node.cpp) ----

inline int64_t wall_us() { // CLOCK_REALTIME in microseconds
    return node_wall_us();
}
inline int64_t mono_ms() { // CLOCK_MONOTONIC in milliseconds
    return node_now_ms();
}
std::string clock_text(int64_t wall); // "15:08:36.367631" (UTC), for reports

// /proc/PID/stat's start time and CPU time: proc_start_time and proc_cpu_ticks (proc.h).
// Entries of /proc/PID/fd but those on the node's record files (one of each stays open in a
// process that wrote there), or -1; and what they all are, counted by kind: "2 x /dev/null, ...".
int proc_fd_count(pid_t pid);
// The process's descriptors of one kind, as /proc/PID/fd links name it (anon_inode:[pidfd]).
int proc_fd_count_of(pid_t pid, const char* kind);
std::string proc_fd_kinds(pid_t pid);
// True while pid runs with the recorded start time (a zombie does not run).
bool same_process(pid_t pid, uint64_t start_ticks);

// A field of qvxnode's flat one-object-per-line output, or the fallback.
int64_t json_number(const json_object& o, const std::string& key, int64_t fallback = -1);
std::string json_text(const json_object& o, const std::string& key);

// "2026-12-18T15:08:36.367631Z" in microseconds since the epoch, or -1.
int64_t iso_time_us(const std::string& text);

// One run of qvxnode, started and pumped by the soak's loop. Standard output is handed to
// on_line line by line when set, else kept in out; standard error is kept (its first 64 KiB).
struct tool_run {
    std::string what; // the arguments, for reports
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out, err, partial;
    std::function<void(const std::string&)> on_line;
    int64_t deadline_ms = 0;
    bool reaped = false;
    bool timed_out = false;
    int status = -1; // exit status, or -1 when it did not exit normally
    bool done() const {
        return reaped && out_fd < 0 && err_fd < 0;
    }
};

// Starts qvxnode --node NODE ARGS; false when it cannot be started. limit_ms bounds the run:
// pump_tool kills it by its pid when the bound passes.
bool start_tool(tool_run* run, const std::string& qvxnode, const std::string& node,
                const std::vector<std::string>& args, int32_t limit_ms,
                const std::vector<int>& close_fds);
// Reads what is there, kills the run at its deadline. Call it whenever poll says so, or often.
void pump_tool(tool_run* run);
// The tool's end, as the soak's reaper found it.
void tool_reaped(tool_run* run, int status);

// ---- the verdict (soak_verdict.cpp) ----

// How the soak saw one client, from its reports and its end.
struct client_record {
    int32_t index = 0;
    pid_t pid = 0;
    uint64_t start_ticks = 0;
    client_plan plan;
    bool forced_pid = false; // made with fork_with_pid
    int64_t fork_us = 0;     // just before the fork: nothing of this process happened earlier
    int64_t kill_due_ms = 0; // monotonic; 0: no kill planned
    int64_t kill_us = 0;     // just before the soak killed it; 0: not killed by the soak
    int64_t reap_us = 0;     // when the soak reaped it; 0: not yet
    int status = 0;          // waitpid status
    bool reaped = false;
    // From its reports.
    int64_t begin_us = 0;
    bool attach_returned = false;
    int32_t attach_rc = 0;
    uint32_t handle = 0;
    bool unwatched = false; // registered past a full table: nothing watches it
    int64_t attached_us = 0;
    bool holding = false;
    int32_t holding_rc = 0;
    int64_t detach_us = 0; // began deregistering
    bool detach_returned = false;
    int32_t detach_rc = 0;
    int64_t exiting_us = 0;
    int64_t last_report_us = 0;
};

// What a client was owed at the end: exactly one cleanup, none, or at most one (it died in the
// middle of a registration or deregistration, whose outcome it could not report; or it was
// registered but not watched, and the node's sweep may clean up for it).
enum client_class {
    class_none,
    class_registered,
    class_uncertain,
    class_refused,
    class_detached,
    class_unwatched,
    class_count
};
client_class classify(const client_record& c);
// The last moment the client is known to have been alive.
int64_t alive_until(const client_record& c);

// One monitor the soak ran, from its start to its end.
struct monitor_record {
    pid_t pid = 0;
    uint64_t start_ticks = 0;
    int64_t attached_us = 0; // attached to the node (INIT), adopting until up_us
    int64_t up_us = 0;       // serving from (start acknowledged)
    int64_t down_us = 0;     // killed or stopped at; 0: still running
    int fds_at_start = -1;
};

// What the soak read back from the journal and the error log.
struct cleanup_event {
    int64_t time_us;
    int32_t rc;
    int32_t client; // the client it named through the DELSDL just before it, or -1
};
struct mention {
    int64_t time_us;
    std::string line;
};
struct journal_digest {
    int64_t lines = 0;
    int64_t unparsed = 0;
    std::map<std::string, int64_t> events; // count by event name
    std::map<int32_t, int64_t> cleanup_rc; // count by rc
    // CLEANUP records per pid (the first cleanups_kept, in order) and how many there were.
    std::map<pid_t, std::vector<cleanup_event>> cleanups;
    std::map<pid_t, int64_t> cleanup_total;
    // RECOVER records of the NIB segment's semaphore, by the dead holder's pid.
    // ADOPTED records by pid: an adoption's handle that watches a later process of the pid
    // than the entry's (the node cleaned up for the entry then); that process's own end brings
    // one more CLEANUP of the pid, in no client's name.
    std::map<pid_t, std::vector<int64_t>> adopted;
    // The (seq, pid) of each CLEANUP and SWEEP record, and the finished records of a cleanup
    // already recorded (node_pending_cleanup).
    std::set<std::pair<int64_t, int64_t>> recorded_seqs;
    int64_t finished_twice = 0;
    // Each is (time, the pid of the process that recovered it).
    std::map<pid_t, std::vector<std::pair<int64_t, pid_t>>> nib_recoveries;
    // The records that name each pid (for=, holder=, requester=, to=), the first
    // mentions_kept of them, for reports; the same for error-log entries whose inserts name it.
    std::map<pid_t, std::vector<mention>> mentions;
    std::map<pid_t, std::vector<mention>> log_mentions;
    // When DELSDL named each resource name (a client's name is its identity).
    std::map<std::string, std::vector<int64_t>> sdl_deletions;
    int64_t log_lines = 0;
    // Every error-log entry's time and first insert (its text), in order, for reports.
    std::vector<std::pair<int64_t, std::string>> log_texts;
    // Each monitor's INIT and its first ACK (of the start message), by the monitor's pid.
    std::map<pid_t, int64_t> init_at, first_ack_at;
    // A watcher deletes the dead process's SDL entries in its name (DELSDL name=...) and then
    // runs its cleanup (CLEANUP for=PID): the DELSDL records not yet paired with a CLEANUP, by
    // the journaling process, newest last. A client's name is its identity.
    const std::vector<client_record>* clients = nullptr;
    std::map<pid_t, std::vector<std::pair<int32_t, int64_t>>> unpaired_sdl; // (client, time)
    int64_t paired = 0;
};
// Pids forced into reuse come back hundreds of times in a long run: every record is kept (the
// limit only bounds a journal gone wrong).
constexpr size_t cleanups_kept = 65536;
constexpr size_t mentions_kept = 256;
void digest_journal_line(journal_digest* d, const std::string& line);
void digest_log_line(journal_digest* d, const std::string& line);

// A process entry that `qvxnode ps` listed at the end.
struct entry_left {
    pid_t pid;
    std::string name;
    int64_t handle;
    bool alive;
};

// Everything the verdict looks at.
struct soak_result {
    std::vector<client_record> clients;
    std::vector<monitor_record> monitors;
    journal_digest journal;
    bool journal_read = false;
    std::string journal_failure;
    std::vector<entry_left> entries;
    bool entries_read = false;
    std::string entries_failure;
    int fd_floor = -1;
    int fd_end = -1;
    int fd_end_pidfds = -1;   // process handles still open at the end: none may be
    int fd_end_acb_kept = -1; // events and wait sets that the ACBs in use keep for good
    bool cpu_measured = false;
    uint64_t idle_ticks = 0;
    int idle_seconds = 5;
    bool stopped = false;
    int stop_status = -1;
    std::string stop_output;
    std::string fd_floor_kinds, fd_end_kinds;  // what the monitor's descriptors are, by kind
    std::vector<std::string> restart_failures; // kills and restarts that went wrong
    std::vector<std::string> hangs;            // qvxnode runs that overran their bound
    int64_t reuse_tried = 0, reuse_made = 0;
    std::map<int, int64_t> reuse_failures; // by errno
    int64_t others_reaped = 0; // processes that were not the soak's own children (the keeper)
    int64_t journal_bytes = -1;
    int peak_watched = 0; // most clients alive at once with a monitor handle
    int64_t seconds = 0;  // how long the churn ran
};

// Prints the counts and each broken promise by name (at most limit lines of detail each);
// returns the number of broken promises.
int print_verdict(const soak_result& r, int limit);
