// The node directory, resolved once per process, and the paths of the node's files.
#include "node/directory.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "node/files.h"

namespace {

// Process-wide, set once under directory_once and only read afterwards.
std::once_flag directory_once;
char directory[node_path_size];

void resolve_directory() {
    const char* dir = std::getenv("QVX_NODE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        std::snprintf(directory, sizeof directory, "%s", dir);
        return;
    }
    os_default_directory(directory, sizeof directory);
}

} // namespace

const char* node_directory() {
    std::call_once(directory_once, resolve_directory);
    return directory;
}

void node_file(char* out, unsigned size, const char* file) {
    int n = std::snprintf(out, size, "%s/%s", node_directory(), file);
    if (n < 0 || static_cast<unsigned>(n) >= size) {
        out[0] = '\0'; // a directory too long for a path names no file
    }
}

bool node_directory_usable(char* why, unsigned why_size) {
    return os_check_directory(node_directory(), why, why_size);
}
