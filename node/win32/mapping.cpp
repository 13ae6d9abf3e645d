// Windows: the node's segment file, mapped with MapViewOfFileEx at the node's fixed address.
// The view keeps the file mapping and the file open; the handles are closed at once.
#include "node/mapping.h"

#include <windows.h>

#include <cstdio>

#include "node/win32/access.h"
#include "node/win32/reason.h"

namespace {

// Whether anything lies in the range the segment needs at the fixed address.
bool address_taken() {
    uintptr_t at = node_base_address;
    while (at < node_base_address + node_segment_size) {
        MEMORY_BASIC_INFORMATION region{};
        // A failed query counts as taken, so the range is called free only when each region in it
        // was seen to be free.
        if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) {
            return true;
        }
        if (region.State != MEM_FREE) {
            return true;
        }
        // Steps to the end of the region holding at, so each turn moves forward; a free region
        // that reaches past the segment ends the loop after one query.
        at = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    return false;
}

// Null on failure, with the last error left for the caller to read. The size goes in the low 32
// bits, the high half being 0.
HANDLE mapping_of(HANDLE file) {
    return CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, node_segment_size, nullptr);
}

} // namespace

os_map_status os_map_segment(const char* path, node_segment** seg, char* why, unsigned why_size) {
    bool missing = false;
    HANDLE file = win32_open_node_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                                       "cannot open", &missing, why, why_size);
    if (file == INVALID_HANDLE_VALUE) {
        return missing ? os_map_no_file : os_map_failed;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart != node_segment_size) {
        std::snprintf(
            why, why_size, "%s has %lld bytes, not the %u of a node segment of this build", path,
            static_cast<long long>(size.QuadPart), static_cast<unsigned>(node_segment_size));
        CloseHandle(file);
        return os_map_wrong_size;
    }
    HANDLE mapping = mapping_of(file);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (mapping == nullptr) {
        win32_reason(why, why_size, "cannot map", path, error);
        return os_map_failed;
    }
    void* want = reinterpret_cast<void*>(node_base_address);
    void* at =
        MapViewOfFileEx(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, node_segment_size, want);
    error = GetLastError();
    CloseHandle(mapping);
    if (at == nullptr) {
        if (error == ERROR_INVALID_ADDRESS || address_taken()) {
            return os_map_address_taken;
        }
        win32_reason(why, why_size, "cannot map", path, error);
        return os_map_failed;
    }
    *seg = static_cast<node_segment*>(at);
    return os_mapped;
}

void os_unmap_segment(node_segment* seg) {
    UnmapViewOfFile(seg);
}

bool os_segment_whole(char*, unsigned) {
    return true; // a file with a mapped view cannot be cut short (ERROR_USER_MAPPED_FILE)
}

os_create_status os_create_segment(const char* path, node_segment** seg, char* why,
                                   unsigned why_size) {
    HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share_all, win32_private_attributes(),
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return os_create_exists;
        }
        win32_reason(why, why_size, "cannot create", path, error);
        return os_create_failed;
    }
    // A mapping larger than its file extends the file, zero-filled, with its clusters allocated
    // then (the file is not sparse): no later touch of a page fails for lack of space.
    HANDLE mapping = mapping_of(file);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (mapping == nullptr) {
        win32_reason(why, why_size, "cannot size", path, error);
        DeleteFileA(path);
        return os_create_failed;
    }
    void* at = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, node_segment_size);
    error = GetLastError();
    CloseHandle(mapping);
    if (at == nullptr) {
        win32_reason(why, why_size, "cannot map", path, error);
        DeleteFileA(path);
        return os_create_failed;
    }
    *seg = static_cast<node_segment*>(at);
    return os_created;
}

bool os_finish_segment(node_segment* seg) {
    bool written = FlushViewOfFile(seg, node_segment_size) != 0;
    // The unmap stands first in the condition so that it runs even when the flush failed; seg must
    // not be used afterwards.
    return UnmapViewOfFile(seg) != 0 && written;
}
