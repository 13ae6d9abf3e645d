// The main thread: start-up as the resource "QVXHLM01.QVXNODE", the hand-over of the start
// message to the control thread, the request loop that waits for the stop request, the
// shutdown exchange through the command block, and the stop. Everything here runs on the main
// thread; its storage is the main thread's alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error_log.h"
#include "core/messages.h"
#include "core/start_thread.h"
#include "core/state.h"
#include "middleware/qvx.h"
#include "platform/platform.h"
#include "service/acknowledge.h"
#include "service/monitor.h"

// The init record and its name block: handed to QVX_INIT and, the same record, to the two stop
// calls, so they live until the process ends.
static qvx_name_block name_block;
static qvx_init_record init_record;

static qvx_rd_record* rd_record = nullptr;

// The message reference: QVX_DELMSG fills it, sysack may clear it.
static qvx_request_message* message = nullptr;

// The stop request's requester name, for the entry of a failed acknowledgement.
static char requester_copy[qvx_name_size];

// The pause between two looks at the control thread's ready signal.
constexpr DWORD ready_poll_interval_ms = 1;

// Used when the command line gives no argument 0.
static const char default_program_name[] = "qvxhlm01";

static void build_init_record() {
    std::memset(&init_record, 0, sizeof init_record);
    std::memset(&name_block, 0, sizeof name_block);
    init_record.name_block = &name_block;
    init_record.name_block_again = &name_block;
    init_record.value_240000 = 240000;
    init_record.value_20 = 20;
    name_block.resource_name = resource_name;
}

// Takes the next message into the message reference; QVX_DELMSG's result. The queue
// semaphore is given back before the result is looked at.
static int32_t take_message() {
    QVX_REQ_SEM(rd_record->queue_semaphore, qvx_no_limit);
    int32_t result = QVX_DELMSG(&message, rd_record, 0, qvx_no_limit);
    QVX_REL_SEM(rd_record->queue_semaphore);
    return result;
}

// Command 3 as a requester, holding the NIB segment's semaphore to keep other requesters out.
// No result is examined: the stop goes on whatever the middleware says.
static void shutdown_exchange() {
    // A stop request can come before the control thread has made the command block ready;
    // wait for that, and for adoption to have given back the NIB segment's semaphore. Polled:
    // this wait happens only for a stop request in the monitor's first moments, and the
    // run-time library's blocking wait on an atomic can miss its wake-up on one of our targets.
    while (command_block_ready.load(std::memory_order_acquire) == 0) {
        Sleep(ready_poll_interval_ms);
    }

    qvx_command_block& block = node_data->command;
    QVX_REQ_SEM(nib_segment->semaphore, qvx_no_limit);
    block.code = qvx_command_shutdown;
    block.argument = 0;
    QVX_RESET_EVENT_SEM(&block.done_semaphore);
    QVX_POST_EVENT_SEM(&block.request_semaphore);
    QVX_WAIT_EVENT_SEM(&block.done_semaphore, qvx_no_limit);
    block.code = 0;
    QVX_REL_SEM(nib_segment->semaphore);
}

// Start-up to the request loop. Ends the process on a failure.
static void start_up(int argc, char** argv) {
    program_name =
        argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : default_program_name;
    build_init_record();

    int32_t result = QVX_INIT(&init_record);
    if (result != 0) {
        std::fprintf(stderr, "\n%s: QVX_INIT failed. rc = QVR%04d\n", program_name,
                     static_cast<int>(result));
        std::exit(result);
    }

    result = QVX_SRCH_RD(resource_name, 0, &rd_record);
    if (result != 0) {
        log_entry(1, message_resource_not_found, qvx_severity_error, result, nullptr, nullptr, 1,
                  resource_name);
        std::exit(result);
    }

    result = QVX_LOCNIB_SEG(32, &nib_segment);
    if (result != 0) {
        log_entry(1, message_segment_not_located, qvx_severity_error, result, nullptr, nullptr, 0);
        std::exit(1);
    }
    // Clients write the process list: its walks follow links only inside the segment.
    nib_region = segment_region(nib_segment);

    // Without the node data segment the control thread has no command block to serve: a failure
    // or a null address ends the start-up as a missing NIB segment does (reason 0 for the null
    // address that a successful call gave).
    result = QVX_GETDSEG(&node_data);
    if (result != 0 || node_data == nullptr) {
        log_entry(1, message_segment_not_located, qvx_severity_error, result, nullptr, nullptr, 0);
        std::exit(1);
    }

    result = take_message();
    if (result != 0) {
        log_entry(1, result, qvx_severity_error, 0, nullptr, nullptr, 0);
        std::exit(result);
    }

    // The control thread gets the start message's address itself: the next take overwrites
    // the message reference, not what the control thread holds.
    result = start_thread(control_thread, thread_stack_size, message);
    if (result != 0) {
        // Without a control thread the start message is never acknowledged and a stop
        // request could never be served.
        log_entry(1, message_thread_not_started, qvx_severity_error, 0, nullptr, nullptr, 0);
        std::exit(message_thread_not_started);
    }

    rd_record->flags |= qvx_rd_started;
}

// Takes messages until the stop request or a failed take. Any other message is released
// unacknowledged.
static void request_loop() {
    int32_t loop_end = 0;
    while (loop_end == 0) {
        if (take_message() != 0) {
            // Nothing to log and nothing to release: the reference holds no new message.
            loop_end = 1;
            break;
        }
        if (message->request_code == qvx_request_stop) {
            loop_end = 1;
            shutdown_exchange();
            // A failed acknowledgement is logged; the stop goes on all the same.
            acknowledge(55, &message, requester_copy);
        }
        if (message != nullptr) {
            QVX_FREEMAIN(message);
        }
    }
}

// Stops and purges the resource; the exit status.
static int stop() {
    int32_t result = QVX_STOP_RES(&init_record);
    if (result != 0) {
        log_entry(58, result, qvx_severity_error, 0, nullptr, nullptr, 0);
    }
    result = QVX_PURGE_RES(&init_record);
    if (result != 0) {
        log_entry(32, result, qvx_severity_error, 0, nullptr, nullptr, 0);
    }
    return result;
}

int monitor_main(int argc, char** argv, char** envp) {
    (void)envp;
    start_up(argc, argv);
    request_loop();
    return stop();
}
