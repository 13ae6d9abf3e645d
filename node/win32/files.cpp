// Windows: the node's directory and files, over CreateFile, WriteFile, DeleteFile and friends.
// Every handle shares reading, writing and deleting, so no process of the node keeps another
// out of a file.
#include "node/files.h"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool fail_with(char* why, unsigned why_size, const char* what, const char* path, DWORD error) {
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) {
        text[--n] = '\0';
    }
    if (n == 0) {
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    }
    std::snprintf(why, why_size, "%s %s: %s", what, path, text);
    return false;
}

bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

} // namespace

void os_default_directory(char* out, unsigned size) {
    const char* names[] = {"LOCALAPPDATA", "TEMP", "TMP"};
    for (const char* name : names) {
        const char* base = std::getenv(name);
        if (base != nullptr && base[0] != '\0') {
            std::snprintf(out, size, "%s\\qvx-node", base);
            return;
        }
    }
    std::snprintf(out, size, "qvx-node");
}

bool os_directory_private(const char* dir) {
    // The per-user default lies in the user's own profile, which other users cannot write; what
    // is checked here is that it is a real directory, not a link that points elsewhere.
    DWORD attributes = GetFileAttributesA(dir);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return missing(GetLastError()); // not there yet: whoever creates it makes it ours
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool os_make_directory(const char* dir, char* why, unsigned why_size) {
    if (!CreateDirectoryA(dir, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail_with(why, why_size, "cannot create", dir, GetLastError());
    }
    return true;
}

void os_touch_file(const char* path) {
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, share_all, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

bool os_append_file(const char* path, const char* text, unsigned length) {
    // Opened for appending only: every write lands at the end of the file, whoever else writes.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, share_all, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file, text, length, &written, nullptr);
    CloseHandle(file);
    return ok && written == length;
}

bool os_remove_file(const char* path, char* why, unsigned why_size) {
    if (!DeleteFileA(path) && !missing(GetLastError())) {
        return fail_with(why, why_size, "cannot remove", path, GetLastError());
    }
    return true;
}

os_directory_removal os_remove_directory(const char* dir, char* why, unsigned why_size) {
    if (RemoveDirectoryA(dir)) {
        return os_directory_removed;
    }
    DWORD error = GetLastError();
    if (missing(error)) {
        return os_directory_removed;
    }
    if (error == ERROR_DIR_NOT_EMPTY) {
        return os_directory_not_empty;
    }
    fail_with(why, why_size, "cannot remove", dir, error);
    return os_directory_failed;
}
