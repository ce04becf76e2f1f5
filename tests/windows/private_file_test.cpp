// The tunnel configuration file is readable by its owner alone on Windows too: an access
// list of its own for the user and SYSTEM, set at creation and on every rewrite.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/tunnel_config.h"
#include "platform/private_file.h"
#include "platform/user_sid_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

struct Access {
    bool protected_list = false;
    std::vector<std::string> allowed;  // SIDs as text, in order
    bool only_allow_aces = true;
};

std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    std::string out = platform::narrow(text);
    LocalFree(text);
    return out;
}

Access access_of(const fs::path& path) {
    Access out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "cannot read the access list";
        return out;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    out.protected_list = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            out.only_allow_aces = false;
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        out.allowed.push_back(sid_text(&allowed->SidStart));
    }
    LocalFree(descriptor);
    return out;
}

// Creates `file` open to everyone; false when the file system does not keep that list
// (Wine derives a file's list from its Unix mode instead).
bool create_open_to_everyone(const fs::path& file, const std::string& content) {
    PSECURITY_DESCRIPTOR everyone = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr)) {
        ADD_FAILURE() << "cannot make the descriptor";
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), everyone, FALSE};
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(everyone);
    if (h == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << file.string();
        return false;
    }
    DWORD written = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(h);
    return access_of(file).allowed == std::vector<std::string>{"S-1-1-0"};
}

void expect_owner_only(const fs::path& path) {
    Access access = access_of(path);
    EXPECT_TRUE(access.protected_list) << "the folder's entries must not be inherited";
    EXPECT_TRUE(access.only_allow_aces);
    auto user = platform::current_user_sid();
    ASSERT_TRUE(user);
    EXPECT_EQ(access.allowed, (std::vector<std::string>{platform::narrow(user->text), "S-1-5-18"}));
}

TEST(PrivateFile, NewConfigurationFileLetsInOnlyTheUserAndSystem) {
    TempFolder program(L" программа");
    auto path = write_tunnel_config(program.path(), nlohmann::json{{"outbounds", nlohmann::json::array()}, {"a", 1}});
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, program.path() / L"nivro-tunnel.json");
    EXPECT_EQ(read_file(*path), R"({"a":1,"outbounds":[]})");
    if (!create_open_to_everyone(program.path() / L"probe", "")) {
        GTEST_SKIP() << "this file system keeps no access list of a file's own (Wine); content checked";
    }
    expect_owner_only(*path);
}

TEST(PrivateFile, AnExistingFileOpenToEveryoneIsNarrowedAndRewrittenInPlace) {
    TempFolder program;
    const fs::path file = program.path() / L"nivro-tunnel.json";
    const bool lists_kept = create_open_to_everyone(file, std::string(4096, 'x'));
    ASSERT_TRUE(write_tunnel_config(program.path(), nlohmann::json{{"outbounds", nullptr}}));
    EXPECT_EQ(read_file(file), R"({"outbounds":null})");
    if (!lists_kept) GTEST_SKIP() << "this file system keeps no access list of a file's own (Wine); content checked";
    expect_owner_only(file);
}

// Creates `file` with the access list `sddl`; false when that fails.
bool create_with_access(const fs::path& file, const wchar_t* sddl, const std::string& content) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, FALSE};
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(h);
    return true;
}

bool user_can_open(const fs::path& file) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

bool set_access(const fs::path& path, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return false;
    }
    const BOOL set = SetFileSecurityW(
        path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return set != FALSE;
}

// A file left by another account of the same program folder: owner-only for that account
// (here SYSTEM stands in for it), so this user cannot open it. Replaced where the folder
// lets this user delete it, refused where it does not.
TEST(PrivateFile, FileThisUserCannotOpenIsReplacedWhereTheFolderAllows) {
    auto user = platform::current_user_sid();
    ASSERT_TRUE(user);
    struct Case {
        const char* name;
        std::optional<std::wstring> folder_access;  // none: as the temporary folder gives it
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"folder the user has full control of", std::nullopt, true},
        // Modify without "delete subfolders and files": the user may not remove a file
        // whose own list shuts the user out.
        {"folder the user may only modify",
         L"D:P(A;OICI;0x1301bf;;;" + user->text + L")(A;OICI;FA;;;SY)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder program;
        const fs::path file = program.path() / L"nivro-tunnel.json";
        ASSERT_TRUE(create_with_access(file, L"D:P(A;;FA;;;SY)", "another user's"));
        if (user_can_open(file)) {
            // Wine then refuses to delete the file, as read-only: open it up for the cleanup.
            set_access(file, L"D:P(A;;FA;;;" + user->text + L")");
            GTEST_SKIP() << "this system lets the user open a file its access list shuts out "
                            "(Wine run as root checks no access list)";
        }
        if (c.folder_access) {
            ASSERT_TRUE(set_access(program.path(), *c.folder_access));
        }
        const bool written =
            write_tunnel_config(program.path(), nlohmann::json{{"outbounds", nullptr}}).has_value();
        if (c.folder_access) {
            ASSERT_TRUE(set_access(program.path(), L"D:P(A;OICI;FA;;;" + user->text + L")"));
        }
        EXPECT_EQ(written, c.replaced);
        if (c.replaced) {
            EXPECT_EQ(read_file(file), R"({"outbounds":null})");
            expect_owner_only(file);
        } else {
            EXPECT_FALSE(user_can_open(file)) << "the other account's file was opened";
        }
        // Let the folder's cleanup remove it.
        set_access(file, L"D:P(A;;FA;;;" + user->text + L")");
    }
}

TEST(PrivateFile, WhatCannotBeWrittenIsReported) {
    TempFolder folder;
    fs::create_directories(folder.path() / L"dir-in-place" / L"nivro-tunnel.json");
    std::ofstream(folder.path() / L"plain-file") << "x";
    for (const fs::path& where : {folder.path() / L"no" / L"such", folder.path() / L"plain-file",
                                  folder.path() / L"dir-in-place"}) {
        SCOPED_TRACE(where.string());
        EXPECT_FALSE(write_tunnel_config(where, nlohmann::json{{"outbounds", nullptr}}));
    }
    // A device name is not a disk file.
    EXPECT_FALSE(platform::write_private_file(L"\\\\.\\NUL", "x"));
}

}  // namespace
}  // namespace nivro::wintest
