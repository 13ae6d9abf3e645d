// Windows: the node's access lists (node/win32/access.h), over the process token's user, SDDL,
// and the security descriptors of the directory and the files.
#include "node/win32/access.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <mutex>

#include "node/win32/reason.h"

namespace {

// Process-wide, set once under made_once and only read afterwards.
std::once_flag made_once;
// Handed out by address, so every later creation shares this one object; the descriptor it points
// to must stay allocated as long as the process runs.
SECURITY_ATTRIBUTES attributes{};
bool made = false;
// The longest SID text, with 15 subauthorities, stays under 190 characters, so 200 bytes hold it
// uncut.
char user_sid[200]; // the process token's user, as "S-1-5-..."
BYTE user_bytes[SECURITY_MAX_SID_SIZE];

bool read_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    // GetTokenInformation puts the SID's bytes behind the TOKEN_USER structure in the same buffer,
    // hence the sum of both sizes. User.Sid points into this local buffer, so the SID is copied to
    // user_bytes to outlive the call.
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0;
    CloseHandle(token);
    if (!ok) {
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    char* text = nullptr;
    if (!CopySid(sizeof user_bytes, user_bytes, sid) || !ConvertSidToStringSidA(sid, &text)) {
        return false;
    }
    std::snprintf(user_sid, sizeof user_sid, "%s", text);
    LocalFree(text);
    return true;
}

// Each early return leaves made false, which user_known reports as an unknown user.
void make_attributes() {
    if (!read_user()) {
        return;
    }
    char sddl[400];
    // D:P is an access list that takes no entries from the parent; OICI passes each entry on to
    // files and subdirectories, FA is full access and SY is SYSTEM. The fixed text adds 33
    // characters to the SID, well within sddl.
    std::snprintf(sddl, sizeof sddl, "D:P(A;OICI;FA;;;%s)(A;OICI;FA;;;SY)", user_sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return;
    }
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor; // kept for the process's life
    attributes.bInheritHandle = FALSE;
    made = true;
}

// A failure is final: make_attributes returns normally even then, so call_once counts it as done
// and later calls get false without another try. user_sid and user_bytes may be used only after
// this returned true.
bool user_known() {
    std::call_once(made_once, make_attributes);
    return made;
}

// Whether the sid may write in the node's directory beside its user: SYSTEM, the administrators,
// and the owner that creators of files stand for.
bool trusted(PSID sid) {
    if (EqualSid(sid, reinterpret_cast<PSID>(user_bytes))) {
        return true;
    }
    const WELL_KNOWN_SID_TYPE kinds[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                         WinCreatorOwnerSid};
    for (WELL_KNOWN_SID_TYPE kind : kinds) {
        if (IsWellKnownSid(sid, kind)) {
            return true;
        }
    }
    return false;
}

// For a directory, adding a file and adding a subdirectory are the same bits as writing and
// appending data for a file. WRITE_DAC and WRITE_OWNER count as writing because their holder can
// grant itself the rest.
constexpr DWORD write_rights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA |
                               FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

void name_of(PSID sid, char* out, unsigned size) {
    char* text = nullptr;
    if (ConvertSidToStringSidA(sid, &text)) {
        std::snprintf(out, size, "%s", text);
        LocalFree(text);
    } else {
        std::snprintf(out, size, "another user");
    }
}

} // namespace

SECURITY_ATTRIBUTES* win32_private_attributes() {
    return user_known() ? &attributes : nullptr;
}

