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

// Whether the segment that this process maps still has its whole size in its file. False, with
// why, once the file was found cut short after the mapping (Linux: any process of the node can
// truncate it; a touch of a lost page reads zeros in this process from then on instead of
// raising SIGBUS, and is how the cut is found, without a system call; where the program handles
// SIGBUS itself, the file's size is looked at). Windows: always true, since a file with a mapped
// view cannot be cut short.
bool os_segment_whole(char* why, unsigned why_size);

// Creates the segment file, which must not be there yet, zero-filled at node_segment_size bytes
// with every block allocated (so that no later touch fails for lack of space),
// and maps it anywhere for setting up: nothing in it depends on where it is mapped. On failure
// the file is gone again.
enum os_create_status { os_created, os_create_exists, os_create_failed };
os_create_status os_create_segment(const char* path, node_segment** seg, char* why,
                                   unsigned why_size);
// Writes the set-up segment through to its file and unmaps it. False when the write failed.
bool os_finish_segment(node_segment* seg);
