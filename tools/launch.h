// The processes that qvxnode starts: the keeper and, from it, the monitor (start), and the
// command of run. The platform half, tools/posix/launch.cpp or tools/win32/launch.cpp, chosen
// by the build. Single-threaded (qvxnode, the keeper). A failure puts one line in *why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node/layout.h"
#include "node/process.h"

// Where a command's program is, found as a shell finds it. Linux: a name with a '/' is a path,
// any other is looked up in each directory of $PATH (':'-separated). Windows: a name with a '\',
// '/' or ':' is a path, any other is looked up in each directory of %PATH% (';'-separated);
// a name without an extension is tried with ".exe" too.
struct launch_found {
    int status = 0;                 // 0: found; else 127 (not found) or 126 (cannot be run)
    bool command_not_found = false; // 127 from the search of PATH: "command not found"
    std::string path;               // found
    std::string why;                // else the reason ("No such file or directory")
};
launch_found launch_find_command(const char* cmd);

// True when the program may be run; else *why says why.
bool launch_may_run(const char* path, std::string* why);

// The first monitor program (qvxhlm01; Windows: qvxhlm01.exe) in the directories of PATH; empty
// when there is none.
std::string launch_monitor_on_path();

// Starts the keeper, a process of its own that outlives qvxnode and holds none of its terminal
// or output: its standard input is the null device, its output the node's monitor.out. It runs
// keeper_main (tools/keeper.h). It is qvxnode once more, told by its command line to be the
// keeper of the node that the line names, so that ps and pgrep tell the keepers of several
// nodes apart.
bool launch_keeper(const char* monitor_path, uint32_t policy, node_process* keeper,
                   std::string* why);

// The keeper's command line after the program: ":keeper" (no command of qvxnode), the node
// directory, the restart policy's name, the monitor program and the monitor's CPU (below); the
// first word is "qvxnode".
std::vector<std::string> keeper_words(const char* monitor_path, uint32_t policy);

// At the start of main: when this process was started as a keeper, it runs keeper_main and
// never returns. Elsewhere it returns at once.
void launch_keeper_entry(int argc, char** argv);

// The keeper's stop by signal. Linux: SIGTERM, SIGINT and SIGHUP only note that they came, and
// SIGPIPE is ignored (the monitor gets the default dispositions back); Windows: Ctrl-C,
// Ctrl-Break and a console's close, and the service's stop control.
void launch_keeper_signals();
// The signal that asked the keeper to stop, 0 while none did (Windows: 2 for any of them).
int launch_stop_signal();
// Windows: the service's stop control asks the keeper to stop, as a signal does.
void launch_note_stop();
// Whether a process ended by this signal ended on purpose, as service managers count it
// (SIGTERM, SIGINT, SIGHUP, SIGPIPE). Never on Windows, which has no signals.
bool launch_is_stop_signal(int32_t signal);

// A monitor that the keeper started.
struct launched_monitor {
    node_process process{-1, 0};
    intptr_t handle = -1; // Windows: its process handle
};

// The CPU that the keeper keeps the monitor on, with all its threads. A death's two hand-offs
// (watcher to control thread and back) then wake a thread on a CPU that is awake and warm, in
// place of one that idles, and cost a context switch instead. launch_cpu_last (the default): the
// last CPU that the keeper may run on; launch_cpu_off: wherever the system puts its threads.
// Set before launch_keeper; the keeper's later monitors (its restarts) are kept there too.
constexpr int launch_cpu_last = -1;
constexpr int launch_cpu_off = -2;
void launch_set_monitor_cpu(int cpu);
int launch_monitor_cpu();

// Starts the monitor program with the keeper's standard input and output (Windows: the null
// device and the node's monitor.out). False when it cannot be started.
bool launch_monitor(const char* path, launched_monitor* monitor, std::string* why);

// Waits at most limit_ms (0: a look) for the monitor's end. True when it ended: end_exited with
// its exit status, or end_signalled with the signal (Linux).
bool launch_wait_monitor(launched_monitor& monitor, int32_t limit_ms, int32_t* kind,
                         int32_t* value);

// The command of run: on Linux the process of qvxnode itself, which becomes the command by
// executing it once it is registered; on Windows a child made suspended, registered and then let
// run.
struct run_child {
    int32_t pid = 0;
    intptr_t process = -1; // Windows: the child's process and first thread
    intptr_t thread = -1;
};

// Makes the process that will run the command: *child's pid is the one to register. False when
// it cannot be made (Windows); *status is then 126 or 127.
bool run_prepare(const std::string& path, const std::vector<char*>& words, run_child* child,
                 int* status, std::string* why);

// The command will not run: a child made for it ends unseen (Windows).
void run_abandon(run_child& child);

// Runs the command. Linux: executes it in this process, and returns only when that failed;
// Windows: lets the child run and waits for its end, with Ctrl-C for it alone. The command's
// exit status; -1 when it could not be run, with *status 126 or 127 and *why.
int run_command(run_child& child, const std::string& path, const std::vector<char*>& words,
                int* status, std::string* why);

// How a process is ended by force, as stop says it: "SIGKILL" (Linux), "TerminateProcess"
// (Windows).
extern const char* const launch_kill_name;

// What a command's help adds on this platform (a paragraph ending in a line feed), or nullptr.
// Windows: run's command is a child process; stop ends a monitor by TerminateProcess.
const char* launch_help_note(const char* command);
