// Readers of /proc for the tests, the soak and the benchmarks (Linux): a process's stat fields,
// its start time and CPU time, lines of its status file, its threads' states and its open
// descriptors. Any thread; a process that has ended, or a field that is not there, reads as a
// failure, never as a value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The fields of /proc/PID/stat after the command name (which may hold spaces and parentheses):
// fields[0] is field 3, the state. False when the process has none, or fewer than 22 fields.
bool proc_stat_fields(pid_t pid, std::vector<std::string>* fields);
// Field n (3 and up, numbered as in proc(5)) of those, as a number.
uint64_t proc_stat_number(const std::vector<std::string>& fields, int n);

// The state letter (field 3: R, S, T, Z...); '\0' when the process has no stat.
char proc_state(pid_t pid);
// The start time (field 22) in clock ticks since boot.
bool proc_start_time(pid_t pid, uint64_t* ticks);
// utime + stime (fields 14 and 15) in clock ticks.
bool proc_cpu_ticks(pid_t pid, uint64_t* ticks);

// The number after "KEY:" in /proc/PID/status ("VmRSS" in kB, "Threads"); -1 when none.
int64_t proc_status_number(pid_t pid, const char* key);

// True once every thread of the process is in the state, and it has one at least.
bool proc_all_threads_in(pid_t pid, char state);

// The descriptors open in the process whose target (readlink of /proc/PID/fd/N: a path,
// "pipe:[123]", "anon_inode:[pidfd]") the filter counts, every one without a filter; -1 when the
// process has none to read.
int proc_count_fds(pid_t pid, const std::function<bool(const std::string& target)>& counted = {});
