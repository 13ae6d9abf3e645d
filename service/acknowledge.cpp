// Acknowledgement of a request message, and the copy of its requester name that the entry of a
// failed acknowledgement names. The control thread acknowledges the start message, the main
// thread a stop request; each uses its own buffer.
#include "service/acknowledge.h"

#include <cstring>

#include "core/error_log.h"
#include "core/messages.h"

void copy_requester_name(const qvx_request_message* message, char copy[qvx_name_size]) {
    // The field is wider than a resource name and comes from the requester: take at most 16
    // characters, so that neither the field nor the copy is read or written past its end.
    const char* name = message->requester_name;
    const void* end = std::memchr(name, '\0', qvx_name_size - 1);
    size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - name)
                                   : static_cast<size_t>(qvx_name_size - 1);
    std::memcpy(copy, name, length);
    copy[length] = '\0';
}

int32_t acknowledge(int32_t first, qvx_request_message** reference, char copy[qvx_name_size]) {
    // After sysack nothing more is read from the message: take the name first.
    copy_requester_name(*reference, copy);
    int32_t result = sysack(reference, 0);
    if (result != 0) {
        number_text code = as_number_text(result);
        log_entry(first, message_acknowledgement_failed, qvx_severity_error, result, nullptr, copy,
                  2, copy, code.text);
    }
    return result;
}
