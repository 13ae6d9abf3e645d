// Linux: the handle table behind our kernel calls. Any thread; one mutex guards the table.
#include "platform/posix/handles.h"

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

namespace {

constexpr int slot_count = handle_slot_count;

// A handle value carries its slot and a tag that changes each time the slot is used again, so
// that a value a client kept after its close (or from a monitor before a restart) names nothing
// instead of whatever handle took the slot next. Values stay multiples of 4, positive, below
// 2^31: (tag * slot_count + slot + 1) * 4, with tags 0 to tag_count - 1.
constexpr unsigned tag_count = 0x80000000u / 4u / slot_count - 1;

struct slot {
    kernel_object object;
    bool open;      // its handle names the object
    int references; // the open handle, and every call still using the object
    unsigned tag;   // the tag of the slot's current (or last) handle
};

// Guarded by table_lock: every slot's open, references, tag and (while references is 0)
// object, next_slot and last_generation.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
slot slots[slot_count];
int next_slot = 0; // where the search for a free slot starts: round robin, not lowest first
unsigned last_generation = 0;
bool tags_seeded = false;

pthread_once_t limit_once = PTHREAD_ONCE_INIT;

// Each process starts its tags at a value of its own, so that a monitor started again does not
// hand out the values its predecessor did. Table locked.
void seed_tags() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                    static_cast<unsigned>(now.tv_nsec) ^ static_cast<unsigned>(now.tv_sec);
    for (int i = 0; i < slot_count; ++i) {
        slots[i].tag = (seed + static_cast<unsigned>(i) * 40503u) % tag_count;
    }
    tags_seeded = true;
}

HANDLE handle_of(int index) {
    LONG_PTR value = (static_cast<LONG_PTR>(slots[index].tag) * slot_count + index + 1) * 4;
    return reinterpret_cast<HANDLE>(value);
}

// The slot that a handle value names, or -1: a value whose tag is not its slot's current one is
// a stale value. Windows also takes -1 (the current process) and values with the low two bits
// set; the monitor passes neither, so both are invalid here. Table locked.
int index_of(HANDLE handle) {
    LONG_PTR value = reinterpret_cast<LONG_PTR>(handle);
    if (value <= 0 || value % 4 != 0) {
        return -1;
    }
    auto unit = static_cast<unsigned long>(value / 4 - 1);
    int index = static_cast<int>(unit % slot_count);
    if (!tags_seeded || unit / slot_count != slots[index].tag) {
        return -1;
    }
    return index;
}

// Drops one reference; the last one closes the object's fd and frees its slot. Table locked.
void drop_reference(int index) {
    slot& s = slots[index];
    if (--s.references > 0) {
        return;
    }
    close(s.object.fd);
    s.object.kind = object_none;
    s.object.fd = -1;
}

void raise_limit_now() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit); // at worst the old limit stays; creation says so
    }
}

} // namespace

HANDLE insert_object(object_kind kind, int fd, bool manual_reset, bool owned) {
    pthread_mutex_lock(&table_lock);
    if (!tags_seeded) {
        seed_tags();
    }
    int index = -1;
    for (int tried = 0; tried < slot_count; ++tried) {
        int candidate = (next_slot + tried) % slot_count;
        if (slots[candidate].references == 0) {
            index = candidate;
            break;
        }
    }
    if (index < 0) {
        pthread_mutex_unlock(&table_lock);
        close(fd);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    slot& s = slots[index];
    s.tag = (s.tag + 1) % tag_count;
    s.object.kind = kind;
    s.object.fd = fd;
    s.object.manual_reset = manual_reset;
    s.object.generation = ++last_generation;
    s.object.lock_state.store(kind == object_mutex && owned ? mutex_taken : mutex_free);
    s.object.owner.store(owned ? pthread_self() : 0);
    s.object.takes = owned ? 1 : 0;
    s.open = true;
    s.references = 1;
    next_slot = (index + 1) % slot_count;
    pthread_mutex_unlock(&table_lock);
    return handle_of(index);
}

bool reference_objects(DWORD count, const HANDLE* handles, object_kind kind,
                       kernel_object** objects) {
    int indexes[MAXIMUM_WAIT_OBJECTS];
    pthread_mutex_lock(&table_lock);
    for (DWORD i = 0; i < count; ++i) {
        int index = index_of(handles[i]);
        if (index < 0 || !slots[index].open ||
            (kind != object_none && slots[index].object.kind != kind)) {
            pthread_mutex_unlock(&table_lock);
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        indexes[i] = index;
    }
    // Only now, when all are good: a failed call keeps no reference.
    for (DWORD i = 0; i < count; ++i) {
        ++slots[indexes[i]].references;
        objects[i] = &slots[indexes[i]].object;
    }
    pthread_mutex_unlock(&table_lock);
    return true;
}

void release_objects(DWORD count, kernel_object* const* objects) {
    pthread_mutex_lock(&table_lock);
    for (DWORD i = 0; i < count; ++i) {
        // The object is the first member of its slot.
        drop_reference(static_cast<int>(reinterpret_cast<slot*>(objects[i]) - slots));
    }
    pthread_mutex_unlock(&table_lock);
}

bool close_handle(HANDLE handle) {
    bool closed = false;
    pthread_mutex_lock(&table_lock);
    int index = index_of(handle);
    if (index >= 0 && slots[index].open) {
        slots[index].open = false;
        drop_reference(index);
        closed = true;
    }
    pthread_mutex_unlock(&table_lock);
    if (!closed) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return closed;
}

void raise_open_file_limit() {
    pthread_once(&limit_once, raise_limit_now);
}
