// The fuzz targets' shared reading of inputs and checks (fuzz_support.h).
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace fuzz {

// The largest pid a Linux kernel gives (PID_MAX_LIMIT); values above it never name a process.
constexpr int32_t linux_pid_limit = 4194304;

uint8_t byte(input& in) {
    return in.at < in.size ? in.data[in.at++] : 0;
}

uint32_t word(input& in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) {
        value |= static_cast<uint32_t>(byte(in)) << (8 * i);
    }
    return value;
}

bool used_up(const input& in) {
    return in.at >= in.size;
}

void check(bool ok, const char* what, const std::string& details) {
    if (ok) {
        return;
    }
    std::fprintf(stderr, "check failed: %s\n%s\n", what, details.c_str());
    std::abort();
}

std::vector<std::string> entries_since(size_t from) {
    std::vector<std::string> texts;
    for (const recording::log_record& e : recording::log_entries_since(from)) {
        texts.push_back(recording::entry_text(e));
    }
    return texts;
}

std::vector<std::string> calls_since(size_t from) {
    std::vector<std::string> names;
    for (const recording::call& c : recording::calls_since(from)) {
        names.push_back(c.name);
    }
    return names;
}

int32_t choose_pid(input& in, int32_t own) {
    uint8_t how = byte(in);
    uint32_t value = word(in);
    switch (how % 4) {
    case 0:
        return own;
    case 1:
        return static_cast<int32_t>(getpid());
    default: {
        auto pid = static_cast<int32_t>(value);
        // A value that could be a live pid is moved above the limit.
        return pid > 0 && pid <= linux_pid_limit ? pid | 0x40000000 : pid;
    }
    }
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) {
        all += "  " + t + "\n";
    }
    return all;
}

} // namespace fuzz
