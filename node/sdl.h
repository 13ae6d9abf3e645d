// The node's SDL entries: resource names, added by clients and qvxnode, deleted by QVX_DELSDL.
#pragma once

#include <cstdint>

#include "node/layout.h"

// Adds an entry with the name (1 to 16 characters): 0, node_rc_bad_argument or node_rc_full.
int32_t node_sdl_add(node_segment* seg, const char* name);

struct sdl_name {
    char text[qvx_name_size];
};

// Deletes every entry with the name. Returns how many. Takes the node lock.
int node_sdl_delete(node_segment* seg, const char* name);

// The name that the calling thread's last QVX_DELSDL deleted, once: "" afterwards, and when
// none has come since the last take.
void node_sdl_take_deleted(char name[qvx_name_size]);

// Copies the names of the entries in use, at most max of them. Returns how many.
int node_sdl_list(node_segment* seg, sdl_name* names, int max);
