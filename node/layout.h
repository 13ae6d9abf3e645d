// The node segment: one file per node, mapped by every process of the node at the same fixed
// address, so that the 32-bit addresses stored inside it (the process list's links, the
// addresses the calls hand out) are valid in all of them.
//
// Where the monitor reads a record, the record here has the middleware's layout (checked against
// middleware/qvx.h below); the rest is the node's own. The locks of the mutex semaphores and the
// words that processes wait on belong to the platform half (node/posix/sync.cpp: robust
// process-shared pthread mutexes and futex words); nothing here depends on the platform.
//
// Who guards what:
// - the process list, the entry pool with its start times, the registrations and the exchange
//   record: the NIB segment's semaphore;
// - the message slots, the SDL entries and the monitor fields of the header: the node lock;
// - the command block: the requester/server handshake (requesters hold the NIB semaphore).
// Lock order: the NIB segment's semaphore before the node lock.
//
// Every pid kept here comes with the start time of its process (node/process.h), in a field of
// its own beside it: a pid alone does not name a process, since pids are reused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "middleware/qvx.h"
#include "middleware/qvxhlm01.h"

constexpr uintptr_t node_base_address = 0x5A000000u;

constexpr int node_entry_count = 4096; // process entries
constexpr int node_sdl_count = 4096;   // SDL entries
constexpr int node_message_count = 32; // request messages in flight
constexpr int node_data_size = 1024;   // the node data segment, command block included
constexpr char node_magic[8] = {'Q', 'V', 'X', 'N', 'O', 'D', 'E', '1'};
constexpr int node_registration_count = 4096; // registrations kept outside the entries
constexpr uint32_t node_layout_version = 6;
constexpr int node_name_size = 64; // the node's name, its terminating zero included

// The monitor's resource, the only resource of the node.
constexpr char node_monitor_resource[qvx_name_size] = "QVXHLM01.QVXNODE";

// The lock of a mutex semaphore, as the platform half keeps it in the segment (on Linux a
// pthread mutex, which is 24 bytes on i386).
struct node_os_lock {
    alignas(4) uint8_t bytes[24];
};

// A mutex semaphore and the process that holds it (pid 0 when free). The holder is written by
// the taker after it has the mutex and cleared before the release; it tells the journal whose
// death a recovery repaired, and a cleanup which locks the ended process held.
struct node_mutex_sem {
    node_os_lock mutex;
    int32_t holder;
    uint64_t holder_start;
};

// The monitor as the node knows it. Written under the node lock; monitor_seq is bumped (and
// woken) on every change, so that waiters can sleep on it.
enum node_monitor_state : uint32_t {
    monitor_none = 0,     // no monitor attached: clients only create their entries
    monitor_attached = 1, // QVX_INIT done, start message not yet acknowledged (adoption)
    monitor_serving = 2,  // start message acknowledged: the command block is served
    monitor_stopping = 3, // a stop is on its way: no new registrations
};

// How the last monitor that `qvxnode start` launched ended, as its keeper saw it.
enum node_end_kind : int32_t {
    end_none = 0,
    end_exited = 1,   // value: exit status
    end_signalled = 2 // value: signal number
};

// What the keeper does when its monitor ends (`qvxnode start --restart`).
enum node_restart_policy : uint32_t {
    restart_never = 0,
    restart_on_failure = 1, // again after a failure: an end that was neither asked for nor clean
    restart_always = 2,     // again after every end that `qvxnode stop` did not ask for
};

// Why the last keeper of the node ended (node_header.keeper_end), for status and the journal.
enum node_keeper_end : uint32_t {
    keeper_end_none = 0,
    keeper_end_done = 1,       // its monitor ended and the policy starts none again
    keeper_end_stopped = 2,    // a stop (qvxnode stop, or SIGTERM/SIGINT to the keeper)
    keeper_end_limit = 3,      // too many restarts in a short time
    keeper_end_node_gone = 4,  // its node was removed or can no longer be used
    keeper_end_cannot_run = 5, // the monitor program could not be started
    keeper_end_lost = 6,       // it ended without a word (killed): found by a reader
};

// How writing one of the node's record files goes, as its writers leave it (node/records.cpp).
// Any writer updates it without a lock: state and lost are atomic words, and reason is guarded by
// reason_seq, odd while a writer fills it in (a writer that finds it odd leaves the reason to that
// one; a reader that sees it change reads again).
enum node_file_state : uint32_t {
    file_written = 0,     // the last line was written
    file_not_written = 1, // the last line could not be written: lines are being lost
    file_not_rotated = 2, // lines are written, but the file could not be rotated: it grows
};

