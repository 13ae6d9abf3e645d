// qvxnode's messages on standard error: a failure's or a usage error's one line (with its exit
// status), and a notice that is no failure.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tools/qvxnode.h"

namespace {

void report(const char* command, const char* format, va_list args) {
    std::fflush(stdout);
    std::fprintf(stderr, "qvxnode: ");
    if (command != nullptr) {
        std::fprintf(stderr, "%s: ", command);
    }
    std::vfprintf(stderr, format, args);
}

} // namespace

void fail(const char* command, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(command, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::exit(exit_failure);
}

void usage_error(const char* command, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(command, format, args);
    va_end(args);
    if (command != nullptr) {
        std::fprintf(stderr, " (try qvxnode %s --help)\n", command);
    } else {
        std::fprintf(stderr, " (try qvxnode --help)\n");
    }
    std::exit(exit_usage);
}

void notice(const char* command, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(command, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
}
