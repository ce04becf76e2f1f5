// The installer for the whole machine, run for real in the suite's prefix: what a silent
// install lays down and registers (the tunnel service under the real service manager
// among it), that the installed program starts, that an install over a running tunnel and
// NIVRO ends both first and starts the new service, that a service that cannot start fails
// the install, that an earlier per-user copy is taken away, and that the uninstaller leaves
// nothing of NIVRO. They use the real service and pipe names (NIVRO.exe test builds reach a
// service only through NIVRO_TEST_TUNNEL_PIPE, so no other test meets this one), and run
// one at a time on the display lock.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <fstream>
#include <memory>
#include <type_traits>

#include "platform/handle_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::own_handle;
using platform::UniqueHandle;

constexpr const wchar_t* uninstall_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NIVRO";
constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* service_name = L"NIVROTunnel";
constexpr const wchar_t* pipe_name = L"\\\\.\\pipe\\net.nivro.tunnel";

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path found;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) found = path;
    CoTaskMemFree(path);
    return found;
}

std::optional<std::wstring> reg_string(HKEY root, const wchar_t* key, const wchar_t* name) {
    wchar_t value[1024];
    DWORD size = sizeof(value);
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

std::optional<DWORD> reg_dword(HKEY root, const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

bool set_reg_string(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    return RegSetKeyValueW(root, key, name, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

bool key_exists(HKEY root, const wchar_t* key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const {
        if (handle) CloseServiceHandle(handle);
    }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// What the service manager says of NIVRO's service.
struct ServiceFacts {
    DWORD state = 0;
    DWORD pid = 0;
    DWORD start_type = 0;
    std::optional<bool> delayed;  // Wine's service manager does not answer this one
    std::wstring account;
    std::wstring binary;
};

std::optional<ServiceFacts> query_service() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    ServiceHandle service(
        OpenServiceW(manager.get(), service_name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) return std::nullopt;
    ServiceFacts facts;
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                             reinterpret_cast<BYTE*>(&status), sizeof status, &size)) {
        facts.state = status.dwCurrentState;
        facts.pid = status.dwProcessId;
    }
    QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (size && QueryServiceConfigW(service.get(), config, size, &size)) {
        facts.start_type = config->dwStartType;
        facts.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
        facts.binary = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                             reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &size)) {
        facts.delayed = delayed.fDelayedAutostart;
    }
    return facts;
}

bool service_exists() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(manager ? OpenServiceW(manager.get(), service_name, SERVICE_QUERY_STATUS)
                                  : nullptr);
    return service || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

// A service an earlier, broken run left without its uninstaller: stopped and deleted.
void delete_left_over_service() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return;
    ServiceHandle service(
        OpenServiceW(manager.get(), service_name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) return;
    SERVICE_STATUS status{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    eventually(
        [&] {
            return !QueryServiceStatus(service.get(), &status) ||
                   status.dwCurrentState == SERVICE_STOPPED;
        },
        std::chrono::seconds(30));
    DeleteService(service.get());
}

// A client of the service's pipe, as NIVRO.exe is one: a request line out, its answer back
// (events on the way are passed over).
class PipeClient {
  public:
    PipeClient() {
        for (int tries = 0; tries < 100 && !pipe_; ++tries) {
            pipe_ = own_handle(CreateFileW(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
            if (!pipe_) WaitNamedPipeW(pipe_name, 100);
        }
    }
    bool connected() const { return pipe_ != nullptr; }

    json ask(const json& request, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const std::string line = request.dump() + "\n";
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_.get();
        DWORD done = 0;
        if ((!WriteFile(pipe_.get(), line.data(), static_cast<DWORD>(line.size()), nullptr,
                        &overlapped) &&
             GetLastError() != ERROR_IO_PENDING) ||
            !GetOverlappedResult(pipe_.get(), &overlapped, &done, TRUE)) {
            return "not sent";
        }
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t at; (at = buffer_.find('\n')) != std::string::npos;) {
                json answer = json::parse(buffer_.substr(0, at), nullptr, false);
                buffer_.erase(0, at + 1);
                if (answer.is_object() && answer.contains("ok")) return answer;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "no answer";
            char chunk[4096];
            overlapped = OVERLAPPED{};
            overlapped.hEvent = event_.get();
            if (!ReadFile(pipe_.get(), chunk, sizeof chunk, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                return "closed";
            }
            if (WaitForSingleObject(event_.get(), static_cast<DWORD>(left.count())) !=
                WAIT_OBJECT_0) {
                CancelIoEx(pipe_.get(), &overlapped);
            }
            if (!GetOverlappedResult(pipe_.get(), &overlapped, &done, TRUE) && done == 0 &&
                GetLastError() != ERROR_OPERATION_ABORTED) {
                return "closed";
            }
            buffer_.append(chunk, done);
        }
    }

  private:
    UniqueHandle pipe_;
    UniqueHandle event_ = own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::string buffer_;
};

// A configuration the service's policy lets through, for the stand-in engine.
const json tunnel_config = {
    {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "nivro-tun"}}})},
    {"outbounds",
     json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"}}})},
    {"route", {{"final", "proxy"}}}};

bool process_running(DWORD pid) {
    auto process = own_handle(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

FILETIME write_time(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &attributes);
    return attributes.ftLastWriteTime;
}

// Gives a file an old time (the year 2000 or so), to tell whether an install replaced it.
FILETIME age(const fs::path& file) {
    const FILETIME old_time{0x2A3B4C00, 0x01C00000};
    UniqueHandle handle = own_handle(CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                 OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(handle) << file.string();
    SetFileTime(handle.get(), nullptr, nullptr, &old_time);
    return old_time;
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
        // What an earlier run may have left.
        uninstall();
        delete_left_over_service();
    }
    void TearDown() override {
        // The stand-in engine's own record is no file of NIVRO's: the uninstaller would leave it.
        std::error_code ignored;
        fs::remove(folder() / L"sing-box.exe.record", ignored);
        uninstall();
        EXPECT_TRUE(eventually([] { return !service_exists(); }, 10s))
            << "the uninstaller left the service";
        delete_left_over_service();
        // An earlier per-user copy a test made and an install that failed did not take.
        RegDeleteTreeW(HKEY_CURRENT_USER, uninstall_key);
        fs::remove_all(known_folder(FOLDERID_LocalAppData) / L"Programs" / L"NIVRO", ignored);
    }

    fs::path setup() const { return from_host_path(NIVRO_TEST_SETUP); }
    fs::path folder() const { return known_folder(FOLDERID_ProgramFiles) / L"NIVRO"; }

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
        EXPECT_TRUE(
            eventually([&] { return !key_exists(HKEY_LOCAL_MACHINE, uninstall_key); }, 60s));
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
    for (const wchar_t* file :
         {L"NIVRO.exe", L"nivro-tunnel-service.exe", L"WebView2Loader.dll", L"sing-box.exe",
          L"uninstall.exe", L"licenses\\WebView2-SDK-LICENSE.txt", L"licenses\\OFL-Oswald.txt",
          L"licenses\\MIT-TablerIcons.txt", L"licenses\\GPL-3.0-sing-box.txt",
          L"licenses\\sing-box-NOTICE.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(dir / file)) << platform::narrow(file);
    }
    // The engine the build was given (the stand-in plays it), where the service runs it, and
    // no note asking for one.
    EXPECT_TRUE(read_file(dir / L"sing-box.exe") == read_file(helper(L"nivro-wintest-engine.exe")))
        << "not the engine the build was given";
    EXPECT_FALSE(fs::exists(dir / L"sing-box.exe.txt"));
    const std::string notice = read_file(dir / L"licenses" / L"sing-box-NOTICE.txt");
    EXPECT_NE(notice.find("sing-box, version 1.13.2"), std::string::npos) << notice;
    EXPECT_NE(notice.find("GPL-3.0-or-later"), std::string::npos) << notice;
    // Shortcuts for every user, none of this user's own.
    EXPECT_TRUE(fs::exists(known_folder(FOLDERID_CommonPrograms) / L"NIVRO.lnk"));
    EXPECT_TRUE(fs::exists(known_folder(FOLDERID_PublicDesktop) / L"NIVRO.lnk"));
    EXPECT_FALSE(fs::exists(known_folder(FOLDERID_Programs) / L"NIVRO.lnk"));
    EXPECT_FALSE(fs::exists(known_folder(FOLDERID_Desktop) / L"NIVRO.lnk"));

    // The machine's entry, none of this user's.
    const HKEY machine = HKEY_LOCAL_MACHINE;
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, uninstall_key));
    EXPECT_EQ(reg_string(machine, uninstall_key, L"DisplayName"), L"NIVRO");
    EXPECT_EQ(reg_string(machine, uninstall_key, L"DisplayVersion"), L"0.1.0");
    EXPECT_EQ(reg_string(machine, uninstall_key, L"Publisher"), L"nivro");
    EXPECT_EQ(reg_string(machine, uninstall_key, L"DisplayIcon"),
              (dir / L"NIVRO.exe").wstring() + L",0");
    EXPECT_EQ(reg_string(machine, uninstall_key, L"InstallLocation"), dir.wstring());
    EXPECT_EQ(reg_string(machine, uninstall_key, L"UninstallString"),
              L"\"" + (dir / L"uninstall.exe").wstring() + L"\"");
    EXPECT_EQ(reg_string(machine, uninstall_key, L"QuietUninstallString"),
              L"\"" + (dir / L"uninstall.exe").wstring() + L"\" /S");
    EXPECT_EQ(reg_dword(machine, uninstall_key, L"NoModify"), 1u);
    EXPECT_EQ(reg_dword(machine, uninstall_key, L"NoRepair"), 1u);
    EXPECT_GT(reg_dword(machine, uninstall_key, L"EstimatedSize").value_or(0), 1000u)
        << "KiB of the program folder";
    // Wine has no WebView2 runtime: the silent install goes on and records it.
    EXPECT_EQ(reg_string(machine, uninstall_key, L"WebView2Runtime"), L"missing");

    // The service, registered and running from the program folder, answers on its pipe.
    const auto service = query_service();
    ASSERT_TRUE(service) << "no service " << platform::narrow(service_name);
    EXPECT_EQ(service->state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(service->start_type, static_cast<DWORD>(SERVICE_AUTO_START));
    // Wine keeps no delayed start (its service manager answers ERROR_INVALID_LEVEL);
    // Windows must show it.
    if (service->delayed || !under_wine()) {
        EXPECT_EQ(service->delayed, true) << "automatic start, delayed";
    }
    EXPECT_EQ(service->account, L"LocalSystem");
    EXPECT_EQ(service->binary, L"\"" + (dir / L"nivro-tunnel-service.exe").wstring() + L"\"");
    PipeClient client;
    ASSERT_TRUE(client.connected());
    const json status = client.ask({{"request", "status"}});
    EXPECT_EQ(status.value("ok", false), true);
    EXPECT_EQ(status["engine"],
              json({{"name", "sing-box"}, {"status", "ok"}, {"version", "1.13.2"}}))
        << "the service knows the engine it was installed with";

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
    ASSERT_TRUE(set_reg_string(HKEY_CURRENT_USER, run_key, L"NIVRO",
                               L"\"" + (dir / L"NIVRO.exe").wstring() + L"\""));

    uninstall();
    EXPECT_TRUE(eventually([] { return !service_exists(); }, 10s));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(known_folder(FOLDERID_CommonPrograms) / L"NIVRO.lnk"));
    EXPECT_FALSE(fs::exists(known_folder(FOLDERID_PublicDesktop) / L"NIVRO.lnk"));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, uninstall_key));
    EXPECT_FALSE(reg_string(HKEY_CURRENT_USER, run_key, L"NIVRO"));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(web_data.parent_path()));
}