constexpr int node_reason_size = 200;

struct node_file_health {
    uint32_t state; // node_file_state
    uint32_t lost;  // lines that could not be written, in all
    uint32_t reason_seq;
    char reason[node_reason_size]; // why, for the last state that was not file_written
};

struct node_header {
    char magic[8];
    uint32_t layout;
    uint32_t size;
    node_mutex_sem lock; // the node lock
    uint32_t monitor_state;
    int32_t monitor_pid; // the attached monitor, 0 when none
    uint64_t monitor_start;
    uint32_t monitor_seq; // futex word
    int32_t keeper_pid;   // the parent that `qvxnode start` left with the monitor
    uint64_t keeper_start;
    int32_t launched_pid; // the monitor that keeper runs
    uint64_t launched_start;
    int32_t ended_pid;  // the last monitor whose end the keeper recorded
    int32_t ended_kind; // node_end_kind
    int32_t ended_value;
    uint32_t restart_policy; // node_restart_policy of the keeper
    uint32_t restarts;       // monitors the keepers of this node started again
    uint32_t stop_asked;     // 1: `qvxnode stop` asked for the end; the keeper restarts none
    int32_t starter_pid;     // the `qvxnode start` that is starting a monitor, 0 when none
    uint64_t starter_start;
    uint64_t monitor_key;   // the attached monitor's own key (node_own_key), 0 when not known
    uint32_t queue_seq;     // futex word: bumped on every message queued
    uint32_t next_sequence; // order of the queue
    node_file_health journal_health;
    node_file_health log_health;
    uint32_t keeper_end;    // node_keeper_end of the last keeper that ended
    int32_t keeper_end_pid; // that keeper
    int64_t log_max_bytes;  // the journal's and error log's rotation size; 0: the default
    int32_t lost_pid;       // the attached monitor that a reader found ended before its keeper did
    uint32_t reserved_header;
};

// The requester's record of an exchange on the command block, kept beside the NIB segment's
// semaphore that the requester holds: when the requester dies holding the semaphore, or gives
// up waiting for an answer, the next taker settles what it left (node/exchange.cpp writes the
// record and settles it).
enum node_exchange_stage : uint32_t {
    exchange_idle = 0,
    exchange_prepared = 1,  // command written, request not yet posted
    exchange_posted = 2,    // the request was (or is about to be) posted
    exchange_abandoned = 3, // posted, and the requester gave up waiting for the answer
};

struct node_exchange_record {
    uint32_t stage;
    int32_t requester; // pid
    uint64_t requester_start;
    int32_t code;
    int32_t argument;
    uint64_t subject_start; // code 1: the start time of the process of pid argument
    uint32_t entry;         // the entry the result goes to (its address), 0 when none
    int32_t entry_pid;      // and its process
    uint64_t entry_start;
    int32_t monitor_pid; // the monitor that serves the exchange
    uint64_t monitor_start;
};

// What the waiters for the NIB segment's semaphore saw of a hold that lasts (node/holds.cpp):
// the hold as they found it, since when, and whether it was journalled. Written by waiters only
// (busy: one at a time, others skip their look), cleared by the next taker. Input like the
// rest: a wrong record costs a wrong report, never the lock.
struct node_hold_watch {
    uint32_t busy;
    int32_t owner;  // the owner that the lock itself names (os_lock_owner), 0: none
    int32_t holder; // the holder words at the first look, 0: none
    uint64_t holder_start;
    int64_t seen_us;      // monotonic clock: the first look that found this hold; 0: no record
    int64_t seen_wall_us; // the same moment on the wall clock
    uint32_t reported;    // 1 once journalled as HELD
};

// The NIB segment: its semaphore at 12 (the lock and its holder), the head of the process list
// at 64.
struct node_nib {
    uint8_t reserved0[12];
    node_os_lock semaphore;
    int32_t holder;
    alignas(8) uint64_t holder_start; // at 40 on every target
    uint8_t reserved48[16];
    qvx_process_entry* first_process;
    node_exchange_record exchange;
    // Where the search for a free entry starts: no entry below it is free, as far as the node
    // knows (input like the rest: a wrong value costs a longer search, never an entry). Beside
    // the list's head, on a page that every taker of the semaphore touches anyway.
    uint32_t entries_free_from;
    node_hold_watch hold;
};

// The monitor's RD record: the flag word at 4, the queue semaphore (a mutex semaphore) at 8.
struct node_rd {
    uint32_t reserved0;
    uint32_t flags;
    node_os_lock queue_semaphore;
    int32_t queue_holder;
    uint64_t queue_holder_start;
    char resource_name[qvx_name_size];
    uint8_t reserved53[3];
};

