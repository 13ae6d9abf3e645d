// Following the node's journal as the monitor writes it: the DELSDL line of each name and the
// CLEANUP line of each pid, with their times (CLOCK_REALTIME, as the journal stamps them, in
// nanoseconds). The journal writes the DELSDL line after the SDL entries are deleted, and the
// CLEANUP line after the deregistration exchange and the release of the NIB segment's
// semaphore: so the CLEANUP time is the end of the deregistration. Main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct death_lines {
    int64_t delsdl_real_ns = -1;
    int64_t cleanup_real_ns = -1;
    int64_t cleanup_rc = -1;
};

// Starts following the journal of the node directory from its current end.
void tail_begin(const std::string& node_dir);

// Reads what was appended, looking again every 2 ms up to timeout_ms while nothing was.
void tail_read(int timeout_ms);

// The lines for the client once its CLEANUP line has been read (and forgets them): true then.
bool tail_take(pid_t pid, const std::string& name, death_lines* out);

// CLEANUP lines read and not yet taken.
size_t tail_cleanups_waiting();

// Lines of other events read so far, by event name ("RECOVER", "EXCHANGE", ...), for a report
// of anything unexpected (not what a start and a stop write); and CLEANUP lines with a result other
// than 0.
std::string tail_other_events();
int tail_failed_cleanups();
