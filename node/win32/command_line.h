// Windows: a command line for CreateProcess, written so that the C runtime's parser of the
// started program reads each argument back as it was. Header only, for qvxnode's launcher and
// service manager (tools/win32/) and the tests' helpers (child_win32, tool_runner_win32).
#pragma once

#include <cstddef>
#include <string>

// Appends one argument, quoted: backslashes before a quote are doubled and the quote escaped;
// elsewhere they stay.
inline void win32_add_argument(std::string& line, const std::string& argument) {
    line += line.empty() ? "\"" : " \"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}
