// The node runtime: a stand-in for the node middleware, over one shared segment per node. This
// header is what qvxnode, the client library's users and the tests include to reach the node as
// a whole; the runtime's own files include the headers they use one by one.
//
// Common logic lives in node/*.cpp. What differs between platforms lives in node/posix/ (Linux),
// one file for each of five headers that declare only it: clock.h, files.h, mapping.h,
// process.h and sync.h (node/posix/clock.cpp implements clock.h, and so on).
#pragma once

#include "node/clock.h"
#include "node/directory.h"
#include "node/layout.h"
#include "node/locks.h"
#include "node/monitor.h"
#include "node/process.h"
#include "node/rc.h"
#include "node/segment.h"
