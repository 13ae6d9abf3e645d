// Windows: the system's text for an error, in the one form the node's messages take.
#include "node/win32/reason.h"

#include <cstdio>

void win32_reason(char* why, unsigned why_size, const char* what, const char* path, DWORD error) {
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) {
        text[--n] = '\0';
    }
    if (n == 0) {
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    }
    std::snprintf(why, why_size, "%s %s: %s", what, path, text);
}
