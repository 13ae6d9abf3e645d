// Linux: VirtualQuery over the process's mappings as /proc/self/maps lists them. A mapping is
// one region (its start the allocation base); a gap between mappings is a free region.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/kernel.h"

namespace {

constexpr std::uintptr_t page_size = 4096;

// One line of /proc/self/maps: "start-end perms offset dev inode path".
struct mapping {
    std::uintptr_t start;
    std::uintptr_t end;
    char perms[4];
    unsigned long inode;
};

bool parse_line(const char* line, mapping* m) {
    char* rest = nullptr;
    m->start = std::strtoul(line, &rest, 16);
    if (*rest != '-') {
        return false;
    }
    m->end = std::strtoul(rest + 1, &rest, 16);
    if (*rest != ' ' || std::strlen(rest) < 5) {
        return false;
    }
    std::memcpy(m->perms, rest + 1, sizeof m->perms);
    // Offset, device, inode.
    rest += 6;
    std::strtoul(rest, &rest, 16);
    while (*rest == ' ') {
        rest++;
    }
    while (*rest != ' ' && *rest != '\0') {
        rest++;
    }
    m->inode = std::strtoul(rest, nullptr, 10);
    return m->end > m->start;
}

DWORD protection_of(const mapping& m) {
    bool r = m.perms[0] == 'r';
    bool w = m.perms[1] == 'w';
    bool x = m.perms[2] == 'x';
    if (x) {
        return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    }
    return w ? PAGE_READWRITE : r ? PAGE_READONLY : PAGE_NOACCESS;
}

enum lookup { lookup_failed, lookup_inside, lookup_free };

// Reads the mappings in address order up to the one that holds the address or the first above
// it: *found then holds it (lookup_inside), or *above is the next mapping's start (0: none).
lookup find_mapping(std::uintptr_t address, mapping* found, std::uintptr_t* above) {
    *above = 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return lookup_failed;
    }
    char buffer[4096];
    char line[512];
    size_t used = 0;
    bool done = false;
    bool inside = false;
    while (!done) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got && !done; i++) {
            if (buffer[i] != '\n') {
                used += used + 1 < sizeof line ? 1 : 0; // a path longer than the line is cut
                line[used - 1] = buffer[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            mapping m{};
            if (!parse_line(line, &m) || m.end <= address) {
                continue;
            }
            if (m.start <= address) {
                *found = m;
                inside = true;
            } else {
                *above = m.start;
            }
            done = true;
        }
    }
    close(fd);
    return inside ? lookup_inside : lookup_free;
}

} // namespace

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
    if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto at = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t page = at & ~(page_size - 1);
    mapping m{};
    std::uintptr_t above = 0;
    lookup found = find_mapping(at, &m, &above);
    if (found == lookup_failed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    std::memset(info, 0, sizeof *info);
    info->BaseAddress = reinterpret_cast<PVOID>(page);
    if (found == lookup_inside) {
        info->AllocationBase = reinterpret_cast<PVOID>(m.start);
        info->AllocationProtect = protection_of(m);
        info->RegionSize = m.end - page;
        info->State = MEM_COMMIT;
        info->Protect = protection_of(m);
        info->Type = m.inode != 0 ? MEM_MAPPED : MEM_PRIVATE;
    } else {
        // Free up to the next mapping, or to the end of the address space.
        info->RegionSize = (above != 0 ? above : 0) - page;
        info->State = MEM_FREE;
        info->Protect = PAGE_NOACCESS;
    }
    return sizeof(MEMORY_BASIC_INFORMATION);
}
