// Linux: opening a file of the node relative to its directory's descriptor (node/posix/files.cpp),
// for the files and the segment's mapping. Any thread.
#pragma once

// Opens the file with the open(2) flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added; 0600 when
// created) in a descriptor of its directory opened without following a symbolic link. Refused,
// and left alone, when a symbolic link stands in the file's or the directory's place, or when
// the file is no regular file of this user. -1 with why ("cannot open PATH: reason") when not
// opened; *missing then tells whether nothing is there.
int os_open_node_file(const char* path, int flags, bool* missing, char* why, unsigned why_size);
