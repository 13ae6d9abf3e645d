// Windows: the node's directory and files, over CreateFile, WriteFile, ReadFile, MoveFileEx,
// DeleteFile and friends. Every handle shares reading, writing and deleting, so no process of
// the node keeps another out of a file, and a file that others hold open still renames; none is
// inheritable, so programs that a process runs get none of its files.
#include "node/files.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <windows.h>
#include <winternl.h>

#include "node/win32/access.h"
#include "node/win32/reason.h"

namespace {

bool fail_with(char* why, unsigned why_size, const char* what, const char* path, DWORD error) {
    win32_reason(why, why_size, what, path, error);
    return false;
}

bool missing_error(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

HANDLE handle_of(os_file file) {
    return reinterpret_cast<HANDLE>(file);
}

os_file_id identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

// The open file's index and size, without its volume: the volume's serial number costs Wine a
// round trip through its mount manager, in another process, on every call.
bool index_and_size(HANDLE file, uint64_t* index, int64_t* size) {
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER bytes{};
    if (NtQueryInformationFile(file, &io, &internal, sizeof internal, FileInternalInformation) !=
            0 ||
        !GetFileSizeEx(file, &bytes)) {
        return false;
    }
    *index = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
    *size = bytes.QuadPart;
    return true;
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

bool os_check_directory(const char* dir, char* why, unsigned why_size) {
    DWORD attributes = GetFileAttributesA(dir);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (missing_error(error)) {
            return true; // not there yet: whoever creates it makes it ours
        }
        return fail_with(why, why_size, "cannot examine", dir, error);
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        std::snprintf(why, why_size,
                      "%s is a reparse point (a link or junction): a node directory must be the "
                      "directory itself; give the directory it points to, or choose another with "
                      "--node or QVX_NODE_DIR",
                      dir);
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        std::snprintf(why, why_size,
                      "%s is not a directory: choose another with --node or QVX_NODE_DIR", dir);
        return false;
    }
    return win32_directory_private(dir, why, why_size);
}

bool os_make_directory(const char* dir, char* why, unsigned why_size) {
    if (!CreateDirectoryA(dir, win32_private_attributes()) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail_with(why, why_size, "cannot create", dir, GetLastError());
    }
    return true;
}

void os_touch_file(const char* path) {
    bool missing = false;
    char ignored[MAX_PATH + 200];
    HANDLE file = win32_open_node_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, "cannot open", &missing,
                                       ignored, sizeof ignored);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

// The byte-range locks of the record files, each on one byte far beyond any end a file reaches,
// which no read or write ever touches: the append lock, held for each append, and the rotation
// lock (os_try_lock_file). Held by a handle; Windows gives them back when the handle closes or
// the process ends.
namespace {

constexpr uint64_t rotation_lock_byte = uint64_t{1} << 62;
constexpr uint64_t append_lock_byte = rotation_lock_byte - 1;

OVERLAPPED place(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

} // namespace

os_file os_open_append(const char* path, char* why, unsigned why_size) {
    bool missing = false;
    HANDLE file = win32_open_node_file(path, GENERIC_WRITE, OPEN_ALWAYS, "cannot open", &missing,
                                       why, why_size);
    return file == INVALID_HANDLE_VALUE ? os_no_file : reinterpret_cast<os_file>(file);
}

bool os_append(os_file file, const char* path, const char* text, unsigned length, char* why,
               unsigned why_size) {
    // A handle opened for appending alone does not keep writers of other processes apart under
    // Wine: the append lock does, on both. Its holder writes at the end it finds; a holder that
    // dies gives the lock back with its end.
    HANDLE handle = handle_of(file);
    OVERLAPPED lock = place(append_lock_byte);
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock)) {
        return fail_with(why, why_size, "cannot lock", path, GetLastError());
    }
    LARGE_INTEGER end{};
    DWORD written = 0;
    BOOL ok = GetFileSizeEx(handle, &end);
    DWORD error = GetLastError();
    if (ok) {
        OVERLAPPED at = place(static_cast<uint64_t>(end.QuadPart));
        ok = WriteFile(handle, text, length, &written, &at);
        error = GetLastError();
    }
    lock = place(append_lock_byte);
    UnlockFileEx(handle, 0, 1, 0, &lock);
    if (!ok) {
        return fail_with(why, why_size, "cannot write", path, error);
    }
    if (written != length) {
        std::snprintf(why, why_size, "cannot write %s: %lu of %u bytes written", path,
                      static_cast<unsigned long>(written), length);
        return false;
    }
    return true;
}

bool os_file_identity(os_file file, os_file_id* id, int64_t* size) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(file), &info)) {
        return false;
    }
    *id = identity_of(info);
    *size =
        static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    return true;
}

