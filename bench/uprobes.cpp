// Entry uprobes through perf_event_open: one event per probe and CPU, all of a CPU's events
// writing into that CPU's first event's ring.
#include "bench/uprobes.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

namespace {

// The kernel requires a power of two here, besides one metadata page. With 4096-byte pages 64 make
// 262144 bytes; a hit's record is 32 bytes (an 8-byte header and three 8-byte fields), so a CPU
// holds about 8192 hits between two calls of probes_read. Once the ring is full the kernel drops
// further records.
constexpr size_t ring_pages = 64; // data pages per CPU, a power of two

struct cpu_ring {
    // Borrowed: event_fds owns and closes it. It stays -1 until the ring is mapped.
    int fd = -1; // the event whose ring the others of this CPU write into
    // Null means not mapped; probes_read and probes_end then skip the ring.
    void* base = nullptr;
    size_t size = 0;
};

std::vector<int> event_fds;
std::vector<cpu_ring> rings;
// Kernel event id to index into the sites. A site has one event, hence one id, for each CPU.
std::map<uint64_t, int> probe_of_id;

// Gives an empty vector when the file cannot be opened. It reads to the end instead of asking for
// the size first, so it also works for sysfs files, whose reported size is not that of their text.
std::vector<char> read_file(const std::string& path) {
    std::vector<char> bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    close(fd);
    return bytes;
}

// The file offsets of the symbols in a 32-bit ELF file (what a uprobe is placed at); false
// when one is missing.
bool symbol_offsets(const std::string& file, const std::vector<std::string>& symbols,
                    std::vector<uint64_t>* offsets, std::string* why) {
    std::vector<char> f = read_file(file);
    if (f.size() < sizeof(Elf32_Ehdr) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0 ||
        f[EI_CLASS] != ELFCLASS32) {
        *why = file + " is no 32-bit ELF file";
        return false;
    }
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(f.data());
    auto inside = [&](size_t at, size_t length) { return at + length <= f.size(); };
    if (!inside(eh->e_shoff, size_t{eh->e_shnum} * sizeof(Elf32_Shdr)) ||
        !inside(eh->e_phoff, size_t{eh->e_phnum} * sizeof(Elf32_Phdr))) {
        *why = file + ": damaged headers";
        return false;
    }
    const auto* sh = reinterpret_cast<const Elf32_Shdr*>(f.data() + eh->e_shoff);
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(f.data() + eh->e_phoff);
    std::map<std::string, uint32_t> found;
    for (int i = 0; i < eh->e_shnum; ++i) {
        // A symbol table's sh_link is the section index of its string table, so it is bounded
        // before it is used as one. Only SHT_SYMTAB is searched: in a stripped file every symbol
        // counts as missing.
        if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) {
            continue;
        }
        const Elf32_Shdr& strings = sh[sh[i].sh_link];
        if (!inside(sh[i].sh_offset, sh[i].sh_size) ||
            !inside(strings.sh_offset, strings.sh_size)) {
            continue;
        }
        const auto* sym = reinterpret_cast<const Elf32_Sym*>(f.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf32_Sym); ++k) {
            // A value of 0 marks a function that the file only imports, which has no code here to
            // probe.
            if (ELF32_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0 ||
                sym[k].st_name >= strings.sh_size) {
                continue;
            }
            const char* name = f.data() + strings.sh_offset + sym[k].st_name;
            // The key is the name as the table spells it, mangled for C++ functions. When a name
            // occurs twice, the later entry wins.
            found[std::string(name, strnlen(name, strings.sh_size - sym[k].st_name))] =
                sym[k].st_value;
        }
    }
    for (const std::string& s : symbols) {
        auto it = found.find(s);
        if (it == found.end()) {
            *why = file + " has no function " + s;
            return false;
        }
        bool placed = false;
        for (int i = 0; i < eh->e_phnum && !placed; ++i) {
            // The bound is p_filesz, not p_memsz: memory past it has no bytes in the file, so no
            // offset either.
            if (ph[i].p_type == PT_LOAD && it->second >= ph[i].p_vaddr &&
                it->second < ph[i].p_vaddr + ph[i].p_filesz) {
                // From address to file offset: with a segment at 0x8049000 loaded from offset
                // 0x1000, a function at 0x8049150 gives 0x1150.
                offsets->push_back(it->second - ph[i].p_vaddr + ph[i].p_offset);
                placed = true;
            }
        }
        if (!placed) {
            *why = file + ": " + s + " lies in no loaded segment";
            return false;
        }
    }
    return true;
}

// The kernel assigns this event type's number at run time, so it is read from sysfs; -1 when there
// is nothing to read.
int uprobe_type() {
    std::vector<char> text = read_file("/sys/bus/event_source/devices/uprobe/type");
    text.push_back('\0');
    return text.size() > 1 ? std::atoi(text.data()) : -1;
}

} // namespace