enum node_message_state : uint32_t {
    message_free = 0,
    message_queued = 1,   // on the queue, waiting for QVX_DELMSG
    message_taken = 2,    // handed out by QVX_DELMSG
    message_answered = 3, // acknowledged (sysack) or released (QVX_FREEMAIN): the sender's again
};

// A request message and what its sender needs to learn the answer. The message comes first:
// its address is the slot's.
struct node_message {
    qvx_request_message message;
    uint32_t state;
    int32_t sender; // pid
    uint64_t sender_start;
    int32_t taker;        // pid of the process that took it
    uint32_t sequence;    // queue order
    uint32_t answer;      // futex word: 0 until answered, then 1
    int32_t acknowledged; // 1: sysack; 0: released unacknowledged
    int32_t return_code;  // sysack's return code
};

// The in-use mark of a process entry, in its first (reserved) word.
constexpr uint32_t node_entry_in_use = 0x45585651u; // "QVXE"

// A monitor handle that the node knows was handed out, kept outside the process entries: by a
// raw command 1, or as the late answer to a registration whose requester gave up waiting
// (node/registrations.cpp). The entries hold the others.
struct node_registration {
    uint32_t in_use;
    uint32_t handle;
    int32_t pid; // the watched process
    uint64_t start;
    int32_t monitor_pid; // the monitor that handed the handle out
    uint64_t monitor_start;
};

struct node_sdl_entry {
    char name[qvx_name_size];
    uint8_t in_use;
    uint8_t reserved[2];
};

// What the node knows of the monitor's watching (node/watching.cpp keeps it; qvxnode's status,
// ps, top and metrics read it). The node cannot look into the monitor; it sees every exchange on
// the command block and its answer, the error-log entries the monitor writes while it serves
// one, the monitor's adoption (its first hold of the NIB segment's semaphore after QVX_INIT) and
// every cleanup. From these it keeps a mirror of the monitor's ACB table, placing each handle as
// the monitor does (node/acb_picture.h): in the first ACB with room, and beyond them in the
// monitor's places for handles that the table could not take (as many as it has).
constexpr int node_acb_count = acb_count; // the monitor's sizes (middleware/qvxhlm01.h)
constexpr int node_acb_places = acb_processes;
constexpr int node_unwatched_places = unwatched_places;
constexpr int node_latency_window = 1024; // the last cleanups whose latency the p99 covers
constexpr int node_latency_buckets = 16;
constexpr int node_cleaned_count = 64; // the last cleaned entries, for ps --all and top
constexpr int node_outcome_insert_size = 64;

struct node_watched_place {
    int32_t pid;
    uint32_t handle;
};

struct node_acb_mirror {
    uint32_t in_use; // 1 once the monitor started the ACB's watcher: it stays in use
    uint32_t count;  // watched processes
    node_watched_place places[node_acb_places];
};

// Why a handle that the monitor handed out stands in no ACB.
enum node_unwatched_reason : uint32_t {
    unwatched_table_full = 1, // all 32 ACBs were full
    unwatched_shut_down = 2,  // registered after command 3
    unwatched_no_watcher = 3, // a new ACB's event or watcher could not be made
};

struct node_unwatched_place {
    int32_t pid;
    uint32_t handle;
    uint32_t reason; // node_unwatched_reason
};

// The error-log entries that the monitor wrote while it served the exchange in progress: how
// many, and the first of them. The requester clears it before it posts its request.
struct node_exchange_outcome {
    uint32_t logged;
    uint32_t unwatched; // node_unwatched_reason, 0: none of the entries said so
    int32_t first;
    int32_t message;
    int32_t reason;
    int32_t insert_count;
    char inserts[3][node_outcome_insert_size];
};

// An entry that a cleanup removed, for listings after it has left the process list.
struct node_cleaned_entry {
    int32_t pid;
    char name[qvx_name_size];
    int32_t rc;
    int64_t time_us;    // wall clock, when its cleanup ended
    int64_t latency_us; // QVX_DELSDL to the end of the deregistration; -1 when not measured
};

// The node's record files, as a write failure names them.
enum node_record_file : uint32_t {
    record_file_none = 0,
    record_file_journal = 1,
    record_file_log = 2
};

