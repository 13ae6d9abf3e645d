// The file operations that the node directory, the segment, the records and the node's removal
// need: the platform half (node/posix/files.cpp). A failure writes "what PATH: reason" into why.
// Any thread.
#pragma once

#include <cstdint>

// The per-user default directory.
void os_default_directory(char* out, unsigned size);

// Whether a node may live in the directory (or be made there when it is missing): no symbolic
// link, a directory of this user that nobody else may write, and every directory above it owned
// by root or this user and written by nobody else unless it has the sticky bit (the check sshd
// makes of a home directory; Windows: no reparse point, and no access list that lets another
// user add, change or remove files). False with why naming the check that failed and its fix.
bool os_check_directory(const char* dir, char* why, unsigned why_size);

// Makes the directory, readable by this user alone; one that is there already is fine.
bool os_make_directory(const char* dir, char* why, unsigned why_size);

// Creates the file, empty and readable by this user alone, when it is missing. Every opening of
// a file here is refused, and the file left alone, when a symbolic link (Windows: a reparse
// point) stands in its place or it is no regular file of this user; why says which.
void os_touch_file(const char* path);

// An open file of the platform half (Linux: a file descriptor); os_no_file when none. Files are
// open in the process that opened them (and children it forks), never in programs it runs.
using os_file = intptr_t;
constexpr os_file os_no_file = -1;

// Opens the file for appending, without waiting, creating it (readable by this user alone) when
// missing. Every os_append to it adds its bytes at the file's end, whoever else appends, so that
// lines of different writers never mix. os_no_file when it cannot be opened.
os_file os_open_append(const char* path, char* why, unsigned why_size);

// Appends the bytes in one write. False when the write failed or was short; path (the file's)
// names it in why.
bool os_append(os_file file, const char* path, const char* text, unsigned length, char* why,
               unsigned why_size);

// What tells one file from another on the machine (Linux: its device and inode numbers).
struct os_file_id {
    uint64_t volume;
    uint64_t index;
};

// The open file's identity and its size now. False when they cannot be told.
bool os_file_identity(os_file file, os_file_id* id, int64_t* size);

// True when the path names the file of that identity now, with its size in *size. False when it
// names another file or none: another process renamed or removed the file.
bool os_path_names(const char* path, const os_file_id& id, int64_t* size);

// True when the open file has no name left: removed, or replaced by a rename.
bool os_file_removed(os_file file);

// Takes the open file's rotation lock without waiting: false when another process holds it. The
// lock excludes only other takers (it never stands in the way of reading or appending), and the
// end of the process that holds it gives it back. os_unlock_file gives it back.
bool os_try_lock_file(os_file file);
void os_unlock_file(os_file file);

// Renames the file, replacing a file of the new name. Other processes may have either open.
bool os_rename_file(const char* from, const char* to, char* why, unsigned why_size);

// Opens the file for reading, without waiting. os_no_file when it cannot be opened or is no
// regular file; *missing then tells whether it is not there.
os_file os_open_read(const char* path, bool* missing, char* why, unsigned why_size);

// Reads up to size bytes at the offset: the count read, 0 at the end, -1 when the read failed;
// path (the file's) names it in why.
int32_t os_read_at(os_file file, const char* path, int64_t offset, char* buffer, unsigned size,
                   char* why, unsigned why_size);

// Closes the open file; os_no_file is fine.
void os_close_file(os_file file);

// Removes the file; one that is not there is fine.
bool os_remove_file(const char* path, char* why, unsigned why_size);

// Removes the directory when it is empty; one that is not there counts as removed.
enum os_directory_removal { os_directory_removed, os_directory_not_empty, os_directory_failed };
os_directory_removal os_remove_directory(const char* dir, char* why, unsigned why_size);
