// The operating-system calls that the monitor makes, with their Windows names, types and
// constants. On Windows these are the system's own; on Linux they are ours (platform/posix/).
// The only platform split of the program is here and in the build.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#else
#include "posix/kernel.h"
#endif

// Last: routes the calls through the fault-injection table (see calls.h).
#include "calls.h"
