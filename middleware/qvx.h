// The node middleware as the monitor sees it: the calls of its runtime library (QVXCALLS) and of
// its common services library (QVXCOLIB), and the records and segment fields the monitor reads
// or writes. Only the fields the monitor uses are named; the rest belongs to the middleware.
// Every call returns a 32-bit return code, 0 for success; a non-zero code is a message number.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 4, "the middleware's records hold 32-bit addresses");

// A resource name: at most 16 characters and a NUL.
constexpr int qvx_name_size = 17;

// Time-out for the semaphore and queue calls: no limit.
constexpr int32_t qvx_no_limit = -1;

// Name block: the second word holds the address of the resource name.
struct qvx_name_block {
    uint32_t first;
    const char* resource_name;
};

// Init record, handed to QVX_INIT and then, the same record, to QVX_STOP_RES and QVX_PURGE_RES.
struct qvx_init_record {
    qvx_name_block* name_block;
    qvx_name_block* name_block_again;
    uint8_t zero[4];
    int32_t value_240000;
    int16_t value_20;
    uint8_t tail[50];
};

// RD record of a resource. The queue semaphore begins at offset 8; its width is the middleware's.
struct qvx_rd_record {
    uint32_t reserved0;
    uint32_t flags; // bit 0: started
    unsigned char queue_semaphore[4];
};
constexpr uint32_t qvx_rd_started = 1;

// Request message on a resource's queue.
struct qvx_request_message {
    uint8_t reserved0[12];
    char requester_name[24]; // NUL-terminated
    char second_name[58];    // NUL-terminated
    int16_t request_code;
    uint8_t reserved96[2];
};
constexpr int16_t qvx_request_stop = 2;

// Command block in the node data segment: one command at a time, ordered by two event
// semaphores (named by the addresses of their fields).
struct qvx_command_block {
    uint32_t done_semaphore;
    uint32_t request_semaphore;
    int32_t code;
    int32_t argument;
};
constexpr int32_t qvx_command_register = 1;
constexpr int32_t qvx_command_deregister = 2;
constexpr int32_t qvx_command_shutdown = 3;
constexpr int32_t qvx_command_none = -1;

struct qvx_node_data {
    uint8_t reserved0[344];
    qvx_command_block command;
};

// Process entry of the NIB segment's process list.
struct qvx_process_entry {
    uint32_t reserved0;
    char resource_name[qvx_name_size];
    uint8_t reserved21[3];
    qvx_process_entry* next;
    uint32_t monitor_handle; // 0xFFFFFFFF: the monitor holds no handle
    int32_t pid;
};
constexpr uint32_t qvx_no_monitor_handle = 0xFFFFFFFFu;

// NIB segment. Its semaphore begins at offset 12 and guards the process list.
struct qvx_nib_segment {
    uint8_t reserved0[12];
    unsigned char semaphore[52];
    qvx_process_entry* first_process;
};

static_assert(sizeof(qvx_name_block) == 8);
static_assert(offsetof(qvx_name_block, resource_name) == 4);
static_assert(offsetof(qvx_init_record, name_block) == 0);
static_assert(offsetof(qvx_init_record, name_block_again) == 4);
static_assert(offsetof(qvx_init_record, zero) == 8);
static_assert(offsetof(qvx_init_record, value_240000) == 12);
static_assert(offsetof(qvx_init_record, value_20) == 16);
static_assert(offsetof(qvx_init_record, tail) == 18);
static_assert(sizeof(qvx_init_record) == 68);
static_assert(offsetof(qvx_rd_record, flags) == 4);
static_assert(offsetof(qvx_rd_record, queue_semaphore) == 8);
static_assert(offsetof(qvx_request_message, requester_name) == 12);
static_assert(offsetof(qvx_request_message, second_name) == 36);
static_assert(offsetof(qvx_request_message, request_code) == 94);
static_assert(sizeof(qvx_request_message::request_code) == 2);
static_assert(offsetof(qvx_node_data, command) == 344);
static_assert(offsetof(qvx_node_data, command.done_semaphore) == 344);
static_assert(offsetof(qvx_node_data, command.request_semaphore) == 348);
static_assert(offsetof(qvx_node_data, command.code) == 352);
static_assert(offsetof(qvx_node_data, command.argument) == 356);
static_assert(sizeof(qvx_node_data) == 360);
static_assert(offsetof(qvx_process_entry, resource_name) == 4);
static_assert(offsetof(qvx_process_entry, next) == 24);
static_assert(offsetof(qvx_process_entry, monitor_handle) == 28);
static_assert(offsetof(qvx_process_entry, pid) == 32);
static_assert(offsetof(qvx_nib_segment, semaphore) == 12);
static_assert(offsetof(qvx_nib_segment, first_process) == 64);

// Error-log inserts: each insert is a type word and the address of a NUL-terminated text.
constexpr int32_t qvx_insert_text = 10;
constexpr int32_t qvx_severity_error = 69;  // 'E'
constexpr int32_t qvx_severity_inform = 73; // 'I'

extern "C" {
// QVXCALLS: runtime services.
int32_t QVX_INIT(qvx_init_record* init);
int32_t QVX_SRCH_RD(const char* resource_name, int32_t zero, qvx_rd_record** rd);
int32_t QVX_LOCNIB_SEG(int32_t thirty_two, qvx_nib_segment** nib);
int32_t QVX_GETDSEG(qvx_node_data** node_data);
int32_t QVX_DELMSG(qvx_request_message** message, qvx_rd_record* rd, int32_t zero, int32_t timeout);
int32_t QVX_FREEMAIN(void* message);
int32_t QVX_STOP_RES(qvx_init_record* init);
int32_t QVX_PURGE_RES(qvx_init_record* init);
int32_t QVX_REQ_SEM(void* semaphore, int32_t timeout);
int32_t QVX_REL_SEM(void* semaphore);
int32_t QVX_CREATE_EVENT_SEM(void* semaphore);
int32_t QVX_RESET_EVENT_SEM(void* semaphore);
int32_t QVX_POST_EVENT_SEM(void* semaphore);
int32_t QVX_WAIT_EVENT_SEM(void* semaphore, int32_t timeout);
int32_t QVX_GETPID(int32_t* pid);
int32_t QVX_SETPID(int32_t pid);
int32_t QVX_CLEANUP(void);
int32_t QVX_DELSDL(const char* resource_name);

// QVXCOLIB: common services.
// logerror(first, message number, severity, reason, name1, name2, name3, n, then n pairs of
// insert type and text address): 8 + 2n words of 32 bits.
int32_t logerror(int32_t first, ...);
// Acknowledges the message whose address the reference holds; may clear the reference.
int32_t sysack(qvx_request_message** message_reference, int32_t return_code);
}