// All symbols are resolved before the first event is opened, so a missing one leaves nothing to
// undo; offsets stays parallel to sites. Call probes_end before beginning again, since the state
// here is shared and rings is overwritten.
bool probes_begin(const std::vector<probe_site>& sites, std::string* why) {
    std::vector<uint64_t> offsets;
    for (const probe_site& site : sites) {
        if (!symbol_offsets(site.file, {site.symbol}, &offsets, why)) {
            return false;
        }
    }
    int type = uprobe_type();
    if (type < 0) {
        *why = "the kernel has no uprobe events";
        return false;
    }
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    rings.assign(static_cast<size_t>(cpus), cpu_ring{});
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (long cpu = 0; cpu < cpus; ++cpu) {
        cpu_ring& ring = rings[static_cast<size_t>(cpu)];
        for (size_t p = 0; p < sites.size(); ++p) {
            perf_event_attr attr{};
            attr.size = sizeof attr;
            attr.type = static_cast<uint32_t>(type);
            attr.config = 0; // an entry probe, not a return probe
            attr.uprobe_path = reinterpret_cast<uintptr_t>(sites[p].file.c_str());
            attr.probe_offset = offsets[p];
            attr.sample_period = 1;
            // The probes of a CPU share a ring, so each record must carry its event's id.
            attr.sample_type = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TID | PERF_SAMPLE_TIME;
            // Without this the times would come from perf's own clock and could not be compared
            // with CLOCK_MONOTONIC stamps.
            attr.use_clockid = 1;
            attr.clockid = CLOCK_MONOTONIC;
            long fd = syscall(SYS_perf_event_open, &attr, -1, static_cast<int>(cpu), -1,
                              PERF_FLAG_FD_CLOEXEC);
            if (fd < 0) {
                *why = "perf_event_open(uprobe " + sites[p].symbol + "): " + std::strerror(errno);
                probes_end();
                return false;
            }
            // Stored before the steps that can still fail, so that probes_end closes it too.
            event_fds.push_back(static_cast<int>(fd));
            uint64_t id = 0;
            ioctl(static_cast<int>(fd), PERF_EVENT_IOC_ID, &id);
            probe_of_id[id] = static_cast<int>(p);
            // The CPU's first event gets the mapping; later ones are redirected into it.
            if (ring.fd < 0) {
                ring.size = (ring_pages + 1) * page;
                ring.base = mmap(nullptr, ring.size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                 static_cast<int>(fd), 0);
                if (ring.base == MAP_FAILED) {
                    // MAP_FAILED is not null, and probes_end would try to unmap it.
                    ring.base = nullptr;
                    *why = std::string("mmap of a perf ring: ") + std::strerror(errno);
                    probes_end();
                    return false;
                }
                ring.fd = static_cast<int>(fd);
            } else if (ioctl(static_cast<int>(fd), PERF_EVENT_IOC_SET_OUTPUT, ring.fd) != 0) {
                *why = std::string("PERF_EVENT_IOC_SET_OUTPUT: ") + std::strerror(errno);
                probes_end();
                return false;
            }
        }
    }
    return true;
}

std::vector<probe_hit> probes_read() {
    std::vector<probe_hit> hits;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (cpu_ring& ring : rings) {
        if (ring.base == nullptr) {
            continue;
        }
        auto* meta = static_cast<perf_event_mmap_page*>(ring.base);
        const char* data = static_cast<const char*>(ring.base) + page;
        const uint64_t size = ring_pages * page;
        // Acquire makes the records below head visible before they are read. Head and tail only
        // grow; the position in the ring is their remainder by size.
        uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
        uint64_t tail = meta->data_tail;
        while (tail + sizeof(perf_event_header) <= head) {
            perf_event_header h;
            char record[256];
            auto copy = [&](uint64_t from, void* to, size_t length) {
                for (size_t i = 0; i < length; ++i) {
                    // A record may wrap: at 262136 of 262144 bytes, its first 8 bytes lie at the
                    // end and the other 24 at the start.
                    static_cast<char*>(to)[i] = data[(from + i) % size];
                }
            };
            copy(tail, &h, sizeof h);
            // A size below the header's would keep the loop from advancing properly.
            if (h.size < sizeof h || tail + h.size > head) {
                break;
            }
            if (h.type == PERF_RECORD_SAMPLE && h.size <= sizeof record) {
                copy(tail, record, h.size);
                // identifier, pid, tid, time: in the order the sample type sets them.
                uint64_t id;
                uint32_t pid_tid[2];
                uint64_t time;
                std::memcpy(&id, record + sizeof h, 8);
                std::memcpy(pid_tid, record + sizeof h + 8, 8);
                std::memcpy(&time, record + sizeof h + 16, 8);
                auto it = probe_of_id.find(id);
                if (it != probe_of_id.end()) {
                    hits.push_back({it->second, static_cast<pid_t>(pid_tid[0]),
                                    static_cast<pid_t>(pid_tid[1]), static_cast<int64_t>(time)});
                }
            }
            // Records of other types are stepped over as well.
            tail += h.size;
        }
        // Stored only after the copying, because the kernel may overwrite everything below the new
        // tail.
        __atomic_store_n(&meta->data_tail, tail, __ATOMIC_RELEASE);
    }
    // Each ring was read separately, so the hits are merged by time here; equal times have no
    // fixed order.
    std::sort(hits.begin(), hits.end(),
              [](const probe_hit& a, const probe_hit& b) { return a.ns < b.ns; });
    return hits;
}

// Also cleans up after a probes_begin that failed halfway, and does nothing when called again.
// Hits not yet read are lost.
void probes_end() {
    for (cpu_ring& ring : rings) {
        if (ring.base != nullptr) {
            munmap(ring.base, ring.size);
        }
    }
    rings.clear();
    for (int fd : event_fds) {
        close(fd);
    }
    event_fds.clear();
    probe_of_id.clear();
}