TEST_F(Installer, InstallOverARunningTunnelAndNivroEndsBothReplacesTheFilesAndRestartsTheService) {
    install();
    const fs::path dir = folder();
    // A tunnel of the service's on the engine the installer laid down, and NIVRO (without
    // its page: Wine has no runtime) holding the tray.
    {
        PipeClient client;
        ASSERT_TRUE(client.connected());
        const json started = client.ask({{"request", "start"},
                                         {"config", tunnel_config},
                                         {"killswitch", false},
                                         {"route", "SE"}});
        ASSERT_EQ(started.value("ok", false), true) << started;
    }
    const auto record = wait_for_file(dir / L"sing-box.exe.record", 20s);
    ASSERT_TRUE(record);
    const auto engine_pid = json::parse(record->substr(0, record->find('\n')))["pid"].get<DWORD>();
    ASSERT_TRUE(process_running(engine_pid));
    const auto old_service = query_service();
    ASSERT_TRUE(old_service);

    env.set(L"NIVRO_TEST_WITHOUT_PAGE", L"1");
    DWORD nivro_pid = 0;
    UniqueHandle nivro = start(dir / L"NIVRO.exe", &nivro_pid);
    env.set(L"NIVRO_TEST_WITHOUT_PAGE", std::nullopt);
    ASSERT_TRUE(nivro);
    ASSERT_TRUE(eventually([&] { return window_of(nivro_pid, L"NIVRO.Tray") != nullptr; }, 20s));

    // Marks of the old files: an old time on the programs, a stray file among the licences.
    const FILETIME old_time = age(dir / L"NIVRO.exe");
    age(dir / L"nivro-tunnel-service.exe");
    age(dir / L"sing-box.exe");
    std::ofstream(dir / L"licenses" / L"stale.txt") << "from an older version";

    install();
    EXPECT_EQ(WaitForSingleObject(nivro.get(), 0), WAIT_OBJECT_0) << "NIVRO still runs";
    DWORD status = 0;
    GetExitCodeProcess(nivro.get(), &status);
    EXPECT_EQ(status, 0u) << "NIVRO ended through its own quit";
    EXPECT_FALSE(process_running(engine_pid)) << "the tunnel's engine still runs";

    // The engine too, while its service ran when the install began.
    for (const wchar_t* file : {L"NIVRO.exe", L"nivro-tunnel-service.exe", L"sing-box.exe"}) {
        const FILETIME now = write_time(dir / file);
        EXPECT_GT(CompareFileTime(&now, &old_time), 0)
            << platform::narrow(file) << " was not replaced";
    }
    EXPECT_FALSE(fs::exists(dir / L"licenses" / L"stale.txt"));
    EXPECT_TRUE(read_file(dir / L"sing-box.exe") == read_file(helper(L"nivro-wintest-engine.exe")))
        << "not the engine the build was given";
    EXPECT_TRUE(fs::exists(dir / L"licenses" / L"sing-box-NOTICE.txt"));

    // The new program runs as the service, and answers.
    const auto service = query_service();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(service->pid, old_service->pid) << "the old service process still serves";
    EXPECT_FALSE(process_running(old_service->pid));
    PipeClient client;
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ask({{"request", "status"}}).value("ok", false), true);
}

