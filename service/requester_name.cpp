// The copy of a request message's requester name that the main thread and the control thread
// keep for an acknowledgement's log entry. Runs on either thread, on its own buffer.
#include <cstring>

#include "service/monitor.h"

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
