// Windows: who may use the node's directory and files. The node's directory and the files made
// in it get an access list of this user (and SYSTEM) alone, inherited by what is made in it; an
// existing directory is taken only when its list lets nobody else add, change or remove files.
// Any thread.
#pragma once

#include <windows.h>

// Security attributes for a new directory or file of the node: protected from its parent's
// entries, this user and SYSTEM alone, inherited by files and directories made in it. Null
// when the user's identity cannot be told (the system's defaults then).
SECURITY_ATTRIBUTES* win32_private_attributes();

// Whether the directory's access list lets only this user, SYSTEM and the administrators write
// in it. False with why naming who else may, or what could not be examined.
bool win32_directory_private(const char* dir, char* why, unsigned why_size);

// Opens a file of the node, never through a reparse point (a symbolic link or junction in its
// place), and only when it is a regular file owned by this user (or the administrators, whose
// elevated processes own what they make); created files get win32_private_attributes. what
// names the access for why ("cannot read", "cannot open"). INVALID_HANDLE_VALUE with why when
// refused or not opened; *missing then tells whether nothing is there.
HANDLE win32_open_node_file(const char* path, DWORD access, DWORD disposition, const char* what,
                            bool* missing, char* why, unsigned why_size);