// The service cannot start while another process holds its pipe's name: the install must
// say it failed, not end as if NIVRO could connect.
TEST_F(Installer, AServiceThatCannotStartFailsTheInstall) {
    // The service manager forgets a stopped service before its process has quite gone: an
    // earlier test's may still hold the name for a moment.
    UniqueHandle squatter;
    DWORD refused = 0;
    eventually(
        [&] {
            squatter = own_handle(
                CreateNamedPipeW(pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
            refused = GetLastError();
            return squatter != nullptr;
        },
        10s);
    ASSERT_TRUE(squatter) << refused;
    const auto run = run_captured(setup(), {L"/S"}, 120s);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 2u) << "aborted by the installer" << run.out;
    const auto service = query_service();
    ASSERT_TRUE(service) << "registered, and left for the uninstaller";
    EXPECT_NE(service->state, static_cast<DWORD>(SERVICE_RUNNING));
    // What was laid down can be removed from "Apps".
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, uninstall_key));
    EXPECT_FALSE(fs::exists(known_folder(FOLDERID_PublicDesktop) / L"NIVRO.lnk"))
        << "the sections after the failure ran";
}

// An earlier NIVRO installed for this user alone gives way: one NIVRO, one entry, this
// user's data kept and launch at login moved to the new program.
TEST_F(Installer, AnEarlierPerUserCopyIsRemovedAndItsUserDataKept) {
    const fs::path old_dir = known_folder(FOLDERID_LocalAppData) / L"Programs" / L"NIVRO";
    fs::create_directories(old_dir / L"licenses");
    for (const wchar_t* file :
         {L"NIVRO.exe", L"WebView2Loader.dll", L"sing-box.exe.txt", L"uninstall.exe",
          L"nivro-tunnel.json", L"licenses\\OFL-Oswald.txt"}) {
        std::ofstream(old_dir / file) << "old";
    }
    const fs::path user_menu = known_folder(FOLDERID_Programs) / L"NIVRO.lnk";
    const fs::path user_desktop = known_folder(FOLDERID_Desktop) / L"NIVRO.lnk";
    std::ofstream(user_menu) << "old";
    std::ofstream(user_desktop) << "old";
    ASSERT_TRUE(set_reg_string(HKEY_CURRENT_USER, uninstall_key, L"DisplayName", L"NIVRO"));
    ASSERT_TRUE(
        set_reg_string(HKEY_CURRENT_USER, uninstall_key, L"InstallLocation", old_dir.wstring()));
    ASSERT_TRUE(set_reg_string(HKEY_CURRENT_USER, run_key, L"NIVRO",
                               L"\"" + (old_dir / L"NIVRO.exe").wstring() + L"\""));
    const fs::path data = known_folder(FOLDERID_RoamingAppData) / L"net.nivro.app";
    fs::create_directories(data);
    std::ofstream(data / L"start_minimized") << "1";

    install();
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_FALSE(fs::exists(user_menu));
    EXPECT_FALSE(fs::exists(user_desktop));
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, uninstall_key));
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, uninstall_key));
    EXPECT_EQ(reg_string(HKEY_CURRENT_USER, run_key, L"NIVRO"),
              L"\"" + (folder() / L"NIVRO.exe").wstring() + L"\"");
    EXPECT_TRUE(fs::exists(data / L"start_minimized"))
        << "the user's settings went with the old copy";
    // The uninstaller takes this user's data, as it always did.
}

}  // namespace
}  // namespace nivro::wintest
