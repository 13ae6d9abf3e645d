// Windows: the lock of a mutex semaphore is a named Windows mutex, with what the segment keeps
// beside it (the holder's pid); a word of the segment that processes wait
// on has a named manual-reset event that its wakers set. WaitOnAddress would not reach other
// processes.
//
// The names belong to the node: they begin with the identity of its segment file (volume and
// file index), which every process of the node opens, whatever path it was given. A named object
// is gone once its last handle closes, so every process keeps the handles it opened until it
// ends: a mutex outlives a holder that dies with it as long as any other process of the node
// runs, and its next taker is told WAIT_ABANDONED. When the holder was the last, the mutex goes
// with it; the holder's pid left in the segment tells the next taker the same.
//
// Any thread of any process of the node. The tables of handles are this process's own, guarded
// by table_lock.
#include "node/sync.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <windows.h>

#include "node/clock.h"
#include "node/directory.h"
#include "node/rc.h"
#include "node/win32/reason.h"

namespace {

// What the segment keeps of a lock, in its node_os_lock.
struct shared_lock {
    uint32_t mark;      // lock_mark once set up
    uint32_t nonce[2];  // set up with the segment: a node made anew never meets an old mutex
    int32_t holder_pid; // the process whose thread holds the mutex, 0 while it is free
    uint32_t reserved[2];
};
static_assert(sizeof(shared_lock) <= sizeof(node_os_lock) &&
                  alignof(shared_lock) <= alignof(node_os_lock),
              "the lock's record fits the segment's lock");

constexpr uint32_t lock_mark = 0x4C585651u; // "QVXL"

// A waiter looks at its word again at least this often. A set event wakes every waiter at
// once; the bound only covers a waiter that read the word just before another waiter reset the
// event for a change it had already seen.
constexpr DWORD word_poll_ms = 20;

constexpr int lock_slots = 8;
constexpr int word_slots = 64;

struct lock_slot {
    const node_os_lock* lock; // null: free
    HANDLE mutex;
    std::atomic<DWORD> owner; // the thread of this process that holds it, 0 when none
};
struct word_slot {
    const uint32_t* word; // null: free
    HANDLE event;
};

SRWLOCK table_lock = SRWLOCK_INIT;
lock_slot locks[lock_slots];
word_slot words[word_slots];

INIT_ONCE name_once = INIT_ONCE_STATIC_INIT;
char node_name[64];

shared_lock* shared_of(node_os_lock* lock) {
    return reinterpret_cast<shared_lock*>(lock->bytes);
}

std::atomic_ref<int32_t> holder_of(node_os_lock* lock) {
    return std::atomic_ref<int32_t>(shared_of(lock)->holder_pid);
}

BOOL CALLBACK name_node(INIT_ONCE*, void*, void**) {
    char path[node_path_size];
    node_file(path, sizeof path, node_segment_file);
    HANDLE file =
        CreateFileA(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (file != INVALID_HANDLE_VALUE) {
        if (GetFileInformationByHandle(file, &info)) {
            std::snprintf(node_name, sizeof node_name, "Local\\qvx-node-%08lX-%08lX%08lX",
                          info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
        }
        CloseHandle(file);
    }
    return TRUE;
}

// The node's part of every name; empty when the segment file cannot be asked.
const char* node_prefix() {
    InitOnceExecuteOnce(&name_once, name_node, nullptr, nullptr);
    return node_name;
}

uint32_t offset_of(const void* at) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at) - node_base_address);
}

lock_slot* find_lock(node_os_lock* lock) {
    AcquireSRWLockShared(&table_lock);
    lock_slot* found = nullptr;
    for (lock_slot& slot : locks) {
        if (slot.lock == lock) {
            found = &slot;
            break;
        }
    }
    ReleaseSRWLockShared(&table_lock);
    if (found != nullptr) {
        return found;
    }
    shared_lock* shared = shared_of(lock);
    if (shared->mark != lock_mark || node_prefix()[0] == '\0') {
        return nullptr;
    }
    char name[128];
    std::snprintf(name, sizeof name, "%s-lock-%08lX-%08lX%08lX", node_prefix(),
                  static_cast<unsigned long>(offset_of(lock)),
                  static_cast<unsigned long>(shared->nonce[0]),
                  static_cast<unsigned long>(shared->nonce[1]));
    AcquireSRWLockExclusive(&table_lock);
    for (lock_slot& slot : locks) {
        if (slot.lock == lock) {
            found = &slot; // another thread of this process opened it meanwhile
            break;
        }
    }
    for (int i = 0; found == nullptr && i < lock_slots; ++i) {
        if (locks[i].lock == nullptr) {
            HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
            if (mutex != nullptr) {
                locks[i].mutex = mutex;
                locks[i].lock = lock;
                found = &locks[i];
            }
            break;
        }
    }
    ReleaseSRWLockExclusive(&table_lock);
    return found;
}

