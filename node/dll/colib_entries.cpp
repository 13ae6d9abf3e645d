// QVXCOLIB.dll: logerror and sysack, passed on to the node runtime in QVXCALLS.dll, which
// exports them by ordinal only (its named exports are exactly the middleware's). One process
// holds one runtime: one mapping of the segment at the fixed address, one set of handles.
// Called from every thread of the monitor.
#include <cstdarg>

#include "middleware/qvx.h"

// The runtime's two calls, imported from QVXCALLS.dll by ordinal (colib_imports.def).
extern "C" {
int32_t node_dll_logerror(int32_t first, ...);
int32_t node_dll_sysack(qvx_request_message** message_reference, int32_t return_code);
}

extern "C" {

// logerror(first, message, severity, reason, name1, name2, name3, n, n x (type, text)): the
// words are passed on as they came, the n insert pairs that the count announces with them. A
// count outside 0 to 3 is passed on alone, and the runtime rejects it before it reads further.
int32_t logerror(int32_t first, ...) {
    va_list words;
    va_start(words, first);
    int32_t message = va_arg(words, int32_t);
    int32_t severity = va_arg(words, int32_t);
    int32_t reason = va_arg(words, int32_t);
    const char* name1 = va_arg(words, const char*);
    const char* name2 = va_arg(words, const char*);
    const char* name3 = va_arg(words, const char*);
    int32_t count = va_arg(words, int32_t);
    int32_t types[3] = {};
    const char* texts[3] = {};
    for (int32_t i = 0; i < count && i < 3; ++i) {
        types[i] = va_arg(words, int32_t);
        texts[i] = va_arg(words, const char*);
    }
    va_end(words);
    switch (count) {
    case 1:
        return node_dll_logerror(first, message, severity, reason, name1, name2, name3, count,
                                 types[0], texts[0]);
    case 2:
        return node_dll_logerror(first, message, severity, reason, name1, name2, name3, count,
                                 types[0], texts[0], types[1], texts[1]);
    case 3:
        return node_dll_logerror(first, message, severity, reason, name1, name2, name3, count,
                                 types[0], texts[0], types[1], texts[1], types[2], texts[2]);
    default:
        return node_dll_logerror(first, message, severity, reason, name1, name2, name3, count);
    }
}

int32_t sysack(qvx_request_message** message_reference, int32_t return_code) {
    return node_dll_sysack(message_reference, return_code);
}

} // extern "C"
