// Acknowledgement of a request message: the start message (control thread) and a stop request
// (main thread).
#pragma once

#include <cstdint>

#include "middleware/qvx.h"

// Copies a message's requester name into a buffer for one resource name: at most 16
// characters and a NUL, reading no more of the field than that.
void copy_requester_name(const qvx_request_message* message, char copy[qvx_name_size]);

// Acknowledges the message in the reference with return code 0, which may clear the reference.
// A failure writes entry message_acknowledgement_failed (605) with the given first argument,
// naming the requester from its copy in the buffer. Returns sysack's result.
int32_t acknowledge(int32_t first, qvx_request_message** reference, char copy[qvx_name_size]);
