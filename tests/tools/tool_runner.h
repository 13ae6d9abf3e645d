// Test support on both targets: qvxnode (or another program of this build) run as a process,
// with its standard output and error each in a file of its own, $QVX_NODE_DIR set for it, and a
// bounded wait; one that outlives its limit is ended by its pid. Used from a test's main thread.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status = -1; // the exit status; -2 when it did not end within the limit (it was ended)
    std::string out;
    std::string err;
};

// Runs program with the arguments, $QVX_NODE_DIR set to node_dir, its standard input from the
// null device and its output to the files out_path and err_path (created or truncated), and
// waits at most limit_ms for its end.
run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& node_dir, const std::string& out_path,
                       const std::string& err_path, int limit_ms);

// The whole contents of a file; empty when it cannot be read.
std::string file_contents(const std::string& path);

// This build's qvxnode, and a program that prints its arguments as echo does.
extern const char* const qvxnode_program_path;
extern const char* const print_words_program;

// True on the Windows build: a case that cannot run there skips with its reason.
extern const bool windows_build;
