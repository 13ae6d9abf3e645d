// The node's segment: creating the node, attaching its segment at the fixed address, removing
// the node. Any thread of any process of the node.
#pragma once

#include <cstdint>

#include "node/layout.h"

// The segment, mapped at node_base_address on the first call of the process (a child made by
// fork keeps its parent's mapping). Null when the node cannot be attached; node_failure() then
// says why, and with report the reason goes to standard error once per process.
node_segment* node_attach(bool report);
const char* node_failure();

// What kept the last node_attach from attaching.
enum node_attach_failure {
    attach_no_node,    // no segment file in the directory
    attach_unreadable, // a segment file is there but cannot be opened or mapped
    attach_other,      // no node segment of this build, its address taken, an unusable directory
};
node_attach_failure node_failure_kind();

// The node header as the segment file holds it now, read from the file without mapping it: for
// `destroy` of a node whose segment cannot be attached (cut short, say), to find the keeper and
// the monitor recorded there. False when the file holds no whole header of a node.
bool node_read_header_file(node_header* header);

// Creates the node in its directory: the directory (0700, when missing), the segment, the empty
// error log and journal. node_rc_exists when a segment is there already. why gets one line.
int32_t node_create(char* why, unsigned why_size);

// Removes the node's files and, when it is then empty, its directory. Refuses nothing: the
// caller checks that no monitor runs.
int32_t node_remove(char* why, unsigned why_size);
