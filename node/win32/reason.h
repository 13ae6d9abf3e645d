// Windows: what the node's platform half shares among its files, and with qvxnode's (tools/win32/).
#pragma once

#include <windows.h>

// Every file handle of the node shares reading, writing and deleting, so no process of the node
// keeps another out of a file.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes "WHAT PATH: the system's text for the error" into why.
void win32_reason(char* why, unsigned why_size, const char* what, const char* path, DWORD error);
