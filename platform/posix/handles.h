// Linux: the handle table behind our kernel calls (kernel.cpp), private to platform/posix/.
// Any thread. A handle value names a slot of the table; the slot holds the object itself, and
// the object lives while its handle is open or a call that took a reference still uses it, so
// a CloseHandle while another thread waits on the handle frees nothing that the wait uses.
#pragma once

#include <atomic>
#include <pthread.h>

#include "platform/posix/last_error.h"
#include "platform/posix/types.h"

// Slots of the handle table: handles open at a time. The monitor needs about 2,050; tests open
// some more.
constexpr int handle_slot_count = 8192;

enum object_kind { object_none, object_process, object_event, object_mutex };

// Every field but owner and takes is set before the handle is handed out and stays as it is
// until the last reference goes, so whoever holds a reference reads them without a lock.
struct kernel_object {
    object_kind kind;
    int fd;              // process: pidfd; event: eventfd; mutex: eventfd of its release notices
    unsigned generation; // tells this object from every other made before or after it
    bool manual_reset;   // events: a wait leaves the signal in place
    // Mutexes: mutex_free, mutex_taken, or mutex_contended (taken, and a thread may sleep until
    // it is free: its release writes a notice to fd, which such threads wait on). So a mutex
    // that nobody waits for is taken and released without a system call.
    std::atomic<unsigned> lock_state;
    // Mutexes: the owning thread, 0 when free. Written by the thread that takes or releases
    // the mutex; read by any, to see whether it is the owner.
    std::atomic<pthread_t> owner;
    int takes; // mutexes: the owner's waits not yet released; the owner's own
};

enum mutex_state : unsigned { mutex_free, mutex_taken, mutex_contended };

// Puts the object into the lowest free slot and gives its handle, or a null handle with the
// last error set; on failure the fd is closed. A mutex made owned belongs to the caller.
HANDLE insert_object(object_kind kind, int fd, bool manual_reset, bool owned);

// The objects of open handles of the kind (object_none: any kind), each with a reference
// taken, all under one lock. False with ERROR_INVALID_HANDLE, and no reference kept, when any
// handle is not one. Every reference is given back with release_objects.
bool reference_objects(DWORD count, const HANDLE* handles, object_kind kind,
                       kernel_object** objects);
void release_objects(DWORD count, kernel_object* const* objects);

// Closes the handle: it names nothing from now on; its object goes with its last reference.
bool close_handle(HANDLE handle);

// Raises the soft limit on open files to the hard one, once per process, before the first
// object is made: the monitor holds up to 2,016 pidfds and 32 eventfds at a time.
void raise_open_file_limit();
