// The monitor's process-wide state: its resource name, its program name, the addresses of the
// two middleware segments it uses (and the NIB segment's extent), and its own pid. The main thread
// sets the program name and the segment addresses during start-up, before the control thread
// exists; the control thread sets the own pid at its start, before any watcher thread exists. All
// are only read after.
#pragma once

#include <cstdint>

#include "core/process_list.h"
#include "middleware/qvx.h"

// "QVXHLM01.QVXNODE": the monitor's resource name and the names of its error-log entries.
extern const char resource_name[qvx_name_size];

// Argument 0 of the command line; only the start-up failure line uses it.
extern const char* program_name;

// From QVX_LOCNIB_SEG: the process list and its semaphore (control thread, watchers).
extern qvx_nib_segment* nib_segment;

// The memory the NIB segment occupies (segment_region), set with nib_segment: the walks of the
// process list follow no link outside it.
extern list_region nib_region;

// From QVX_GETDSEG: the segment that holds the command block (main and control thread).
extern qvx_node_data* node_data;

// The monitor's own middleware pid, from QVX_GETPID.
extern int32_t own_pid;
