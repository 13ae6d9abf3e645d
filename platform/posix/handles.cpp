// Linux: the handle table behind our kernel calls. Any thread; one mutex guards the table.
#include "platform/posix/handles.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Handles in use at a time: the monitor needs about 2,050; tests open some more.
constexpr int slot_count = 8192;

struct slot {
    kernel_object object;
    bool open;      // its handle names the object
    int references; // the open handle, and every call still using the object
};

// Guarded by table_lock: every slot's open, references and (while references is 0) object,
// lowest_free and last_generation. Slots below lowest_free are all in use.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
slot slots[slot_count];
int lowest_free = 0;
unsigned last_generation = 0;

pthread_once_t limit_once = PTHREAD_ONCE_INIT;

// Handle values are multiples of 4 as on Windows, and never 0 or -1: slot i has (i + 1) * 4.
HANDLE handle_of(int index) {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(index + 1) * 4);
}

// The slot that a handle value names, or -1. Windows also takes -1 (the current process) and
// values with the low two bits set; the monitor passes neither, so both are invalid here.
int index_of(HANDLE handle) {
    LONG_PTR value = reinterpret_cast<LONG_PTR>(handle);
    if (value <= 0 || value % 4 != 0 || value / 4 > slot_count) {
        return -1;
    }
    return static_cast<int>(value / 4 - 1);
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
    if (index < lowest_free) {
        lowest_free = index;
    }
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
    int index = lowest_free;
    while (index < slot_count && slots[index].references > 0) {
        ++index;
    }
    if (index == slot_count) {
        pthread_mutex_unlock(&table_lock);
        close(fd);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    slot& s = slots[index];
    s.object.kind = kind;
    s.object.fd = fd;
    s.object.manual_reset = manual_reset;
    s.object.generation = ++last_generation;
    s.object.owner.store(owned ? pthread_self() : 0);
    s.object.takes = owned ? 1 : 0;
    s.open = true;
    s.references = 1;
    lowest_free = index + 1;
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
    int index = index_of(handle);
    bool closed = false;
    pthread_mutex_lock(&table_lock);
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
