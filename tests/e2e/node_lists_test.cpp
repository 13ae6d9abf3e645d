// The node's lists on a death's path, on a real node: the SDL's deletion by name over a full
// SDL, and the removal of a process entry through the link its look-up found, with links that
// lie.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "node/entries.h"
#include "node/node.h"
#include "node/sdl.h"
#include "platform/platform.h"
#include "tests/e2e/e2e_support.h"

namespace {

class node_lists : public node_test {
  protected:
    void SetUp() override {
        node_test::SetUp();
        seg = node_attach(false);
        ASSERT_NE(seg, nullptr) << node_failure();
    }

    std::vector<std::string> sdl_names() {
        std::vector<sdl_name> list(node_sdl_count);
        int n = node_sdl_list(seg, list.data(), node_sdl_count);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            out.emplace_back(list[i].text, strnlen(list[i].text, qvx_name_size));
        }
        return out;
    }

    std::vector<int32_t> listed_pids() {
        std::vector<qvx_process_entry*> list(node_entry_count);
        int n = node_list_entries(seg, list.data(), node_entry_count);
        std::vector<int32_t> pids;
        for (int i = 0; i < n; ++i) {
            pids.push_back(list[i]->pid);
        }
        return pids;
    }

    node_segment* seg = nullptr;
};

// Names that agree in their first bytes, are prefixes of each other, or end before, at and
// after the eighth byte, in a full SDL among unique names: each deletion takes every entry of
// its name and no other, and the rest keep their order.
TEST_F(node_lists, sdl_deletion_takes_every_entry_of_its_name_in_a_full_sdl_and_keeps_the_order) {
    const std::vector<std::string> kinds = {
        "A",          "AB",        "ABC.QVX",         "ABC.QVXN",        "ABCDEFGH", "ABCDEFGH1",
        "ABCDEFGH12", "ABCDEFGI1", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNP", "B",        "AC",
    };
    std::vector<std::string> expected;
    for (int i = 0; i < node_sdl_count; ++i) {
        std::string name;
        if (i % 3 == 0) {
            name = kinds[(i / 3) % kinds.size()];
        } else {
            char unique[qvx_name_size];
            std::snprintf(unique, sizeof unique, "B%06d.QVXNODE", i);
            name = unique;
        }
        ASSERT_EQ(node_sdl_add(seg, name.c_str()), node_ok) << i;
        expected.push_back(name);
    }
    EXPECT_EQ(node_sdl_add(seg, "ONE.TOO.MANY"), node_rc_full);
    // An entry whose bytes after its NUL are not zero (any process can write them): its name
    // is what comes before the NUL.
    std::memset(seg->sdl[1].name, 'X', qvx_name_size);
    std::memcpy(seg->sdl[1].name, "AB", 3);
    expected[1] = "AB";
    ASSERT_EQ(sdl_names(), expected);

    std::vector<std::string> deletions = kinds;
    deletions.insert(deletions.end(), {"B000002.QVXNODE", "ABCDEFG", "NONE", "B00000"});
    for (const std::string& name : deletions) {
        int of_name = 0;
        std::vector<std::string> left;
        for (const std::string& e : expected) {
            if (e == name) {
                ++of_name;
            } else {
                left.push_back(e);
            }
        }
        EXPECT_EQ(node_sdl_delete(seg, name.c_str()), of_name) << name;
        expected = left;
        EXPECT_EQ(sdl_names(), expected) << "after " << name;
    }
    // The places freed are taken again from the first.
    ASSERT_EQ(node_sdl_add(seg, "NEW.QVXNODE"), node_ok);
    EXPECT_EQ(sdl_names().front(), "NEW.QVXNODE");
}

