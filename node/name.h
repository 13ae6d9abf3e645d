// The node's name: what tells one node from another where many are watched together (the label
// node of every metric). Set when the node is made; a node made without one is named by its
// directory. Any thread of any process of the node.
#pragma once

#include "node/layout.h"

// A name the node may take: 1 to node_name_size - 1 letters, digits, '.', '_' and '-', so that
// it stands as it is in a label, a file name and a unit's instance.
bool node_name_valid(const char* name);

// Sets the node's name; false when it is no valid name.
bool node_set_name(node_segment* seg, const char* name);

// The node's name: the one it was given, else its directory's last component (which may hold
// any character: a reader that prints it escapes it).
void node_name(node_segment* seg, char out[node_name_size]);
