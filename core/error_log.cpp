// Entries of the node's error log (see error_log.h).
#include "core/error_log.h"

#include <cstdio>

#include "core/messages.h"
#include "core/state.h"
#include "middleware/qvx.h"

// The insert count is fixed in each call's argument list, since logerror is variadic and takes its
// inserts as type and address pairs; hence one call per count.
void log_entry(int32_t first, int32_t message, int32_t severity, int32_t reason, const char* name2,
               const char* name3, int32_t count, const char* insert1, const char* insert2,
               const char* insert3) {
    if (name2 == nullptr) {
        name2 = resource_name;
    }
    if (name3 == nullptr) {
        name3 = resource_name;
    }
    // logerror counts its words: pass exactly 8 + 2n of them.
    switch (count) {
    case 0:
        logerror(first, message, severity, reason, resource_name, name2, name3, 0);
        break;
    case 1:
        logerror(first, message, severity, reason, resource_name, name2, name3, 1, qvx_insert_text,
                 insert1);
        break;
    // Two inserts make 8 + 2 * 2 = 12 words.
    case 2:
        logerror(first, message, severity, reason, resource_name, name2, name3, 2, qvx_insert_text,
                 insert1, qvx_insert_text, insert2);
        break;
    // Any count other than 0, 1 or 2 lands here, a negative one too, and passes all three inserts.
    default:
        logerror(first, message, severity, reason, resource_name, name2, name3, 3, qvx_insert_text,
                 insert1, qvx_insert_text, insert2, qvx_insert_text, insert3);
        break;
    }
}

void log_os_failure(int32_t first, int32_t severity, uint32_t error, const char* call) {
    // The text lives in this frame, so its address is valid only until this function returns. An
    // error above 0x7FFFFFFF shows as negative: 0x80004005 gives -2147467259.
    number_text code = as_number_text(static_cast<int32_t>(error));
    log_entry(first, message_failure, severity, static_cast<int32_t>(error), nullptr, nullptr, 2,
              code.text, call);
}

number_text as_number_text(int32_t value) {
    number_text n;
    // The longest text, -2147483648, is 11 characters and fills the array with its NUL.
    std::snprintf(n.text, sizeof n.text, "%d", static_cast<int>(value));
    return n;
}