struct alignas(8) node_watching {
    // Counters since the node was made, counted up atomically by whoever sees the event.
    uint64_t registrations;   // command 1 answered with a monitor handle
    uint64_t refused;         // command 1 answered with -1
    uint64_t unwatched;       // handed out, but standing in no ACB
    uint64_t deregistrations; // command 2 with a monitor handle, answered
    uint64_t cleanups;        // QVX_CLEANUP that removed an entry and deregistered it
    uint64_t failed_cleanups; // QVX_CLEANUP that failed
    uint64_t monitor_starts;  // QVX_INIT done
    uint64_t write_failures;  // journal or error-log lines that could not be written
    int64_t last_write_failure_us;
    uint32_t last_write_failure_file; // node_record_file

    // Guarded by the NIB segment's semaphore from here on.
    uint32_t epoch;           // counted up at every QVX_INIT: which monitor the mirror is of
    uint32_t adopted_epoch;   // the epoch whose adoption has run
    uint32_t adopting;        // the epoch whose adoption holds the semaphore now; 0: none
    uint32_t shut_down_epoch; // the epoch whose monitor served command 3
    int64_t attached_us;      // wall clock at QVX_INIT
    int64_t shut_down_us;     // wall clock when command 3 was answered
    node_acb_mirror acbs[node_acb_count];
    uint32_t unwatched_count;
    node_unwatched_place unwatched_places[node_unwatched_places];
    node_exchange_outcome outcome;

    // Cleanup latencies: a histogram since the node was made (upper bounds in
    // node/watching.cpp), and the last node_latency_window of them.
    uint64_t latency_buckets[node_latency_buckets];
    uint64_t latency_count;
    uint64_t latency_sum_us;
    int64_t last_latency_us;
    uint32_t latency_next;
    uint32_t latencies_us[node_latency_window];

    uint32_t cleaned_next;
    node_cleaned_entry cleaned[node_cleaned_count];

    // The entries that adoption could not open (monitor handle -1), by their place in the
    // pool: the epoch and the pid. An entry with -1 and no such mark waits for the next
    // adoption (it was made while the monitor served, by qvxnode enlist).
    struct {
        uint32_t epoch;
        int32_t pid;
    } not_opened[node_entry_count];
};

// A cleanup for an entry under way (QVX_CLEANUP's, or a sweep's): written before its entry is
// taken out, cleared once its journal record is written. A holder of the NIB segment's
// semaphore that dies in between leaves it for the taker that recovers the semaphore, which
// finishes the work and writes the record, so that no cleanup is done without one. Both records
// carry the mark's seq: a holder that died right after its own record leaves two of one seq,
// the second with finished 1, which are one cleanup.
enum node_pending_kind : uint32_t { pending_none = 0, pending_sweep = 1, pending_cleanup = 2 };
struct node_pending_cleanup {
    uint32_t kind;  // node_pending_kind
    int32_t pid;    // the pid it acts for, the entry's
    uint32_t entry; // the entry's address
    uint32_t seq;   // counts the cleanups marked so; their records carry it
    uint64_t start; // the start time of the entry's process
    char name[qvx_name_size];
};

struct node_segment {
    node_header header;
    union {
        qvx_node_data fields;
        uint8_t bytes[node_data_size];
    } data;
    node_nib nib;
    node_rd rd;
    node_message messages[node_message_count];
    qvx_process_entry entries[node_entry_count];
    // The start time of each entry's process, at the entry's index: the entry's own layout is
    // the middleware's, and the monitor reads it.
    uint64_t entry_starts[node_entry_count];
    uint32_t registrations_top; // no record in use at this index or above
    node_registration registrations[node_registration_count];
    node_sdl_entry sdl[node_sdl_count];
    node_watching watching;
    node_pending_cleanup pending; // guarded by the NIB segment's semaphore
    char name[node_name_size];    // set at init (node/name.h); empty: the directory's name
};

// The layouts the monitor reads.
static_assert(offsetof(node_nib, semaphore) == offsetof(qvx_nib_segment, semaphore));
static_assert(offsetof(node_nib, holder_start) + sizeof(uint64_t) <=
              offsetof(qvx_nib_segment, semaphore) + sizeof(qvx_nib_segment::semaphore));
static_assert(offsetof(node_nib, first_process) == offsetof(qvx_nib_segment, first_process));
static_assert(offsetof(node_rd, flags) == offsetof(qvx_rd_record, flags));
static_assert(offsetof(node_rd, queue_semaphore) == offsetof(qvx_rd_record, queue_semaphore));
static_assert(offsetof(node_message, message) == 0);
static_assert(offsetof(qvx_node_data, command) == 344);
static_assert(sizeof(qvx_node_data) <= node_data_size);
static_assert(sizeof(qvx_process_entry) == 36);
static_assert(offsetof(qvx_process_entry, reserved0) == 0);

constexpr uint32_t node_segment_size =
    (sizeof(node_segment) + 4095u) / 4096u * 4096u; // whole pages
