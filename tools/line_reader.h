// A node record file read line by line through one fixed buffer, in constant memory whatever the
// file's size, and followed: the lines that come later, across a rotation (the file renamed to
// NAME.1 and a new NAME made). Single-threaded (qvxnode).
#pragma once

#include <cstdint>
#include <string>

struct line_reader {
    std::string path;
    int fd = -1;
    uint64_t device = 0, inode = 0;
    int64_t offset = 0; // of the next byte read from fd
    int64_t limit = -1; // no byte at or past this offset is read; -1: none
    size_t begin = 0, end = 0;
    bool skipping = false; // inside a line longer than the buffer, which is skipped
    char buffer[64 * 1024];
};

// Opens the regular file at its start, in place of the one open. False when it cannot be read;
// *error is then errno or reader_not_regular, and the reader is left as it was.
bool reader_open(line_reader& r, const std::string& path, int* error);

// The error of reader_open in place of an errno: the path names no regular file (a FIFO, a
// device), which a reader must not open and wait on.
constexpr int reader_not_regular = -1;

// The text of an error that reader_open gave.
const char* reader_error_text(int error);
void reader_close(line_reader& r);

// The next whole line, without its line feed; false when no whole line is there (yet).
bool reader_next(line_reader& r, std::string& line);

// Where the next line begins in the file.
int64_t reader_position(const line_reader& r);

// Back to the file's start, to read it again up to limit (-1: to its end, and on).
void reader_rewind(line_reader& r, int64_t limit);

// Past everything the file holds now: only lines that come later are read.
void reader_skip_to_end(line_reader& r);

// For following: whether the path still names the open file. A file that shrank is read again
// from its start. When the path names a new file (a rotation), true: the caller reads what the
// old one still has, then calls reader_switch.
bool reader_rotated(line_reader& r);
// Opens the new file at the path, at its start; false while there is none, and the old file is
// still read.
bool reader_switch(line_reader& r);
