// Contract tests of VirtualQuery, beside contract_test.cpp in the same program: the region that
// holds an address, as the monitor asks for the NIB segment's extent. Pages are reserved with a
// page of no access on each side, so that no neighbouring mapping joins the region.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/platform.h"

#if defined(_WIN32)
static char* map_guarded(size_t pages, size_t page) {
    auto* base =
        static_cast<char*>(::VirtualAlloc(nullptr, (pages + 2) * page, MEM_RESERVE, PAGE_NOACCESS));
    if (base == nullptr ||
        ::VirtualAlloc(base + page, pages * page, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        return nullptr;
    }
    return base;
}
static void unmap_guarded(char* base, size_t) {
    ::VirtualFree(base, 0, MEM_RELEASE);
}
#else
#include <sys/mman.h>

static char* map_guarded(size_t pages, size_t page) {
    void* base = mmap(nullptr, (pages + 2) * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED ||
        mprotect(static_cast<char*>(base) + page, pages * page, PROT_READ | PROT_WRITE) != 0) {
        return nullptr;
    }
    return static_cast<char*>(base);
}
static void unmap_guarded(char* base, size_t size) {
    munmap(base, size);
}
#endif

namespace {

constexpr size_t page = 4096;
constexpr size_t pages = 16;

TEST(KernelMemory, TheRegionOfAnAddressRunsFromItsPageToTheEndOfItsPages) {
    char* base = map_guarded(pages, page);
    ASSERT_NE(base, nullptr);
    char* inner = base + page;
    inner[0] = 1; // touched or not, the pages are one region
    MEMORY_BASIC_INFORMATION info;
    for (size_t at : {size_t{0}, 5 * page + 123, pages * page - 1}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(VirtualQuery(inner + at, &info, sizeof info), sizeof info);
        auto queried_page = reinterpret_cast<uintptr_t>(inner + at) / page * page;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress), queried_page);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize,
                  reinterpret_cast<uintptr_t>(inner + pages * page));
        EXPECT_LE(reinterpret_cast<uintptr_t>(info.AllocationBase),
                  reinterpret_cast<uintptr_t>(inner));
        EXPECT_GE(reinterpret_cast<uintptr_t>(info.AllocationBase),
                  reinterpret_cast<uintptr_t>(base));
        EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
        EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
    }
    unmap_guarded(base, (pages + 2) * page);
    ASSERT_EQ(VirtualQuery(inner, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE)) << "released pages are free";
}

} // namespace
