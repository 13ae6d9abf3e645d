// The file operations that the node directory, the segment, the records and the node's removal
// need: the platform half (node/posix/files.cpp). A failure writes "what PATH: reason" into why.
// Any thread.
#pragma once

// The per-user default directory.
void os_default_directory(char* out, unsigned size);

// True when the directory is this user's and only this user may write it, or is not there.
bool os_directory_private(const char* dir);

// Makes the directory, readable by this user alone; one that is there already is fine.
bool os_make_directory(const char* dir, char* why, unsigned why_size);

// Creates the file, empty and readable by this user alone, when it is missing.
void os_touch_file(const char* path);

// Appends the text to the file (created when missing) in one write, so that lines of different
// writers never mix. False when the file cannot be opened or the write was short.
bool os_append_file(const char* path, const char* text, unsigned length);

// Removes the file; one that is not there is fine.
bool os_remove_file(const char* path, char* why, unsigned why_size);

// Removes the directory when it is empty; one that is not there counts as removed.
enum os_directory_removal { os_directory_removed, os_directory_not_empty, os_directory_failed };
os_directory_removal os_remove_directory(const char* dir, char* why, unsigned why_size);