// The link that the look-up found spares the removal a walk while it still leads to the entry
// from one of the list's places; any other (a link that moved on, one outside the pool, one
// inside an entry but off its link, a word that merely holds the entry's address) costs a walk,
// never an entry: the list afterwards is the same.
TEST_F(node_lists, a_removal_uses_the_link_found_only_while_it_holds_and_walks_otherwise) {
    ASSERT_EQ(QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms), 0);
    const int last = node_entry_count - 1; // a place that none of the test's entries takes
    struct lie {
        const char* what;
        int32_t removed;                                              // the pid whose entry goes
        std::function<qvx_process_entry**(qvx_process_entry**)> link; // given the link found
    };
    auto entry_of = [this](int32_t pid) {
        qvx_process_entry* e = nullptr;
        EXPECT_EQ(node_find_entry(seg, pid, entry_any, &e), node_ok);
        return e;
    };
    const std::vector<lie> lies = {
        {"the link found, at the head", 201, [](qvx_process_entry** l) { return l; }},
        {"the link found, inside", 203, [](qvx_process_entry** l) { return l; }},
        {"the link found, at the end", 205, [](qvx_process_entry** l) { return l; }},
        {"no link", 203, [](qvx_process_entry**) { return nullptr; }},
        {"the next entry's link", 203, [&](qvx_process_entry**) { return &entry_of(204)->next; }},
        {"the head, for an entry inside", 203,
         [this](qvx_process_entry**) { return &seg->nib.first_process; }},
        {"a word outside the pool that holds the entry's address", 203,
         [this](qvx_process_entry** l) {
             auto* word = reinterpret_cast<qvx_process_entry**>(&seg->entry_starts[last]);
             *word = *l;
             return word;
         }},
        {"a word of an entry that is not its link, holding the entry's address", 203,
         [&](qvx_process_entry** l) {
             auto* word = reinterpret_cast<qvx_process_entry**>(entry_of(202)->resource_name);
             *word = *l;
             return word;
         }},
        {"the link of an entry freed since", 203,
         [&](qvx_process_entry** l) {
             qvx_process_entry* spare = nullptr;
             EXPECT_EQ(node_add_entry(seg, "SPARE", {299, 1}, &spare), node_ok);
             node_remove_entry(seg, spare);
             spare->next = *l;
             return &spare->next;
         }},
    };
    for (const lie& c : lies) {
        std::vector<int32_t> expected;
        for (int32_t pid = 201; pid <= 205; ++pid) {
            qvx_process_entry* added = nullptr;
            ASSERT_EQ(node_add_entry(seg, "E.QVXNODE", {pid, 1}, &added), node_ok);
            if (pid != c.removed) {
                expected.push_back(pid);
            }
        }
        qvx_process_entry* found = nullptr;
        qvx_process_entry** link = nullptr;
        ASSERT_EQ(node_find_entry(seg, c.removed, entry_any, &found, &link), node_ok) << c.what;
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(*link, found) << c.what;
        node_remove_entry(seg, found, c.link(link));
        EXPECT_EQ(listed_pids(), expected) << c.what;
        EXPECT_NE(found->reserved0, node_entry_in_use) << c.what;
        EXPECT_EQ(node_check_entries(seg), node_ok) << c.what;
        seg->entry_starts[last] = 0;
        for (int32_t pid : expected) {
            node_remove_entry(seg, entry_of(pid));
        }
        ASSERT_TRUE(listed_pids().empty());
    }
    EXPECT_EQ(QVX_REL_SEM(&seg->nib.semaphore), 0);
}

// After a deregistration no entry of the list holds its handle, short list or long (a long one
// is looked through in the pool): each that held it holds -1, every other keeps its own.
TEST_F(node_lists, a_handle_dropped_leaves_no_entry_of_the_list_holding_it_whatever_its_length) {
    ASSERT_EQ(QVX_REQ_SEM(&seg->nib.semaphore, deadline_ms), 0);
    const uint32_t dropped = 7;
    for (int length : {5, 255, 256, 257, 3000}) {
        std::vector<qvx_process_entry*> list;
        for (int i = 0; i < length; ++i) {
            qvx_process_entry* added = nullptr;
            ASSERT_EQ(node_add_entry(seg, "E.QVXNODE", {1000 + i, 1}, &added), node_ok);
            // The first, one in the middle and the last hold the handle; the rest their own.
            bool holds = i == 0 || i == length / 2 || i == length - 1;
            added->monitor_handle = holds ? dropped : 100 + static_cast<uint32_t>(i);
            list.push_back(added);
        }
        node_drop_handle(seg, dropped);
        for (int i = 0; i < length; ++i) {
            bool held = i == 0 || i == length / 2 || i == length - 1;
            EXPECT_EQ(list[i]->monitor_handle,
                      held ? qvx_no_monitor_handle : 100 + static_cast<uint32_t>(i))
                << "entry " << i << " of " << length;
        }
        for (qvx_process_entry* e : list) {
            node_remove_entry(seg, e);
        }
        ASSERT_TRUE(listed_pids().empty());
    }
    EXPECT_EQ(QVX_REL_SEM(&seg->nib.semaphore), 0);
}

} // namespace