bool win32_directory_private(const char* dir, char* why, unsigned why_size) {
    if (!user_known()) {
        return true; // nothing to compare with: the profile's own protection stands
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The error is the return value, not GetLastError. dacl points into descriptor, so descriptor
    // is freed only after the last entry has been read.
    DWORD error = GetNamedSecurityInfoA(dir, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        win32_reason(why, why_size, "cannot examine", dir, error);
        return false;
    }
    bool ok = true;
    // A null list grants everybody everything, unlike an empty one, which grants nothing and
    // passes the loop below. Setting ok to false also keeps the loop from reading AceCount through
    // the null pointer.
    if (dacl == nullptr) {
        std::snprintf(why, why_size,
                      "%s has no access list, so every user may write in it: run icacls %s "
                      "/inheritance:r /grant:r %%USERNAME%%:(OI)(CI)F, or choose another with "
                      "--node or QVX_NODE_DIR",
                      dir, dir);
        ok = false;
    }
    // ok ends the loop at the first offending entry, so why names that one alone.
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) ||
            ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The SID lies inline at the end of the entry; SidStart is merely its first four bytes.
        auto sid = reinterpret_cast<PSID>(&allowed->SidStart);
        // A read entry, mask 0x120089, shares no bit with write_rights and passes whoever holds
        // it. A modify entry, 0x1301BF, shares 0x10006 (delete, add file, add subdirectory), so
        // its SID must be a trusted one.
        if ((allowed->Mask & write_rights) != 0 && !trusted(sid)) {
            char who[200];
            name_of(sid, who, sizeof who);
            std::snprintf(why, why_size,
                          "%s lets %s add, change or remove files in it: run icacls %s "
                          "/inheritance:r /grant:r %%USERNAME%%:(OI)(CI)F, or choose another "
                          "with --node or QVX_NODE_DIR",
                          dir, who, dir);
            ok = false;
        }
    }
    LocalFree(descriptor);
    return ok;
}

namespace {

// Why the open file is refused, if it is: a reparse point, a directory, no disk file, or a file
// of another owner.
bool refuse(HANDLE file, const char* path, const char* what, char* why, unsigned why_size) {
    // The checks go through the open handle rather than the path, so they concern the very file
    // the caller will use, even if the name is replaced meanwhile.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) || GetFileType(file) != FILE_TYPE_DISK) {
        std::snprintf(why, why_size, "%s %s: not a regular file", what, path);
        return true;
    }
    // Tested before the directory bit, since a junction carries both and should be reported as a
    // link.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        std::snprintf(why, why_size, "%s %s: a reparse point (a link) stands there: left alone",
                      what, path);
        return true;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        std::snprintf(why, why_size, "%s %s: not a regular file", what, path);
        return true;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner points into descriptor, so name_of has to run before the LocalFree below.
    if (!user_known() || GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false; // no owner to compare: the directory's access list protects it
    }
    bool ours = owner != nullptr && (EqualSid(owner, reinterpret_cast<PSID>(user_bytes)) ||
                                     IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    if (!ours) {
        char who[200];
        name_of(owner, who, sizeof who);
        std::snprintf(why, why_size, "%s %s: it belongs to %s, not to this user: left alone", what,
                      path, who);
    }
    LocalFree(descriptor);
    return !ours;
}

} // namespace

HANDLE win32_open_node_file(const char* path, DWORD access, DWORD disposition, const char* what,
                            bool* missing, char* why, unsigned why_size) {
    *missing = false;
    // READ_CONTROL lets refuse read the owner and FILE_READ_ATTRIBUTES the file information,
    // whatever access the caller asked for. The reparse flag opens a link itself instead of its
    // target; backup semantics let a directory open too, so that refuse can say what it is.
    HANDLE file = CreateFileA(
        path, access | READ_CONTROL | FILE_READ_ATTRIBUTES, share_all, win32_private_attributes(),
        disposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Taken at once and set again after win32_reason, whose own calls could change it, so the
        // caller can still rely on GetLastError.
        DWORD error = GetLastError();
        *missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        win32_reason(why, why_size, what, path, error);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (refuse(file, path, what, why, why_size)) {
        CloseHandle(file);
        // Set after CloseHandle, so that a refusal reads as access denied; *missing stays false,
        // as something does stand at the path.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}
