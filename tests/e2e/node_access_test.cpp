// Windows: the node's directory and the files in it are made for this user (and SYSTEM) alone,
// a directory whose access list lets another user write is refused with who that is, and no
// file of the node is opened through a reparse point.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>

#include "node/files.h"

namespace {

std::string scratch_directory(const char* name) {
    // GetTempPathA ends its path with a backslash, so the name follows directly. The process id
    // keeps test processes that run at the same time apart: "qvx-access" in process 4120 gives
    // "...\qvx-access-4120". Only the path is built here; nothing is created.
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    return std::string(base) + name + "-" + std::to_string(GetCurrentProcessId());
}

// The SIDs that the object's access list allows anything, as "S-1-...".
std::vector<std::string> allowed_sids(const std::string& path) {
    std::vector<std::string> sids;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list returned in dacl points into the descriptor's own memory, so it is read before the
    // descriptor is released and is never freed by itself.
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return sids;
    }
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        // Only entries of this type have the ACCESS_ALLOWED_ACE layout used below. Entries that
        // deny access are passed over, since they give nobody a right.
        if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
            ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
            char* text = nullptr;
            // A SID has variable length and lies inside the entry itself. SidStart is merely its
            // first four bytes, so its address serves as the SID pointer.
            if (ConvertSidToStringSidA(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
                sids.emplace_back(text);
                LocalFree(text);
            }
        }
    }
    LocalFree(descriptor);
    return sids;
}

// Adds one entry for Everyone to the directory's access list and keeps the entries already there.
// False means that a step failed and the caller cannot count on the new entry.
bool grant_everyone_write(const std::string& dir) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    // One subauthority, 0, under the world authority, 1, gives S-1-1-0, the text that the test
    // later looks for in the refusal.
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
        return false;
    }
    EXPLICIT_ACCESS_A access{};
    access.grfAccessPermissions = FILE_ADD_FILE | FILE_WRITE_DATA | FILE_DELETE_CHILD;
    access.grfAccessMode = GRANT_ACCESS;
    // The entry applies to the directory alone and is not passed on to files in it.
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries a SID pointer in spite of its string type. The SID
    // must stay allocated until SetEntriesInAclA has built the new list.
    access.Trustee.ptstrName = static_cast<LPSTR>(everyone);
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL new_dacl = nullptr;
    // The order matters: read the present list, merge the entry into it, write the result back.
    // The first failure skips the rest.
    bool ok = GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &old_dacl, nullptr, &descriptor) == ERROR_SUCCESS &&
              SetEntriesInAclA(1, &access, old_dacl, &new_dacl) == ERROR_SUCCESS &&
              SetNamedSecurityInfoA(const_cast<char*>(dir.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl,
                                    nullptr) == ERROR_SUCCESS;
    // LocalFree accepts null, so this also holds when an earlier step failed and left a pointer
    // unset. The old list goes with the descriptor.
    LocalFree(new_dacl);
    LocalFree(descriptor);
    FreeSid(everyone);
    return ok;
}

} // namespace

TEST(node_access, the_node_directory_is_made_private_and_one_others_may_write_is_refused) {
    std::string dir = scratch_directory("qvx-access");
    char why[1000] = "";
    ASSERT_TRUE(os_make_directory(dir.c_str(), why, sizeof why)) << why;
    EXPECT_TRUE(os_check_directory(dir.c_str(), why, sizeof why)) << why;
    std::string journal = dir + "\\journal";
    os_file file = os_open_append(journal.c_str(), why, sizeof why);
    ASSERT_NE(file, os_no_file) << why;
    os_close_file(file);
    for (const std::string& path : {dir, journal}) {
        for (const std::string& sid : allowed_sids(path)) {
            EXPECT_NE(sid, "S-1-1-0") << path << ": Everyone";
            EXPECT_NE(sid, "S-1-5-32-545") << path << ": Users";
            EXPECT_NE(sid, "S-1-5-11") << path << ": Authenticated Users";
        }
    }

    // The same directory passed the check above, so the added entry is the only change that can
    // explain the refusal that follows.
    ASSERT_TRUE(grant_everyone_write(dir));
    EXPECT_FALSE(os_check_directory(dir.c_str(), why, sizeof why));
    EXPECT_NE(std::strstr(why, "lets S-1-1-0 add, change or remove files in it"), nullptr) << why;

    // The file goes first, because Windows removes only empty directories.
    os_remove_file(journal.c_str(), why, sizeof why);
    os_remove_directory(dir.c_str(), why, sizeof why);
}

TEST(node_access, a_reparse_point_in_a_files_place_is_not_followed) {
    std::string dir = scratch_directory("qvx-reparse");
    char why[1000] = "";
    ASSERT_TRUE(os_make_directory(dir.c_str(), why, sizeof why)) << why;
    std::string target = dir + "\\target";
    std::string link = dir + "\\journal";
    // Opening for append creates the file, which gives the link an existing target.
    os_close_file(os_open_append(target.c_str(), why, sizeof why));
    // Windows makes one only with the right to (developer mode or an administrator); Wine makes
    // one that does not show as a reparse point.
    bool made = CreateSymbolicLinkA(link.c_str(), target.c_str(), 0) != 0;
    // For a symbolic link this returns the attributes of the link itself and not those of its
    // target, so the reparse flag can be seen.
    DWORD attributes = GetFileAttributesA(link.c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // GTEST_SKIP returns from the test at once, so everything made so far has to be removed
        // before it.
        DeleteFileA(link.c_str());
        os_remove_file(target.c_str(), why, sizeof why);
        os_remove_directory(dir.c_str(), why, sizeof why);
        GTEST_SKIP() << "no symbolic link that shows as a reparse point can be made here";
    }
    os_file file = os_open_append(link.c_str(), why, sizeof why);
    EXPECT_EQ(file, os_no_file);
    EXPECT_NE(std::strstr(why, "a reparse point (a link) stands there: left alone"), nullptr)
        << why;
    os_close_file(file);
    bool missing = false;
    EXPECT_EQ(os_open_read(link.c_str(), &missing, why, sizeof why), os_no_file);
    RemoveDirectoryA(link.c_str());
    // Deleting a symbolic link removes the link and leaves its target, which is removed separately
    // on the next line.
    DeleteFileA(link.c_str());
    os_remove_file(target.c_str(), why, sizeof why);
    os_remove_directory(dir.c_str(), why, sizeof why);
}
