// qvxnode, the operator tool of a node: what its command files share. Single-threaded.
//
// Exit status of every command: 0 done, 1 failure, 2 usage error; status exits 3 when no
// monitor serves and watches; run exits 126 when CMD cannot be run and 127 when it is not found,
// as shells do. Each failure writes one line to standard error, "qvxnode: COMMAND: what went
// wrong", through fail() or usage_error(); a usage error's line ends with the hint
// "(try qvxnode COMMAND --help)".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node/layout.h"

// The printf dialect of the tool's formats: the build names gnu_printf where the C library's
// own printf is another (MinGW's C99 printf, __USE_MINGW_ANSI_STDIO, then takes them).
#ifndef QVX_PRINTF_FORMAT
#define QVX_PRINTF_FORMAT printf
#endif

constexpr int exit_done = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_not_serving = 3;
constexpr int exit_cannot_run = 126;
constexpr int exit_not_found = 127;

struct command_entry;

// A command line, parsed: the command, the options given, the operands in their order.
struct command_line {
    const command_entry* command = nullptr;
    const char* node = nullptr;     // the last --node
    std::vector<const char*> nodes; // every --node, in their order (status takes several)
    bool help = false;
    bool version = false;
    bool json = false; // --json, or -o json
    bool follow = false;
    bool all = false;
    bool once = false;
    bool foreground = false; // start --foreground
    bool force = false;
    bool reverse = false;
    bool utc = false;
    bool quiet = false;
    bool batch = false;
    const char* name = nullptr;
    const char* monitor = nullptr;
    const char* lines = nullptr; // -n N of journal, log and events
    const char* since = nullptr;
    const char* until = nullptr;
    std::vector<const char*> pids;       // every --pid
    const char* priority = nullptr;      // -p of log and events
    const char* output = nullptr;        // -o FORMAT
    const char* write = nullptr;         // metrics --write FILE
    const char* restart = nullptr;       // start --restart POLICY
    const char* timeout = nullptr;       // stop --timeout SECONDS
    const char* delay = nullptr;         // top -d SECONDS
    const char* iterations = nullptr;    // top -n N
    const char* cpu = nullptr;           // start --cpu CPU
    const char* log_max_bytes = nullptr; // init --log-max-bytes SIZE
    std::vector<char*> operands;
    unsigned given = 0;      // bit(option_id) of every option given
    std::string spelled[32]; // how each was written, by option_id
};

// The one error report of the tool: one line, then the exit status.
[[noreturn]] void fail(const char* command, const char* format, ...)
    __attribute__((format(QVX_PRINTF_FORMAT, 2, 3)));
[[noreturn]] void usage_error(const char* command, const char* format, ...)
    __attribute__((format(QVX_PRINTF_FORMAT, 2, 3)));

// A decimal 32-bit number: an optional '-' and digits, nothing else (leading zeros are no
// octal). With allow_unsigned, 2^31 to 2^32-1 as well, kept as their 32-bit pattern.
bool parse_int32(const char* text, int32_t* out, bool allow_unsigned);

void expect_operands(const command_line& line, size_t count);

// One line on standard error that is no failure: the command goes on.
void notice(const char* command, const char* format, ...)
    __attribute__((format(QVX_PRINTF_FORMAT, 2, 3)));

// The node's segment, or a failure of the command that names why.
node_segment* attach_or_fail(const char* command);

// The node directory of this run (node_commands.cpp). An explicit one (--node, $QVX_NODE_DIR)
// becomes an absolute path without symbolic links, set in $QVX_NODE_DIR for the runtime, the
// monitor and the clients that qvxnode starts. Whichever it is, an existing directory must be
// this user's and writable by this user only: whoever else may write it could replace the
// node's files.
void choose_node_directory(const command_line& line);

// A resource name of 1 to 16 printable characters, or a usage error of the command.
void check_name(const char* command, const char* name);

// "CAPITALS.QVXNODE" from a program's name: its letters and digits, at most 8 of them.
std::string name_from_program(const char* program);

// init, destroy, enlist, sdl, start and stop (node_commands.cpp); cmd (exchange_command.cpp);
// run (run_command.cpp).
int cmd_init(const command_line& line);
int cmd_destroy(const command_line& line);
int cmd_service(const command_line& line);
// $QVX_LOG_MAX_BYTES as a size, 0 when unset; a value that is no size fails the command, which
// would otherwise start processes that each say so in monitor.out.
int64_t environment_log_max_bytes(const char* command);
int cmd_enlist(const command_line& line);
int cmd_sdl(const command_line& line);
int cmd_start(const command_line& line);
int cmd_stop(const command_line& line);
int cmd_cmd(const command_line& line);
int cmd_run(const command_line& line);

// repair (repair_command.cpp): the process list rebuilt from the pool's valid entries.
int cmd_repair(const command_line& line);

// `qvxnode start` and `qvxnode stop` (monitor_control.cpp): start with the keeper's restart
// policy (node_restart_policy), in the foreground when asked (the process itself is the keeper,
// for a service manager); stop waits at most timeout_ms after the acknowledgement of its request
// for the monitor's end before it ends the monitor with SIGKILL.
int start_monitor(const char* monitor_path, uint32_t restart_policy, bool foreground);
int stop_monitor(int32_t timeout_ms);
// A time-out of stop: seconds, with a fraction and an "s" or not (10, 1.5, 5s), or "500ms".
bool parse_timeout_ms(const char* text, int32_t* milliseconds);

// The monitor program that `start` runs without --monitor: the qvxhlm01 beside qvxnode, as they
// are installed (in a build tree a link to the build's), else the first qvxhlm01 on PATH. Null
// when there is none.
const char* default_monitor_path();

// status, ps, top and metrics (status_view.cpp, ps_view.cpp, top_view.cpp, metrics_view.cpp
// over snapshot.h): what the node knows of its monitor and clients.
int cmd_status(const command_line& line);
int cmd_ps(const command_line& line);
int cmd_top(const command_line& line);
int cmd_metrics(const command_line& line);

// log, journal and events (record_views.cpp): the node's record files, filtered and followed.
int cmd_log(const command_line& line);
int cmd_journal(const command_line& line);
int cmd_events(const command_line& line);
