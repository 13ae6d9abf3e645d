// Runs of qvxnode from the tests, the soak and the benchmarks (Linux): the tool started as a
// child of the caller with the descriptors it should have, and its output read back. The caller
// waits for the child and reaps it, by its pid, within a bound of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Starts `program --node NODE_DIR ARGS...` (without --node when node_dir is empty) with in, out
// and err as its standard input, output and error (-1: the caller's). in_child, when given,
// runs in the child just before the program: what only the child may change (its user, its
// signal mask, descriptors to close), with async-signal-safe calls alone; when it returns false
// the child ends with status 126. The child's pid, or -1 when fork failed (errno tells why).
pid_t start_qvxnode(const std::string& program, const std::string& node_dir,
                    const std::vector<std::string>& args, int in, int out, int err,
                    const std::function<bool()>& in_child = {});

// What the descriptor gives up to its end (a pipe: until every writer has closed it).
std::string read_to_end(int fd);
