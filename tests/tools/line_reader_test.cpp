// qvxnode's line reader of the record files, followed across a rotation as the node's writers
// make it: the file renamed to NAME.1, and its successor made by the first writer that notices.
// That writer's line lands in the old file first, so a follower must read the old file until the
// successor is there, and then what the old file still has before the new one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/line_reader.h"

namespace {

namespace fs = std::filesystem;

class line_reader_follow : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvx-reader-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/journal";
    }
    void TearDown() override {
        fs::remove_all(dir);
    }
    static void append(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::app) << text;
    }
    // The lines a follower reads now: what the open file has, and after a rotation what the
    // old file still had, then the new file's.
    std::vector<std::string> follow_once() {
        std::vector<std::string> lines;
        std::string line;
        while (reader_next(reader, line)) {
            lines.push_back(line);
        }
        if (reader_rotated(reader)) {
            while (reader_next(reader, line)) {
                lines.push_back(line);
            }
            if (reader_switch(reader)) {
                while (reader_next(reader, line)) {
                    lines.push_back(line);
                }
            }
        }
        return lines;
    }

    bool open(const std::string& file) {
        return reader_open(reader, file, &missing, why, sizeof why);
    }

    std::string dir, path;
    line_reader reader;
    bool missing = false;
    char why[512] = "";
};

using lines = std::vector<std::string>;

TEST_F(line_reader_follow, reads_the_old_file_until_its_successor_is_made_then_the_new_one) {
    append(path, "one\n");
    ASSERT_TRUE(open(path)) << why;
    EXPECT_EQ(follow_once(), lines{"one"});

    fs::rename(path, path + ".1");
    EXPECT_EQ(follow_once(), lines{}) << "no successor yet";
    append(path + ".1", "late\n"); // a writer that had not seen the rename yet
    EXPECT_EQ(follow_once(), lines{"late"});

    append(path + ".1", "last\n"); // the writer that then makes the successor
    append(path, "new\n");
    EXPECT_EQ(follow_once(), (lines{"last", "new"}));
    append(path, "next\n");
    EXPECT_EQ(follow_once(), lines{"next"});
}

TEST_F(line_reader_follow, a_file_that_cannot_be_opened_leaves_the_open_one_read) {
    append(path, "one\n");
    ASSERT_TRUE(open(path)) << why;
    fs::create_directory(dir + "/other");
    EXPECT_FALSE(open(dir + "/other"));
    EXPECT_FALSE(missing) << "a directory is there, and is refused";
    EXPECT_FALSE(open(dir + "/missing"));
    EXPECT_TRUE(missing);
    append(path, "two\n");
    EXPECT_EQ(follow_once(), (lines{"one", "two"}));
}

} // namespace
