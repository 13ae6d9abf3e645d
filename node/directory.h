// The node directory: where the node lives, and the names and paths of its files. Any thread.
#pragma once

constexpr const char* node_segment_file = "segment";
constexpr const char* node_log_file = "errorlog";
constexpr const char* node_journal_file = "journal";
constexpr const char* node_monitor_output_file = "monitor.out";
// The error log and the journal before their last rotation (node/records.h).
constexpr const char* node_old_log_file = "errorlog.1";
constexpr const char* node_old_journal_file = "journal.1";

// The size of a buffer for a path of the node.
constexpr unsigned node_path_size = 4096;

// The node directory: $QVX_NODE_DIR when set and not empty, else the platform's per-user default
// (Linux: $XDG_RUNTIME_DIR/qvx-node, else /tmp/qvx-node-UID). Resolved once per process, at the
// first call.
const char* node_directory();

// A node_path_size buffer with "<node directory>/<file>"; empty when that is too long.
void node_file(char* out, unsigned size, const char* file);

// Whether the node may live in its directory (os_check_directory): whoever else may write it,
// or a directory above it, could replace the node's files. why gets one line naming the check
// that failed and how to fix it.
bool node_directory_usable(char* why, unsigned why_size);