bool os_path_names(const char* path, const os_file_id& id, int64_t* size) {
    // The name itself: a reparse point in the file's place is another file, never followed.
    HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Called after every record line: the index alone, as the path lies in the node's directory
    // beside the open file, on its volume.
    uint64_t index = 0;
    bool known = index_and_size(file, &index, size);
    CloseHandle(file);
    return known && index == id.index;
}

bool os_file_removed(os_file file) {
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &info, sizeof info) &&
           (info.DeletePending || info.NumberOfLinks == 0);
}

bool os_try_lock_file(os_file file) {
    OVERLAPPED at = place(rotation_lock_byte);
    return LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at) != 0;
}

void os_unlock_file(os_file file) {
    OVERLAPPED at = place(rotation_lock_byte);
    UnlockFileEx(handle_of(file), 0, 1, 0, &at);
}

bool os_rename_file(const char* from, const char* to, char* why, unsigned why_size) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        // Windows replaces no file that is open, and a file of the new name may be: a writer
        // that has not seen the last rotation yet, a reader. That file is moved out of the way
        // and removed instead (every handle of ours shares deleting); whoever holds it keeps it
        // until it closes it, and a writer that finds its file removed writes its line again.
        static std::atomic<uint32_t> moved_aside{0};
        char aside[MAX_PATH + 64];
        std::snprintf(aside, sizeof aside, "%s.%lu-%lu.gone", to,
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(moved_aside.fetch_add(1)));
        if (MoveFileExA(to, aside, 0)) {
            DeleteFileA(aside);
            if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
                return true;
            }
        }
        error = GetLastError();
    }
    return fail_with(why, why_size, "cannot rename", from, error);
}

os_file os_open_read(const char* path, bool* missing, char* why, unsigned why_size) {
    HANDLE file = win32_open_node_file(path, GENERIC_READ, OPEN_EXISTING, "cannot read", missing,
                                       why, why_size);
    return file == INVALID_HANDLE_VALUE ? os_no_file : reinterpret_cast<os_file>(file);
}

int32_t os_read_at(os_file file, const char* path, int64_t offset, char* buffer, unsigned size,
                   char* why, unsigned why_size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD read = 0;
    if (!ReadFile(handle_of(file), buffer, size, &read, &at)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            return 0;
        }
        fail_with(why, why_size, "cannot read", path, error);
        return -1;
    }
    return static_cast<int32_t>(read);
}

void os_close_file(os_file file) {
    if (file != os_no_file) {
        CloseHandle(handle_of(file));
    }
}

bool os_remove_file(const char* path, char* why, unsigned why_size) {
    if (!DeleteFileA(path) && !missing_error(GetLastError())) {
        return fail_with(why, why_size, "cannot remove", path, GetLastError());
    }
    return true;
}

os_directory_removal os_remove_directory(const char* dir, char* why, unsigned why_size) {
    if (RemoveDirectoryA(dir)) {
        return os_directory_removed;
    }
    DWORD error = GetLastError();
    if (missing_error(error)) {
        return os_directory_removed;
    }
    if (error == ERROR_DIR_NOT_EMPTY) {
        return os_directory_not_empty;
    }
    fail_with(why, why_size, "cannot remove", dir, error);
    return os_directory_failed;
}
