// Mapping the node's segment file: the platform half (node/posix/mapping.cpp) of creating the
// node and of attaching it. A failure writes "what PATH: reason" into why. Any thread.
#pragma once

#include "node/layout.h"

// Maps the segment file at node_base_address, shared, for reading and writing.
enum os_map_status {
    os_mapped,
    os_map_no_file,       // no segment file: no node in the directory
    os_map_wrong_size,    // the file's size is not node_segment_size
    os_map_address_taken, // something else lies at node_base_address in this process
    os_map_failed,        // why says what failed
};
os_map_status os_map_segment(const char* path, node_segment** seg, char* why, unsigned why_size);
void os_unmap_segment(node_segment* seg);

// Creates the segment file, which must not be there yet, zero-filled at node_segment_size bytes,
// and maps it anywhere for setting up: nothing in it depends on where it is mapped. On failure
// the file is gone again.
enum os_create_status { os_created, os_create_exists, os_create_failed };
os_create_status os_create_segment(const char* path, node_segment** seg, char* why,
                                   unsigned why_size);
// Writes the set-up segment through to its file and unmaps it. False when the write failed.
bool os_finish_segment(node_segment* seg);
