// The per-user installer, run for real in the suite's prefix: what a silent install lays
// down and registers, that the installed program starts, that an install over a running
// NIVRO ends it and its engine first, and that the uninstaller leaves nothing of NIVRO.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <fstream>

#include "platform/handle_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using platform::own_handle;
using platform::UniqueHandle;

constexpr const wchar_t* uninstall_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NIVRO";
constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path found;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) found = path;
    CoTaskMemFree(path);
    return found;
}

std::optional<std::wstring> reg_string(const wchar_t* key, const wchar_t* name) {
    wchar_t value[1024];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

std::optional<DWORD> reg_dword(const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

bool key_exists(const wchar_t* key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}


// The version block's strings, in the block's own language.
std::wstring version_string(const fs::path& file, const wchar_t* name) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return {};
    struct Translation {
        WORD language;
        WORD code_page;
    }* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation)) {
        return {};
    }
    wchar_t query[128];
    swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
             translation->code_page, name);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&value), &length)) return {};
    return value;
}

UniqueHandle start(const fs::path& program, DWORD* pid = nullptr) {
    std::wstring line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
        ADD_FAILURE() << "cannot start " << program.string() << ": " << GetLastError();
        return {};
    }
    own_handle(pi.hThread);
    if (pid) *pid = pi.dwProcessId;
    return own_handle(pi.hProcess);
}

class Installer : public ::testing::Test {
  protected:
    void SetUp() override {
        NIVRO_REQUIRE_DISPLAY();
        // The installer and the uninstaller work on this user's real folders of the prefix;
        // the program is told the same ones.
        env.set(L"APPDATA", known_folder(FOLDERID_RoamingAppData).wstring());
        env.set(L"LOCALAPPDATA", known_folder(FOLDERID_LocalAppData).wstring());
        for (const wchar_t* name :
             {L"NIVRO_TEST_PROGRAM_DIR", L"NIVRO_TEST_ENGINE_IMAGE", L"NIVRO_TEST_INSTANCE_ID",
              L"NIVRO_TEST_SERVICE_URL", L"NIVRO_TEST_WITHOUT_PAGE"}) {
            env.set(name, std::nullopt);
        }
        env.set(L"NIVRO_TEST_NO_MESSAGE_BOX", L"1");
        uninstall();  // what an earlier run may have left
    }
    void TearDown() override { uninstall(); }

    fs::path setup() const { return from_host_path(NIVRO_TEST_SETUP); }
    fs::path folder() const { return known_folder(FOLDERID_LocalAppData) / L"Programs" / L"NIVRO"; }

    void install() {
        const auto run = run_captured(setup(), {L"/S"}, 120s);
        ASSERT_FALSE(run.timed_out);
        ASSERT_EQ(run.exit_code, 0u) << run.out;
    }

    // The uninstaller hands over to a copy of itself and returns at once: wait for its work.
    void uninstall() {
        const fs::path uninstaller = folder() / L"uninstall.exe";
        if (!fs::exists(uninstaller)) return;
        run_captured(uninstaller, {L"/S"}, 60s);
        EXPECT_TRUE(eventually([&] { return !key_exists(uninstall_key); }, 60s));
        // Its own file and the folder go while the copy runs: they may lag a little.
        EXPECT_TRUE(
            eventually([&] { return !fs::exists(uninstaller) && !fs::exists(folder()); }, 10s));
    }

    ScopedEnv env;
};

