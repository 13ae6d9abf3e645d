// Test fixture: a recording middleware. Implements every call of middleware/qvx.h in the test
// program itself: each call is recorded in order with its arguments and the calling thread,
// results are scripted per call, the segments and records are plain memory that the test
// fills, the request queue is fed by the test, and the semaphores really work inside the
// process. Error-log entries and acknowledgements are kept as structured values.
//
// Every function here may be called from any thread; the state is guarded by one mutex and
// lives as long as the process (it is never destroyed, so threads still blocked in a call at
// the program's end do no harm).
//
//     recording::queue_message(0, "CLIENT01.QVXNODE");      // the start message
//     std::thread main_thread([] { status = monitor_main(1, argv, nullptr); });
//     ASSERT_TRUE(recording::wait_for_call("sysack", 1));  // the control thread serves now
//     int32_t handle = recording::exchange(qvx_command_register, pid);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "middleware/qvx.h"

namespace recording {

using namespace std::chrono_literals;

// A generous limit for every wait of a test on the monitor: reached only when the monitor is
// stuck, never on a slow machine.
constexpr std::chrono::milliseconds patience = 60s;

// One middleware call as it was made.
struct call {
    std::string name;           // "QVX_INIT", ..., "logerror", "sysack"
    std::vector<intptr_t> args; // every argument as a number: integers, addresses
    std::string text;           // QVX_SRCH_RD, QVX_DELSDL: the resource name, copied
    // QVX_INIT, QVX_STOP_RES, QVX_PURGE_RES: the init record's 68 bytes; QVX_DELSDL: the name's 17
    std::vector<uint8_t> bytes;
    std::thread::id thread;
    int32_t pid = 0;    // QVX_CLEANUP: the pid that this thread set last with QVX_SETPID
    int32_t result = 0; // what the call returned
};

// One logerror entry.
struct log_record {
    int32_t first = 0;
    int32_t message = 0;
    int32_t severity = 0;
    int32_t reason = 0;
    std::string name1, name2, name3;
    std::vector<std::string> inserts;
    std::thread::id thread;
};

// One sysack.
struct ack_record {
    qvx_request_message* message = nullptr; // what the reference held
    std::string requester_name;             // of that message, copied at the call
    int32_t return_code = 0;                // what the monitor reported to the requester
    int32_t result = 0;                     // what sysack returned
    bool cleared = false;                   // sysack cleared the reference
    std::thread::id thread;
};

// Forgets every record, script, message, semaphore and process entry, and gives the segments
// and records back zeroed, as at the program's start: for a harness that runs many inputs in
// one process. Only while no thread of the monitor runs.
void reset();

// --- Results -------------------------------------------------------------------------------

// Queues return codes for the next calls of that name (0 once the queue is empty). With an
// address, only for calls whose first argument is that address (a semaphore, say); such a
// queue is used before the name's own one. A scripted non-zero code makes the call do nothing
// but return it.
void script(const char* name, std::vector<int32_t> results, const void* first_argument = nullptr);

// While the gate for a name is closed, a call of that name is recorded and then held until the
// gate opens: a test stops a thread of the monitor at a chosen call.
void close_gate(const char* name);
void open_gate(const char* name);

// Whether sysack clears the message reference (it does not unless told).
void set_sysack_clears(bool clears);
// sysack fills the message with 0xEE bytes once it has recorded it, as a message handed back
// may be reused at once: whatever its caller reads of it afterwards is that filler.
void set_sysack_overwrites(bool overwrites);

// QVX_GETDSEG gives a null address, with return code 0 unless scripted otherwise.
void withhold_node_data();

// The pid that QVX_GETPID gives; the test program's own process id unless told.
void set_own_pid(int32_t pid);
int32_t configured_own_pid();

// --- Memory the monitor reads and writes ---------------------------------------------------

qvx_node_data& node_data();
qvx_nib_segment& nib();
qvx_rd_record& rd();

// Appends an entry to the NIB segment's process list (at most 64 entries); its monitor-handle
// field starts as 0x0BADF00D so that a test sees whether adoption wrote it.
qvx_process_entry& add_process_entry(const char* resource_name, int32_t pid);

// --- The request queue ---------------------------------------------------------------------

// Queues a request message for QVX_DELMSG; the message stays valid until the process ends.
qvx_request_message* queue_message(int16_t request_code, const char* requester_name,
                                   const char* second_name = "");

// Queues a take that fails: that QVX_DELMSG returns result and hands over no message.
void queue_failed_take(int32_t result);

// Messages released with QVX_FREEMAIN, in order.
std::vector<qvx_request_message*> freed_messages();

// --- What happened -------------------------------------------------------------------------

std::vector<call> calls();
// How many calls have been made, and those from the first-th on, without copying the others.
size_t call_count();
std::vector<call> calls_since(size_t first);
std::vector<call> calls_named(const char* name);
std::vector<log_record> log_entries();
// How many entries have been written, and those from the first-th on, without copying the others.
size_t entry_count();
std::vector<log_record> log_entries_since(size_t first);
std::vector<ack_record> acks();

// Waits until at least n calls of that name have been made (n entries, for "logerror").
// False when the monitor did not get there within the patience.
bool wait_for_call(const char* name, size_t n, std::chrono::milliseconds limit = patience);
// Likewise, counting only the calls whose first argument is that address (a semaphore, say).
bool wait_for_call_on(const char* name, const void* first_argument, size_t n,
                      std::chrono::milliseconds limit = patience);

// --- Log entries, compared whole ------------------------------------------------------------

// The monitor's resource name, as entries name it.
extern const std::string R;

// An entry as one text, "first | message | severity | reason | name1 | name2 | name3 |
// inserts...", the form in which every test compares entries, whole.
std::string entry_text(const log_record& entry);
// The text of the entry with these values; its first name is the resource name.
std::string entry(int32_t first, int32_t message, int32_t severity, int32_t reason,
                  const std::string& name2, const std::string& name3,
                  const std::vector<std::string>& inserts = {});
// The texts of every entry so far, in order.
std::vector<std::string> entry_texts();
// For a death test's output: "entry: <text>\n" for each, or "entries: none\n".
std::string entries_dump(const std::vector<std::string>& entries);

// Misuses of the middleware that a real one would not let pass: a semaphore given back by a
// thread that does not hold it, a message released twice, a logerror whose word count or
// insert types are wrong, a resource name without its NUL within 17 bytes, and the like. A test's
// fixture expects none.
std::vector<std::string> misuses();

// --- The test as a middleware client -------------------------------------------------------

// Takes and gives back a mutex-style semaphore (the NIB segment's, say) as the calling thread,
// without recording a call. take_semaphore waits without limit.
void take_semaphore(void* semaphore);
void give_semaphore(void* semaphore);

// Posts, resets and reads an event semaphore, without recording a call.
void post_event(void* semaphore);
void reset_event(void* semaphore);
bool is_posted(void* semaphore);

// One command-block exchange as a requester, unrecorded, holding the NIB segment's semaphore
// throughout as every requester does: writes the code and argument, resets the done
// semaphore, posts the request semaphore, waits on the done semaphore and returns the argument
// as it is then. When the done semaphore is not posted within the limit: a misuse, and
// exchange_timed_out.
constexpr int32_t exchange_timed_out = INT32_MIN;
int32_t exchange(int32_t code, int32_t argument, std::chrono::milliseconds limit = patience);

} // namespace recording
