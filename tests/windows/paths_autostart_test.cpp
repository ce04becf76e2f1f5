// The executable's own path and folder, the data folder from APPDATA, and the Run entry.
#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/text_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

TEST(Paths, ExecutableAndProgramFolder) {
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    // The name is the test program's own, so renaming that build target means changing this line
    // too.
    EXPECT_EQ(exe->filename(), L"nivro_windows_tests.exe");
    EXPECT_TRUE(fs::exists(*exe));
    // The folder must be exactly the parent of the path above, so the two calls can't disagree
    // about where the program lives.
    EXPECT_EQ(platform::program_folder(), exe->parent_path());
}

TEST(Paths, AppDataBaseIsAppDataOrNothing) {
    ScopedEnv env;
    env.set(L"APPDATA", L"C:\\Users\\Тест\\AppData\\Roaming");
    EXPECT_EQ(platform::app_data_base(), fs::path(L"C:\\Users\\Тест\\AppData\\Roaming"));
    // An empty value and a missing one are separate cases, and both must give no folder. An empty
    // path used as a base would turn whatever is joined to it into a relative path.
    env.set(L"APPDATA", L"");
    EXPECT_EQ(platform::app_data_base(), std::nullopt);
    env.set(L"APPDATA", std::nullopt);
    EXPECT_EQ(platform::app_data_base(), std::nullopt);
}

// Reads the entry back straight from the registry, so the checks don't rest on the code under
// test. Any failed read gives nullopt, both a missing value and one too long for the buffer. A
// type other than REG_SZ marks the test as failed, but the text is still returned.
std::optional<std::wstring> run_value(const std::wstring& name) {
    wchar_t data[4096];
    // The size is in bytes, not characters: 4096 wide characters are 8192 bytes.
    DWORD size = sizeof(data);
    DWORD type = 0;
    // The stored text is wanted as it stands, so expansion is turned off. RegGetValueW also makes
    // sure a string ends in a null, which building the wstring below depends on.
    LONG rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name.c_str(),
                           RRF_RT_ANY | RRF_NOEXPAND, &type, data, &size);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    return std::wstring(data);
}

// A name of the test's own, so that a real "NIVRO" entry is never touched.
class RunEntry : public ::testing::Test {
protected:
    std::wstring name = L"NIVRO-test-" + std::to_wstring(GetCurrentProcessId());
    void TearDown() override {
        // Runs after a failed assertion as well, so no entry outlives the test. The results are
        // ignored because the value is often gone already.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name.c_str());
        RegDeleteKeyValueW(HKEY_CURRENT_USER,
                           L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
                           name.c_str());
    }
};

TEST_F(RunEntry, EnableWritesTheQuotedPathAndDisableRemovesIt) {
    const fs::path exe = L"C:\\Program Files\\NIVRO ёж\\NIVRO.exe";
    const std::string n = platform::narrow(name);
    EXPECT_TRUE(platform::set_launch_at_login(true, n, exe, {}));
    // The quotes are part of the stored value. Without them Windows could end the program's name
    // at the first space, after "C:\Program".
    EXPECT_EQ(run_value(name), L"\"C:\\Program Files\\NIVRO ёж\\NIVRO.exe\"");
    // Enabling twice must succeed and leave the same single quoted path.
    EXPECT_TRUE(platform::set_launch_at_login(true, n, exe, {}));
    EXPECT_EQ(run_value(name), L"\"C:\\Program Files\\NIVRO ёж\\NIVRO.exe\"");

    EXPECT_TRUE(platform::set_launch_at_login(false, n, exe, {}));
    EXPECT_EQ(run_value(name), std::nullopt);
    // Already off is as asked.
    EXPECT_TRUE(platform::set_launch_at_login(false, n, exe, {}));
}

TEST_F(RunEntry, EnableClearsTheUsersDisabledMark) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", 0,
                              nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE disabled[12] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The mark sits under the same value name as the Run entry but in another key, so enabling has
    // to touch both places.
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_BINARY, disabled, sizeof(disabled)), ERROR_SUCCESS);
    EXPECT_TRUE(platform::set_launch_at_login(true, platform::narrow(name), L"C:\\NIVRO\\NIVRO.exe", {}));
    // With no output buffers the query only asks whether the value exists. The handle was opened
    // before the call, and it sees the deletion made through another handle.
    EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RunEntry, NoExecutableIsAFailure) {
    // An empty path must be refused before anything is written, which the read below confirms.
    EXPECT_FALSE(platform::set_launch_at_login(true, platform::narrow(name), {}, {}));
    EXPECT_EQ(run_value(name), std::nullopt);
}

}  // namespace
}  // namespace nivro::wintest
