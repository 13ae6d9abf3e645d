// The node's name (node/name.h).
#include "node/name.h"

#include <cstring>

#include "node/directory.h"

namespace {

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// The last component of the path, without the separators after it.
void last_component(const char* path, char out[node_name_size]) {
    size_t end = std::strlen(path);
    while (end > 1 && (path[end - 1] == '/' || path[end - 1] == '\\')) {
        --end;
    }
    size_t begin = end;
    while (begin > 0 && path[begin - 1] != '/' && path[begin - 1] != '\\') {
        --begin;
    }
    size_t length = end - begin < node_name_size - 1 ? end - begin : node_name_size - 1;
    std::memcpy(out, path + begin, length);
    out[length] = '\0';
}

} // namespace

bool node_name_valid(const char* name) {
    size_t length = strnlen(name, node_name_size);
    if (length == 0 || length == node_name_size) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!name_character(name[i])) {
            return false;
        }
    }
    return true;
}

bool node_set_name(node_segment* seg, const char* name) {
    if (!node_name_valid(name)) {
        return false;
    }
    std::memset(seg->name, 0, sizeof seg->name);
    std::memcpy(seg->name, name, std::strlen(name));
    return true;
}

void node_name(node_segment* seg, char out[node_name_size]) {
    // Clients can write the segment: the copy is cut at its size whatever it holds.
    std::memcpy(out, seg->name, node_name_size - 1);
    out[node_name_size - 1] = '\0';
    if (out[0] == '\0') {
        last_component(node_directory(), out);
    }
}
