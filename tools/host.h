// What qvxnode asks of the operating system beyond the node runtime's own halves (node/process.h,
// node/files.h, node/clock.h): paths and the node directory, what the system tells of a
// process, interruption, and waiting for a file to grow or a process to end. The platform half,
// tools/posix/host.cpp or tools/win32/host.cpp, chosen by the build. Single-threaded (qvxnode).
// A failure puts one line, "what PATH: reason", in *why.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The absolute form of the path (Linux: without symbolic links when it exists).
bool host_absolute_path(const char* path, std::string* out, std::string* why);

// Sets the variable in this process's environment, which the processes it starts inherit.
void host_set_environment(const char* name, const char* value);

// Whether a node may live in the directory: another user who may write it, or a directory above
// it, could replace the node's files. The node's check (os_check_directory, node/files.h); on
// Windows also that this user may add files to it. Refused: *why names the check that failed
// and how to fix it.
enum host_directory_check {
    host_directory_missing,
    host_directory_ours,
    host_directory_refused,
    host_directory_unknown, // it cannot be examined: *why says why
};
host_directory_check host_check_directory(const char* dir, std::string* why);

// Makes the directory for this user alone; *made is false when it was there already.
bool host_make_directory(const char* dir, bool* made, std::string* why);

// Creates the file, which must not be there yet, empty and for this user alone.
bool host_create_new_file(const char* path, std::string* why);

// What lies at the path (the path itself, not what a link points to).
enum host_file_kind { host_nothing, host_regular_file, host_other_file, host_unknown_file };
host_file_kind host_file_at(const char* path, std::string* why);

// The file's size; -1 when it cannot be told.
int64_t host_file_size(const char* path);

// False when the file is there but this user cannot write it; *why then says why.
bool host_may_write(const char* path, std::string* why);

// Writes the text to a file beside the target and renames it over the target, so that a reader
// sees the old file or the new one, whole. The file is readable by every user.
bool host_write_atomically(const char* target, const std::string& text, std::string* why);

// The wall-clock time in microseconds since 1970 at which the process started; -1 when it
// cannot be told.
int64_t host_process_started_us(int32_t pid);

// How many digits of a second's fraction host_process_started_us knows: Linux counts a start in
// clock ticks (100 a second: 2), Windows in 100 ns (6, as far as microseconds go).
int host_process_start_digits();

// The process's command line, printable (other bytes as \xHH); empty when it cannot be read.
// Windows: the path of its program, which is what another process may read of it.
std::string host_process_command(int32_t pid);

// The process's program name (Linux: its comm; Windows: its program's file name), empty when it
// cannot be read.
std::string host_process_name(int32_t pid);

// The processes of this user that map the file now (Linux: from /proc/PID/maps, by its device
// and inode; Windows: none are looked for, since a file with a mapped view cannot be cut short,
// which is what the caller asks this for). The calling process is left out.
std::vector<int32_t> host_processes_mapping(const char* path);

// The name of a program as a command names it: without its directory (and on Windows without
// an extension .exe).
std::string host_program_stem(const char* program);

// The path of the program name in the directory of qvxnode's own program, when it is there
// and may be run (Windows: name.exe).
bool host_beside_self(const char* name, std::string* path);

// The calendar: a time's fields in UTC and in local time, and the seconds since 1970 of fields
// in UTC (as timegm: fields out of range carry over).
void host_utc_fields(time_t seconds, tm* fields);
void host_local_fields(time_t seconds, tm* fields);
time_t host_utc_to_seconds(tm* fields);

// An interrupt (Ctrl-C; Linux: SIGINT or SIGTERM; Windows: Ctrl-C, Ctrl-Break or the console's
// end) from now on sets *flag to 1 instead of ending the process.
void host_catch_interrupt(volatile sig_atomic_t* flag);

// Whether standard output is a terminal that takes ANSI sequences (Windows: a console, with its
// terminal sequences turned on).
bool host_output_is_terminal();

void host_sleep_ms(int32_t milliseconds);

// Allows as many open handles as the system lets this user have.
void host_raise_open_file_limit();

// Following the node directory: after host_follow_begin, host_follow_wait returns when something
// in the directory may have changed, after at most a second (Linux: inotify, else a pause;
// Windows: a change notification, else a pause).
void host_follow_begin(const char* dir);
void host_follow_wait();

// A watch on the end of a process: host_no_watch when none could be made.
using host_watch = intptr_t;
constexpr host_watch host_no_watch = -1;
host_watch host_watch_end(int32_t pid);
void host_unwatch(host_watch watch);
// Waits at most timeout_ms for the end of any watched process; *ended gets the positions of
// those that have ended (empty after a time-out).
void host_wait_ends(const std::vector<host_watch>& watches, int32_t timeout_ms,
                    std::vector<size_t>* ended);

// Runs qvxnode's own program once more with the arguments (after the program's name), with this
// process's standard input and output, and waits for its end: its exit status, or -1 when it
// could not be run (*why says why).
int host_run_self(const std::vector<std::string>& arguments, std::string* why);

// Whether the process maps the segment file at the path, as every client of a node does; false
// when that cannot be told. Linux: a mapping of that file in /proc/PID/maps; Windows: a view of
// a file of that directory's and name at the node's address.
bool host_process_maps(int32_t pid, const char* segment_path);
