// The measure of a process list that a walk may cover (core/process_list.h): lists that end,
// lists whose last link goes back to an earlier entry (a loop of any length after any lead-in),
// misaligned links, and lists at and past the bound. Plain memory, no thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/process_list.h"

namespace {

// Where the last of n entries links: null, entry `to` (0 .. n-1), a misaligned address, an
// aligned address just past the region, or one whose entry the region's end cuts.
enum last_link { null_link, back_to, misaligned, past_region, across_region_end };

struct extent_case {
    const char* title;
    uint32_t entries; // in the chain
    last_link link;
    uint32_t to;       // back_to: the entry the last links to
    uint32_t expected; // entries of the extent
    bool cut;
};

class extent_test : public ::testing::TestWithParam<extent_case> {};

TEST_P(extent_test, covers_each_entry_once_up_to_the_bound) {
    const extent_case& c = GetParam();
    std::vector<qvx_process_entry> list(c.entries == 0 ? 1 : c.entries);
    for (uint32_t i = 0; i + 1 < c.entries; i++) {
        list[i].next = &list[i + 1];
    }
    qvx_process_entry* first = c.entries == 0 ? nullptr : &list[0];
    if (c.entries != 0) {
        qvx_process_entry& last = list[c.entries - 1];
        if (c.link == null_link) {
            last.next = nullptr;
        } else if (c.link == back_to) {
            last.next = &list[c.to];
        } else if (c.link == misaligned) {
            last.next =
                reinterpret_cast<qvx_process_entry*>(reinterpret_cast<uintptr_t>(&list[0]) + 2);
        } else if (c.link == past_region) {
            last.next = list.data() + list.size();
        } else {
            last.next = reinterpret_cast<qvx_process_entry*>(
                reinterpret_cast<uintptr_t>(list.data() + list.size()) - 4);
        }
    }
    // The region is the list's own memory: past it lies memory the walk may not read.
    list_region region{reinterpret_cast<uintptr_t>(list.data()),
                       reinterpret_cast<uintptr_t>(list.data() + list.size())};
    list_extent extent = process_list_extent(first, region);
    EXPECT_EQ(extent.entries, c.expected);
    EXPECT_EQ(extent.cut, c.cut);

    // The walk of a caller: next_process for extent.entries steps visits each entry once.
    std::vector<int> visits(list.size(), 0);
    const qvx_process_entry* at = first;
    for (uint32_t i = 0; i < extent.entries && at != nullptr; i++) {
        visits[static_cast<size_t>(at - list.data())]++;
        at = next_process(at, region);
    }
    for (size_t i = 0; i < visits.size(); i++) {
        ASSERT_LE(visits[i], 1) << "entry " << i;
    }
}

constexpr uint32_t bound = process_list_bound;

INSTANTIATE_TEST_SUITE_P(
    lists, extent_test,
    ::testing::Values(extent_case{"Empty", 0, null_link, 0, 0, false},
                      extent_case{"FiveEnding", 5, null_link, 0, 5, false},
                      extent_case{"OneToItself", 1, back_to, 0, 1, true},
                      extent_case{"FiveToTheFirst", 5, back_to, 0, 5, true},
                      extent_case{"LeadInOfThreeThenLoopOfFour", 7, back_to, 3, 7, true},
                      extent_case{"LeadInOfSixThenLoopOfOne", 7, back_to, 6, 7, true},
                      extent_case{"MisalignedAfterThree", 3, misaligned, 0, 3, true},
                      extent_case{"PastTheRegionAfterThree", 3, past_region, 0, 3, true},
                      extent_case{"AcrossTheRegionsEndAfterTwo", 2, across_region_end, 0, 2, true},
                      extent_case{"BoundEnding", bound, null_link, 0, bound, false},
                      extent_case{"BoundPlusOneEnding", bound + 1, null_link, 0, bound, true},
                      extent_case{"BoundToTheFirst", bound, back_to, 0, bound, true},
                      extent_case{"LongLeadInThenLongLoop", bound, back_to, 40000, bound, true},
                      extent_case{"PastTheBoundLoopingBack", 3 * bound, back_to, bound, bound,
                                  true}),
    [](const ::testing::TestParamInfo<extent_case>& p) { return p.param.title; });

TEST(extent_test, a_misaligned_first_entry_is_not_read) {
    alignas(qvx_process_entry) unsigned char bytes[2 * sizeof(qvx_process_entry)] = {};
    auto* first = reinterpret_cast<qvx_process_entry*>(bytes + 1);
    list_region region{reinterpret_cast<uintptr_t>(bytes),
                       reinterpret_cast<uintptr_t>(bytes + sizeof bytes)};
    list_extent extent = process_list_extent(first, region);
    EXPECT_EQ(extent.entries, 0u);
    EXPECT_TRUE(extent.cut);
}

// The walk's region is what the kernel says of the segment's mapping: from its start to the end
// of the region that holds the queried address.
TEST(Extent, TheRegionOfAnAddressIsItsWholeMapping) {
    std::vector<qvx_process_entry> pool(512);
    list_region region = segment_region(&pool[100]);
    EXPECT_LE(region.begin, reinterpret_cast<uintptr_t>(&pool[0]));
    EXPECT_GE(region.end, reinterpret_cast<uintptr_t>(pool.data() + pool.size()));
    pool[0].next = &pool[1];
    EXPECT_EQ(process_list_extent(&pool[0], region).entries, 2u);
    EXPECT_EQ(process_list_extent(&pool[0], {0, 0}).entries, 0u) << "an unknown region holds none";
}

} // namespace
