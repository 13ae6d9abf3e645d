// What the fuzz targets share: reading an input as a stream of choices, the checks that end a
// run with a message (libFuzzer takes the abort for a crash and keeps the input), and the
// texts of the monitor's log entries. Runs on the fuzzer's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/recording_middleware.h"

namespace fuzz {

// An input read from its start; past its end every read gives 0.
struct input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

uint8_t byte(input& in);
uint32_t word(input& in); // four bytes, little-endian
bool used_up(const input& in);

// Ends the run with "check failed: what" and the details on standard error when ok is false.
void check(bool ok, const char* what, const std::string& details = {});
// The same, with the details made only when the check fails: they cost allocations, and most
// checks of most runs hold.
template <typename Details>
requires std::is_invocable_r_v<std::string, Details>
void check(bool ok, const char* what, Details details) {
    if (!ok) {
        check(false, what, details());
    }
}

// The entries written since the first `from`, as the texts the unit tests compare.
std::vector<std::string> entries_since(size_t from);
// The names of the middleware calls made since the first `from`.
std::vector<std::string> calls_since(size_t from);

// A pid for the monitor to open, chosen by the input: the monitor's own pid, this process's pid
// (which opens), or a value that names no process on any Linux machine (0, negative, or above
// the kernel's largest pid), so that a run never depends on what else runs.
int32_t choose_pid(input& in, int32_t own);

// The whole text of a list of strings, for a check's details.
std::string joined(const std::vector<std::string>& texts);

} // namespace fuzz