TEST_F(Installer, SilentInstallLaysDownRegistersAndStartsThenUninstallLeavesNothing) {
    EXPECT_EQ(version_string(setup(), L"ProductName"), L"NIVRO");
    EXPECT_EQ(version_string(setup(), L"CompanyName"), L"nivro");
    EXPECT_EQ(version_string(setup(), L"FileVersion"), L"0.1.0");
    install();

    const fs::path dir = folder();
    for (const wchar_t* file : {L"NIVRO.exe", L"WebView2Loader.dll", L"sing-box.exe.txt",
                                L"uninstall.exe", L"licenses\\WebView2-SDK-LICENSE.txt",
                                L"licenses\\OFL-Oswald.txt", L"licenses\\MIT-TablerIcons.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(dir / file)) << platform::narrow(file);
    }
    EXPECT_TRUE(fs::exists(known_folder(FOLDERID_Programs) / L"NIVRO.lnk"));
    EXPECT_TRUE(fs::exists(known_folder(FOLDERID_Desktop) / L"NIVRO.lnk"));

    EXPECT_EQ(reg_string(uninstall_key, L"DisplayName"), L"NIVRO");
    EXPECT_EQ(reg_string(uninstall_key, L"DisplayVersion"), L"0.1.0");
    EXPECT_EQ(reg_string(uninstall_key, L"Publisher"), L"nivro");
    EXPECT_EQ(reg_string(uninstall_key, L"DisplayIcon"), (dir / L"NIVRO.exe").wstring() + L",0");
    EXPECT_EQ(reg_string(uninstall_key, L"InstallLocation"), dir.wstring());
    EXPECT_EQ(reg_string(uninstall_key, L"UninstallString"),
              L"\"" + (dir / L"uninstall.exe").wstring() + L"\"");
    EXPECT_EQ(reg_dword(uninstall_key, L"NoModify"), 1u);
    EXPECT_EQ(reg_dword(uninstall_key, L"NoRepair"), 1u);
    EXPECT_GT(reg_dword(uninstall_key, L"EstimatedSize").value_or(0), 1000u)
        << "KiB of the program folder";
    // Wine has no WebView2 runtime: the silent install goes on and records it.
    EXPECT_EQ(reg_string(uninstall_key, L"WebView2Runtime"), L"missing");

    // The installed program really starts: it gets as far as asking for the runtime.
    const auto started = run_captured(dir / L"NIVRO.exe", {}, 30s);
    EXPECT_EQ(started.exit_code, 101u) << started.out;
    EXPECT_NE(started.out.find("the Microsoft Edge WebView2 runtime is not installed"),
              std::string::npos)
        << started.out;

    // What a user's NIVRO leaves behind, all of it for the uninstaller to take.
    std::ofstream(dir / L"nivro-tunnel.json") << R"({"outbounds":[]})";
    const fs::path data = known_folder(FOLDERID_RoamingAppData) / L"net.nivro.app";
    const fs::path web_data = known_folder(FOLDERID_LocalAppData) / L"net.nivro.app" / L"WebView2";
    fs::create_directories(data);
    std::ofstream(data / L"start_minimized") << "1";
    fs::create_directories(web_data / L"EBWebView");
    std::ofstream(web_data / L"EBWebView" / L"Local State") << "{}";
    const std::wstring run_value = L"\"" + (dir / L"NIVRO.exe").wstring() + L"\"";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, run_key, L"NIVRO", REG_SZ, run_value.c_str(),
                              static_cast<DWORD>((run_value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);

    uninstall();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(known_folder(FOLDERID_Programs) / L"NIVRO.lnk"));
    EXPECT_FALSE(fs::exists(known_folder(FOLDERID_Desktop) / L"NIVRO.lnk"));
    EXPECT_FALSE(key_exists(uninstall_key));
    EXPECT_FALSE(reg_string(run_key, L"NIVRO"));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(web_data.parent_path()));
}

TEST_F(Installer, InstallOverARunningNivroEndsItAndItsEngineAndReplacesTheFiles) {
    install();
    const fs::path dir = folder();
    // An engine running from the program folder, and NIVRO (without its page: Wine has no
    // runtime) holding the tray.
    ASSERT_TRUE(CopyFileW(helper(L"nivro-wintest-engine.exe").c_str(),
                          (dir / L"sing-box.exe").c_str(), FALSE));
    DWORD engine_pid = 0;
    UniqueHandle engine = start(dir / L"sing-box.exe", &engine_pid);
    ASSERT_TRUE(engine);
    env.set(L"NIVRO_TEST_WITHOUT_PAGE", L"1");
    DWORD nivro_pid = 0;
    UniqueHandle nivro = start(dir / L"NIVRO.exe", &nivro_pid);
    env.set(L"NIVRO_TEST_WITHOUT_PAGE", std::nullopt);
    ASSERT_TRUE(nivro);
    ASSERT_TRUE(eventually([&] { return window_of(nivro_pid, L"NIVRO.Tray") != nullptr; }, 20s));

    // Marks of the old files: an old time on the program, a stray file among the licences.
    HANDLE program =
        CreateFileW((dir / L"NIVRO.exe").c_str(), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(program, INVALID_HANDLE_VALUE);
    FILETIME old_time{0x2A3B4C00, 0x01C00000};  // the year 2000 or so
    SetFileTime(program, nullptr, nullptr, &old_time);
    CloseHandle(program);
    std::ofstream(dir / L"licenses" / L"stale.txt") << "from an older version";

    install();
    EXPECT_EQ(WaitForSingleObject(nivro.get(), 0), WAIT_OBJECT_0) << "NIVRO still runs";
    DWORD status = 0;
    GetExitCodeProcess(nivro.get(), &status);
    EXPECT_EQ(status, 0u) << "NIVRO ended through its own quit";
    EXPECT_EQ(WaitForSingleObject(engine.get(), 0), WAIT_OBJECT_0) << "the engine still runs";

    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    ASSERT_TRUE(
        GetFileAttributesExW((dir / L"NIVRO.exe").c_str(), GetFileExInfoStandard, &attributes));
    EXPECT_GT(CompareFileTime(&attributes.ftLastWriteTime, &old_time), 0)
        << "NIVRO.exe was not replaced";
    EXPECT_FALSE(fs::exists(dir / L"licenses" / L"stale.txt"));
    EXPECT_TRUE(fs::exists(dir / L"sing-box.exe"))
        << "the engine is the user's, not the installer's";
    // The stand-in engine's own record is no file of NIVRO's: the uninstaller would leave it.
    fs::remove(fs::path(dir / L"sing-box.exe").concat(L".record"));
}

}  // namespace
}  // namespace nivro::wintest