// The event of the word; *temporary when it is not kept in the table (the table is full), so
// that the caller closes it after use.
HANDLE word_event(const uint32_t* word, bool* temporary) {
    *temporary = false;
    uint32_t offset = offset_of(word);
    unsigned start = offset / 4 % word_slots;
    AcquireSRWLockShared(&table_lock);
    HANDLE found = nullptr;
    for (unsigned i = 0; i < word_slots; ++i) {
        word_slot& slot = words[(start + i) % word_slots];
        if (slot.word == word) {
            found = slot.event;
            break;
        }
        if (slot.word == nullptr) {
            break;
        }
    }
    ReleaseSRWLockShared(&table_lock);
    if (found != nullptr || node_prefix()[0] == '\0') {
        return found;
    }
    char name[128];
    std::snprintf(name, sizeof name, "%s-word-%08lX", node_prefix(),
                  static_cast<unsigned long>(offset));
    AcquireSRWLockExclusive(&table_lock);
    for (unsigned i = 0; i < word_slots; ++i) {
        word_slot& slot = words[(start + i) % word_slots];
        if (slot.word == word) {
            found = slot.event;
            break;
        }
        if (slot.word == nullptr) {
            found = CreateEventA(nullptr, TRUE, FALSE, name);
            if (found != nullptr) {
                slot.event = found;
                slot.word = word;
            }
            break;
        }
    }
    ReleaseSRWLockExclusive(&table_lock);
    if (found == nullptr) {
        found = CreateEventA(nullptr, TRUE, FALSE, name);
        *temporary = found != nullptr;
    }
    return found;
}

} // namespace

bool os_lock_init(node_os_lock* lock) {
    // Unique enough to tell this node's locks from those of a node made before it in the same
    // file: the time in 100 ns units, the creating process and a count.
    static std::atomic<uint32_t> made{0};
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    std::memset(lock->bytes, 0, sizeof lock->bytes);
    shared_lock* shared = shared_of(lock);
    shared->nonce[0] = now.dwLowDateTime;
    shared->nonce[1] = GetCurrentProcessId() << 12 ^ made.fetch_add(1) ^ now.dwHighDateTime;
    shared->mark = lock_mark;
    return true;
}

int32_t os_lock_take(node_os_lock* lock, int32_t timeout_ms, bool* abandoned) {
    *abandoned = false;
    lock_slot* slot = find_lock(lock);
    if (slot == nullptr) {
        return node_rc_failed;
    }
    DWORD self = GetCurrentThreadId();
    if (slot->owner.load() == self) {
        return node_rc_failed; // a Windows mutex would let its holder in again: refused, as on
                               // Linux
    }
    DWORD waited = WaitForSingleObject(slot->mutex,
                                       timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    switch (waited) {
    case WAIT_OBJECT_0:
        // A holder that died as the last process with a handle took the mutex with it; its pid
        // stayed behind.
        *abandoned = holder_of(lock).load() != 0;
        break;
    case WAIT_ABANDONED:
        *abandoned = true;
        break;
    case WAIT_TIMEOUT:
        return node_rc_timeout;
    default:
        return node_rc_failed;
    }
    slot->owner.store(self);
    holder_of(lock).store(static_cast<int32_t>(GetCurrentProcessId()));
    return node_ok;
}

bool os_lock_give(node_os_lock* lock) {
    lock_slot* slot = find_lock(lock);
    if (slot == nullptr || slot->owner.load() != GetCurrentThreadId()) {
        return false;
    }
    slot->owner.store(0);
    holder_of(lock).store(0);
    if (!ReleaseMutex(slot->mutex)) {
        holder_of(lock).store(static_cast<int32_t>(GetCurrentProcessId()));
        slot->owner.store(GetCurrentThreadId());
        return false;
    }
    return true;
}

bool os_word_wait(uint32_t* word, uint32_t expected, int32_t milliseconds) {
    std::atomic_ref<uint32_t> value(*word);
    bool temporary = false;
    HANDLE event = word_event(word, &temporary);
    int64_t deadline = node_deadline(milliseconds);
    bool changed = false;
    for (;;) {
        if (value.load() != expected) {
            changed = true;
            break;
        }
        DWORD wait = word_poll_ms;
        int32_t left = node_ms_left(deadline);
        if (left == 0) {
            break;
        }
        if (left > 0 && static_cast<DWORD>(left) < wait) {
            wait = static_cast<DWORD>(left);
        }
        if (event == nullptr) {
            Sleep(wait); // no event to wait on: the bound alone
        } else if (WaitForSingleObject(event, wait) == WAIT_OBJECT_0 && value.load() == expected) {
            // Set for a change that this waiter has seen already: clear it, then look again.
            ResetEvent(event);
        }
    }
    if (temporary) {
        CloseHandle(event);
    }
    return changed;
}

void os_word_wake(uint32_t* word) {
    bool temporary = false;
    HANDLE event = word_event(word, &temporary);
    if (event != nullptr) {
        SetEvent(event);
    }
    if (temporary) {
        CloseHandle(event);
    }
}

bool os_thread_on_one_cpu() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        return false;
    }
    return process != 0 && (process & (process - 1)) == 0;
}

void os_thread_yield() {
    SwitchToThread();
}

int32_t os_lock_owner(node_os_lock* lock) {
    return holder_of(lock).load();
}

bool os_lock_force_free(node_os_lock*) {
    return false; // a mutex is given back only by the thread that holds it
}
