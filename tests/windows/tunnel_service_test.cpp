// The tunnel service under Wine's real service manager and named pipes: each test installs
// a service of its own (its own name, pipe and program folder with the stand-in engine as
// sing-box.exe), talks to it as NIVRO.exe would, and deletes it again.
#include <windows.h>
// (after windows.h, which they need)
#include <gtest/gtest.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle_win32.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/text_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::own_handle;
using platform::UniqueHandle;

// Handles from the service manager must be closed with CloseServiceHandle, not CloseHandle, so
// they need a deleter of their own. SC_HANDLE is itself a pointer type, so the alias below strips
// the pointer before unique_ptr adds it back.
struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const {
        if (handle) CloseServiceHandle(handle);
    }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Walks a snapshot of the running processes until the id matches. A process that has already ended
// is not in the snapshot and gives nullopt, which a comparison with a real parent id then reports
// as a mismatch.
std::optional<DWORD> parent_of(DWORD pid) {
    auto snapshot = own_handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
    }
    return std::nullopt;
}

// A process handle becomes signalled when the process ends, so a wait of zero milliseconds that
// times out means it still runs. An id that cannot be opened counts as not alive.
bool process_alive(DWORD pid) {
    auto process = own_handle(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// TerminateProcess only begins the ending, so the wait of up to 10 s, for which SYNCHRONIZE is
// requested, lets the process really go before the caller looks at its effects or removes its
// files. An id that cannot be opened is passed over.
void end_process(DWORD pid) {
    auto process = own_handle(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) return;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 10000);
}

// A client of the pipe, as NIVRO.exe is one: lines out, lines in with a time limit.
class PipeClient {
  public:
    // Retries because the service may still be creating its pipe or have no free instance at that
    // moment. WaitNamedPipeW pauses up to 100 ms for a busy pipe but returns at once when no such
    // pipe exists, so 100 tries last about 10 s at most. The constructor does not report failure;
    // callers check connected().
    explicit PipeClient(const std::wstring& name) {
        for (int tries = 0; tries < 100 && !pipe_; ++tries) {
            // Overlapped mode lets next() give up on a read at its time limit; a plain read would
            // block until the service wrote something.
            pipe_ = own_handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
            if (!pipe_) WaitNamedPipeW(name.c_str(), 100);
        }
    }
    bool connected() const { return pipe_ != nullptr; }

    // Waits without a limit until the write is complete, because `overlapped` lives on this stack
    // frame and must outlast the operation. It shares event_ with next(), so a client has one
    // operation under way at a time. A partial write counts as failure.
    bool send(const std::string& text) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_.get();
        DWORD written = 0;
        if (!WriteFile(pipe_.get(), text.data(), static_cast<DWORD>(text.size()), nullptr,
                       &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return GetOverlappedResult(pipe_.get(), &overlapped, &written, TRUE) &&
               written == text.size();
    }

    // The next line, parsed; nothing at the limit or when the service closed the pipe.
    std::optional<json> next(std::chrono::milliseconds limit = 20s) {
        // The deadline is fixed once, so a line arriving in many small pieces cannot stretch the
        // limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before time and closure are checked: one read may bring
            // several lines, and those received before the service closed the pipe must still be
            // handed out.
            if (auto at = buffer_.find('\n'); at != std::string::npos) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                // Parsing without exceptions turns a malformed line into a discarded JSON value,
                // not into nullopt, so a caller can tell bad text from no text.
                return json::parse(line, nullptr, false);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) return std::nullopt;
            char chunk[4096];
            OVERLAPPED overlapped{};
            overlapped.hEvent = event_.get();
            DWORD got = 0;
            // ERROR_IO_PENDING is the normal case of a read still under way. Other failures mean
            // the pipe can give no more; the loop then goes round once and returns nothing through
            // the check of closed_.
            if (!ReadFile(pipe_.get(), chunk, sizeof chunk, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                closed_ = true;
                continue;
            }
            // The wait gets only what is left of the limit, for example 15 s if earlier pieces
            // took 5 s of 20 s. A read that finished at once has already set the event, so it
            // passes straight through.
            if (WaitForSingleObject(event_.get(), static_cast<DWORD>(left.count())) !=
                WAIT_OBJECT_0) {
                // After a timeout the read must be cancelled and its end awaited, since the system
                // could otherwise still write into `chunk` and `overlapped` after they leave
                // scope. The read may also have finished just before the cancel; its bytes are
                // kept for the next call.
                CancelIoEx(pipe_.get(), &overlapped);
                GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE);
                buffer_.append(chunk, got);
                continue;
            }
            if (!GetOverlappedResult(pipe_.get(), &overlapped, &got, FALSE)) closed_ = true;
            buffer_.append(chunk, got);
        }
    }

    // dump() without indentation escapes line breaks inside strings, so a request is always one
    // line. Failures come back as JSON strings, which makes a failed comparison show the cause.
    // The next line is taken as the answer whatever it is, so a pending event must be read with
    // next() first.
    json ask(const json& request) {
        if (!send(request.dump() + "\n")) return "not sent";
        return next().value_or("no answer");
    }

    // The service closed its end: a read ends without a line.
    bool closed_by_service(std::chrono::milliseconds limit = 10s) {
        // Both conditions are needed: a mere timeout also gives no line but leaves closed_ false,
        // and a line that does arrive means the service had more to say.
        auto line = next(limit);
        return !line && closed_;
    }

  private:
    UniqueHandle pipe_;
    // A manual-reset event, as overlapped operations expect: it stays set after the wait, and
    // starting the next read or write resets it.
    UniqueHandle event_ = own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Bytes received but not yet returned: the start of an unfinished line, or whole lines that
    // came in the same chunk as an earlier one.
    std::string buffer_;
    // Once set it stays set, so later calls to next() drain the buffer and then return without
    // reading.
    bool closed_ = false;
};

// A small configuration the service accepts. Tests compare the file the service writes with it, so
// a change here changes what they expect. Names under .invalid are reserved and never resolve.
const json service_config = {
    {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "nivro-tun"}}})},
    {"outbounds",
     json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"}}})},
    {"route", {{"final", "proxy"}}}};

// The outer "route" is a label that the status answer repeats while the tunnel is up; it is
// unrelated to the "route" section inside the configuration.
json start_request(bool killswitch = false) {
    return json{{"request", "start"},
                {"config", service_config},
                {"killswitch", killswitch},
                {"route", "SE"}};
}

// Every status tells of the service's own engine (the stand-in answers as 1.13.2).
const json no_tunnel = {
    {"version", 1},
    {"ok", true},
    {"tunnel", "none"},
    {"route", nullptr},
    {"since", nullptr},
    {"killswitch", false},
    {"engine", {{"name", "sing-box"}, {"status", "ok"}, {"version", "1.13.2"}}}};

// An answer, which must not hand the engine's API over.
json without_api(json answer) {
    // EXPECT and not ASSERT, because ASSERT macros only work in functions returning void. The
    // answer is passed through unchanged, so the call can wrap ask() inside a comparison.
    EXPECT_FALSE(answer.is_object() && answer.contains("api")) << answer;
    return answer;
}

// The engine's API as the service wrote it into the engine's configuration, which only
// SYSTEM may read (Wine does not enforce that).
struct WrittenApi {
    std::string controller;
    // Sent as the Bearer token of a request's Authorization header.
    std::string secret;
};
// A file that is no JSON object, or has no "experimental" member, leaves both strings empty.
// Callers must assert on the secret before searching for it, because an empty string is found in
// every text.
WrittenApi written_api(const fs::path& config_file) {
    const json written = json::parse(read_file(config_file), nullptr, false);
    WrittenApi api;
    if (!written.is_object() || !written.contains("experimental")) return api;
    const json& clash = written["experimental"]["clash_api"];
    api.controller = clash.value("external_controller", "");
    api.secret = clash.value("secret", "");
    return api;
}

// A service of the test's own in a program folder of its own.
class TunnelServiceTest : public ::testing::Test {
  protected:
    // Declared before the paths below, which are initialised from it in declaration order; it is
    // also destroyed after them.
    TempFolder folder{L" service"};
    std::wstring name;
    std::wstring pipe;
    fs::path program = folder.path() / L"nivro-tunnel-service.exe";
    fs::path engine = folder.path() / L"sing-box.exe";
    // The engine appends one JSON line here for each start, so the file counts the starts and
    // gives their process ids.
    fs::path record = folder.path() / L"sing-box.exe.record";

    // The process id keeps apart test programs running at the same time, and the counter the tests
    // within one program: the first test of process 4120 gets the suffix "4120-0" for both service
    // and pipe. Nothing is installed yet, because one test has to occupy the pipe before the
    // installation.
    void SetUp() override {
        static std::atomic<int> counter{0};
        const std::wstring unique =
            std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
        name = L"NIVROTunnel-test-" + unique;
        pipe = L"\\\\.\\pipe\\net.nivro.tunnel-test-" + unique;
        fs::copy_file(helper(L"nivro-tunnel-service.exe"), program);
        fs::copy_file(helper(L"nivro-wintest-engine.exe"), engine);
    }
    void TearDown() override {
        // The process id has to be read before the uninstall, since a deleted service can no
        // longer be asked for it.
        auto pid = service_pid();
        run_verb(L"uninstall");
        // A fallback for an uninstall that failed. After a successful one the service cannot be
        // opened and this does nothing.
        if (ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)}) {
            if (ServiceHandle service{OpenServiceW(manager.get(), name.c_str(), DELETE)})
                DeleteService(service.get());
        }
        // The service goes before its engines: with the kill-switch on, a service still running
        // would answer the end of its engine by starting another. All of them must be gone before
        // the folder is removed, as Windows does not delete the file of a running program.
        if (pid) end_process(*pid);
        for (DWORD engine_pid : engines()) end_process(engine_pid);
    }

    // Every verb gets the same service and pipe names, so install and uninstall act on this test's
    // service and not on one installed on the machine.
    Finished run_verb(const std::wstring& verb) {
        return run_captured(program, {verb, L"--service", name, L"--pipe", pipe}, 60s);
    }
    // A failed assertion leaves only this helper, not the test that called it, so tests still
    // check the connection or the process id afterwards.
    void install() {
        Finished installed = run_verb(L"install");
        ASSERT_EQ(installed.exit_code, 0u) << installed.out;
    }

    // The manager's handle may be closed on return; the service's handle stays valid without it.
    // Null means that the service could not be opened with this access, not necessarily that it
    // does not exist.
    ServiceHandle open_service(DWORD access) {
        ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
        if (!manager) return nullptr;
        return ServiceHandle{OpenServiceW(manager.get(), name.c_str(), access)};
    }
    // Opens and closes a handle for each query. A handle kept open would hold up the deletion,
    // which Windows completes only when the last one is closed.
    std::optional<SERVICE_STATUS_PROCESS> status() {
        auto service = open_service(SERVICE_QUERY_STATUS);
        SERVICE_STATUS_PROCESS now{};
        DWORD size = 0;
        if (!service || !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                              reinterpret_cast<BYTE*>(&now), sizeof now, &size))
            return std::nullopt;
        return now;
    }
    std::optional<DWORD> service_pid() {
        auto now = status();
        // The service manager reports process id 0 for a service that is not running.
        if (!now || now->dwProcessId == 0) return std::nullopt;
        return now->dwProcessId;
    }
    // Polls for up to the 20 s default of eventually(). A status that cannot be read counts as not
    // there yet.
    bool reaches_state(DWORD state) {
        return eventually([&] {
            auto now = status();
            return now && now->dwCurrentState == state;
        });
    }

    // The engines started so far, one record each.
    std::vector<json> records() {
        // Takes only lines that end in a newline, so a record the engine is still writing is left
        // for a later call: with one full line and half of a second, the result has one entry.
        std::vector<json> lines;
        std::string text = read_file(record);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(json::parse(text.substr(start, end - start)));
        return lines;
    }
    // The assignment inside the condition keeps the last reading, so after a timeout the caller
    // gets the records there are, possibly fewer than `count`. Callers check the size or use at(),
    // which throws when the entry is missing.
    std::vector<json> wait_records(std::size_t count) {
        std::vector<json> lines;
        eventually([&] { return (lines = records()).size() >= count; });
        return lines;
    }
    // Records stay in the file after an engine has ended, so the list of starts is filtered down
    // to those still running.
    std::vector<DWORD> engines() {
        std::vector<DWORD> alive;
        for (const auto& line : records()) {
            DWORD pid = line["pid"].get<DWORD>();
            if (process_alive(pid)) alive.push_back(pid);
        }
        return alive;
    }
};

TEST_F(TunnelServiceTest, InstallRegistersAndStartsTheServiceAndUninstallDeletesIt) {
    install();
    {
        auto service = open_service(SERVICE_QUERY_CONFIG);
        ASSERT_TRUE(service);
        DWORD size = 0;
        // The first call has no buffer and only reports the size needed. The strings the structure
        // points to lie in the same buffer, so it must live as long as they are compared.
        QueryServiceConfigW(service.get(), nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        ASSERT_TRUE(QueryServiceConfigW(service.get(), config, size, &size));
        EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(std::wstring(config->lpServiceStartName), L"LocalSystem");
        EXPECT_EQ(std::wstring(config->lpDisplayName), L"NIVRO Tunnel (" + name + L")");
        // This is the command line the service manager runs: the quoted program, then the options
        // without a verb. The names have to be in it, or the started service would not know which
        // service and pipe it is to serve.
        EXPECT_EQ(std::wstring(config->lpBinaryPathName),
                  platform::quote_argument(program.wstring()) + L" --service " + name +
                      L" --pipe " + pipe);

        // Wine keeps neither setting (its service manager answers ERROR_INVALID_LEVEL to
        // both queries, and to the delayed start's change); Windows must show both.
        SERVICE_DELAYED_AUTO_START_INFO delayed{};
        if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                 reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &size)) {
            EXPECT_TRUE(delayed.fDelayedAutostart);
        } else {
            EXPECT_TRUE(under_wine() && GetLastError() == ERROR_INVALID_LEVEL) << GetLastError();
        }
        QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &size);
        // At least one whole structure, even if the size query failed and left a smaller number,
        // so that `actions` always points at enough room.
        std::vector<unsigned char> actions_buffer(
            std::max<DWORD>(size, sizeof(SERVICE_FAILURE_ACTIONSW)));
        auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(actions_buffer.data());
        if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                 actions_buffer.data(), static_cast<DWORD>(actions_buffer.size()),
                                 &size)) {
            // Without this check an empty list of actions would pass, since the loop below would
            // compare nothing.
            ASSERT_GE(actions->cActions, 1u);
            for (DWORD i = 0; i < actions->cActions; ++i)
                EXPECT_EQ(actions->lpsaActions[i].Type, SC_ACTION_RESTART);
        } else {
            EXPECT_TRUE(under_wine() && GetLastError() == ERROR_INVALID_LEVEL) << GetLastError();
        }
    }
    auto pid = service_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(status()->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    {
        // What Wine gives a service: told for the record, not required.
        auto process = own_handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
        HANDLE raw = nullptr;
        if (process && OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
            auto token = own_handle(raw);
            TOKEN_ELEVATION elevation{};
            DWORD size = 0;
            GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size);
            // 256 bytes are ample: a SID takes at most 68 bytes, and the TOKEN_USER in front of it
            // 16 in a 64-bit program.
            std::vector<unsigned char> user(256);
            GetTokenInformation(token.get(), TokenUser, user.data(),
                                static_cast<DWORD>(user.size()), &size);
            wchar_t* sid = nullptr;
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid);
            RecordProperty("service_token",
                           platform::narrow(sid ? sid : L"?") +
                               (elevation.TokenIsElevated ? " elevated" : " not elevated"));
            std::printf("service token: %s %s\n", platform::narrow(sid ? sid : L"?").c_str(),
                        elevation.TokenIsElevated ? "elevated" : "not elevated");
            // ConvertSidToStringSidW allocates the text and leaves freeing it to the caller;
            // LocalFree accepts null if the conversion failed.
            LocalFree(sid);
        }
    }

    // Stopped and started through the service manager.
    {
        auto service = open_service(SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
        ASSERT_TRUE(service);
        SERVICE_STATUS stopped{};
        ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stopped))
            << GetLastError();
        EXPECT_TRUE(reaches_state(SERVICE_STOPPED));
        // A service can report itself stopped shortly before its process has exited, so the
        // process is awaited separately before the next start.
        EXPECT_TRUE(wait_gone(*pid, 10s));
        ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
        EXPECT_TRUE(reaches_state(SERVICE_RUNNING));
        PipeClient client(pipe);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.ask({{"request", "status"}}), no_tunnel);
    }

    // A second install (an upgrade) brings the running service to the same settings.
    auto before = service_pid();
    install();
    auto after = service_pid();
    ASSERT_TRUE(after);
    // A different process id shows that the second install restarted the service and did not leave
    // the old process running.
    EXPECT_NE(before, after) << "started anew";

    Finished removed = run_verb(L"uninstall");
    EXPECT_EQ(removed.exit_code, 0u) << removed.out;
    EXPECT_FALSE(open_service(SERVICE_QUERY_STATUS));
    // The error code sets a deleted service apart from one that merely could not be opened, which
    // would give a null handle as well.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_TRUE(wait_gone(*after, 10s));
    EXPECT_EQ(run_verb(L"uninstall").exit_code, 0u) << "nothing to remove is success";
}

// The installer shows what "install" prints: a service that stops instead of running says
// why (and at once, not after the whole wait for a start).
TEST_F(TunnelServiceTest, InstallSaysWhyAServiceThatCannotRunStopped) {
    // The test takes the pipe's name before the service can, with room for a single instance, so
    // the service fails to create its own. The handle must stay open until the install has
    // returned.
    auto squatter = own_handle(CreateNamedPipeW(pipe.c_str(),
                                                PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                                PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(squatter) << GetLastError();
    Finished installed = run_verb(L"install");
    EXPECT_EQ(installed.exit_code, 1u) << installed.out;
    EXPECT_NE(installed.out.find("the service did not start: " +
                                 platform::system_message(ERROR_PIPE_BUSY)),
              std::string::npos)
        << installed.out;
    // The failed start leaves the service registered but stopped; TearDown removes it.
    auto now = status();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(TunnelServiceTest, RunsTheEngineAsItsChildForTheClient) {
    install();
    PipeClient client(pipe);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ask({{"request", "status"}}), no_tunnel);
    const json answer_to_start = client.ask(start_request());
    EXPECT_EQ(answer_to_start, json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));

    // The engine writes its record by itself, so it may appear a little after the answer to the
    // start; hence the wait.
    auto started = wait_records(1);
    // The engine's API stays inside the service: no answer names it, and without its
    // secret, which NIVRO.exe is never told, every request NIVRO.exe could make is refused.
    const WrittenApi api = written_api(folder.path() / L"nivro-tunnel.json");
    // These have to be assertions: the code below changes the first character of the secret and
    // cuts it to 63, and its searches for both strings would mean nothing if either were empty.
    ASSERT_EQ(api.secret.size(), 64u);
    ASSERT_EQ(api.controller.rfind("127.0.0.1:", 0), 0u) << api.controller;
    const json status_answer = client.ask({{"request", "status"}});
    for (const json& answer : {answer_to_start, status_answer}) {
        EXPECT_EQ(answer.dump().find(api.secret), std::string::npos) << answer;
        EXPECT_EQ(answer.dump().find(api.controller), std::string::npos) << answer;
    }
    // nullopt sends no Authorization header at all, while an empty string sends one with an empty
    // value; both cases are tried.
    const auto ask_api = [&](const std::string& target,
                             std::optional<std::string> authorization) {
        platform::HttpRequest request;
        request.url = "http://" + api.controller + target;
        if (authorization) request.headers = {{"Authorization", *authorization}};
        request.direct = true;
        request.head_timeout = std::chrono::seconds(5);
        return platform::http_exchange(request);
    };
    // A secret of the right length that differs in its first character only: a leading "0" becomes
    // "1", any other character becomes "0".
    std::string wrong = api.secret;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // Near misses: no header, an empty one, the scheme alone, one wrong character, 63 of the 64
    // characters, and the right secret under the wrong scheme. With the five targets below that
    // makes 35 requests.
    const std::vector<std::optional<std::string>> without_secret = {
        std::nullopt, "", "Bearer", "Bearer ", "Bearer " + wrong, "Bearer " + api.secret.substr(0, 63),
        "Basic " + api.secret};
    for (const char* target :
         {"/version", "/connections", "/traffic", "/proxies/proxy/delay?url=https%3A%2F%2F127.0.0.1%2F&timeout=500",
          "/proxies"}) {
        for (const auto& authorization : without_secret) {
            SCOPED_TRACE(std::string(target) + " with " + authorization.value_or("no header"));
            EXPECT_EQ(ask_api(target, authorization).status, 401);
        }
    }
    // The counterpart to the refusals: the right secret gets a 200, so the 401 answers come from
    // the check of the secret and not from an API that refuses everything.
    const auto version = ask_api("/version", "Bearer " + api.secret);
    EXPECT_EQ(version.status, 200) << "the API itself runs";
    EXPECT_EQ(json::parse(version.body, nullptr, false),
              json({{"version", "sing-box unknown"}, {"premium", true}, {"meta", true}}));
    ASSERT_EQ(started.size(), 1u);
    const DWORD engine_pid = started[0]["pid"].get<DWORD>();
    EXPECT_EQ(parent_of(engine_pid), service_pid()) << "the service's child, not the test's";
    EXPECT_EQ(started[0]["crt_argv"][3],
              platform::narrow((folder.path() / L"nivro-tunnel.json").wstring()));
    // The engine's own web API, which the launch adds, aside.
    json written = json::parse(read_file(folder.path() / L"nivro-tunnel.json"));
    // With the added section removed, the rest must equal what the client sent, so the service may
    // not alter the configuration in other places.
    written.erase("experimental");
    EXPECT_EQ(written, service_config);

    json now = client.ask({{"request", "status"}});
    EXPECT_EQ(now["tunnel"], "connected");
    EXPECT_EQ(now["route"], "SE");
    EXPECT_TRUE(now["since"].is_number_integer()) << now;

    EXPECT_EQ(client.ask({{"request", "stop"}}), json({{"version", 1}, {"ok", true}}));
    EXPECT_TRUE(wait_gone(engine_pid, 10s));
    EXPECT_EQ(client.ask({{"request", "status"}}), no_tunnel);

    // A configuration that could reach outside the tunnel is refused before anything runs;
    // the connection stays.
    json refused = start_request();
    refused["config"]["experimental"] = {
        {"clash_api", {{"external_controller", "127.0.0.1:9090"}}}};
    json answer = client.ask(refused);
    EXPECT_EQ(answer["ok"], false);
    // rfind with position 0 tests for a prefix, so more detail may follow the name of the refused
    // section.
    EXPECT_EQ(answer["error"].get<std::string>().rfind("config_refused: experimental", 0), 0u)
        << answer;
    // The one record is from the start at the top of this test.
    EXPECT_EQ(records().size(), 1u) << "no engine for a refused configuration";
    EXPECT_EQ(client.ask({{"request", "status"}}), no_tunnel);
}

// Over the pipe, one configuration of each kind the service must not run as SYSTEM: none
// starts an engine, and the connection stays for the product's own, which runs.
TEST_F(TunnelServiceTest, RefusesWhatWouldActForTheSenderAndRunsTheProductsOwnConfiguration) {
    install();
    PipeClient client(pipe);
    ASSERT_TRUE(client.connected());
    const json proxy = {{"type", "shadowsocks"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"},
                        {"server_port", 8388}, {"method", "2022-blake3-aes-128-gcm"}, {"password", "k"}};
    const json tun = {{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "nivro-tun"},
                      {"address", {"172.19.0.1/30"}}, {"auto_route", true}, {"strict_route", true}};
    // Each row replaces the whole configuration, and `refused` is the path of the member the
    // service must name: an outbound of type "tor" in first place gives "config_refused:
    // outbounds[0].type".
    const struct {
        const char* kind;
        json config;
        const char* refused;
    } rows[] = {
        {"sets the system clock", {{"ntp", {{"enabled", true}, {"server", "time.example"}, {"write_to_system", true}}}},
         "ntp"},
        {"runs a program from PATH", {{"outbounds", {{{"type", "tor"}, {"tag", "t"}}}}}, "outbounds[0].type"},
        {"loads a library", {{"outbounds", {{{"type", "naive"}, {"tag", "n"}}}}}, "outbounds[0].type"},
        {"reads a file", {{"outbounds", {{{"type", "shadowsocks"}, {"tag", "p"}, {"plugin", "v2ray-plugin"},
                                          {"plugin_opts", "tls;cert=\\\\host\\share\\c.pem"}}}}},
         "outbounds[0].plugin_opts"},
        {"writes a file", {{"log", {{"output", "C:\\Windows\\nivro.log"}}}}, "log.output"},
        {"listens", {{"inbounds", {{{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", 1080}}}}},
         "inbounds[0].type"},
        {"sets the system proxy", {{"inbounds", {{{"type", "tun"}, {"platform", {{"http_proxy", {{"enabled", true}}}}}}}}},
         "inbounds[0].platform"},
        {"serves an API", {{"experimental", {{"clash_api", {{"external_controller", "0.0.0.0:9090"}}}}}}, "experimental"},
        {"keeps state", {{"route", {{"rule_set", {{{"type", "remote"}, {"tag", "r"}, {"url", "https://x/r.srs"}}}}}}},
         "route.rule_set[0].type"},
        {"an unknown member", {{"outbounds", {{{"type", "direct"}, {"tag", "d"}, {"fetch", "x"}}}}},
         "outbounds[0].fetch"},
        {"an unknown type", {{"outbounds", {{{"type", "wireguard"}, {"tag", "w"}}}}}, "outbounds[0].type"},
    };
    // All rows go over the same connection, so each answer after the first also shows that the
    // refusal before it did not close the pipe.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        json request = start_request();
        request["config"] = row.config;
        EXPECT_EQ(client.ask(request), json({{"version", 1}, {"ok", false},
                                             {"error", std::string("config_refused: ") + row.refused}}));
    }
    EXPECT_TRUE(records().empty()) << "no engine for a refused configuration";

    // A configuration that uses the permitted counterparts of several refused rows: a log without
    // an output file, a tun inbound without "platform", and rules without a remote rule set.
    json own = start_request();
    own["config"] = {{"log", {{"level", "info"}, {"timestamp", true}}},
                     {"inbounds", {tun}},
                     {"outbounds", {proxy, {{"type", "direct"}, {"tag", "direct"}}}},
                     {"route", {{"rules", {{{"process_name", {"cs2.exe"}}, {"outbound", "proxy"}}}},
                                {"final", "direct"},
                                {"auto_detect_interface", true}}}};
    EXPECT_EQ(client.ask(own).value("ok", false), true);
    EXPECT_EQ(wait_records(1).size(), 1u);
    EXPECT_EQ(client.ask({{"request", "stop"}}), json({{"version", 1}, {"ok", true}}));
}

TEST_F(TunnelServiceTest, ALineThatIsNoRequestIsAnsweredAndItsConnectionClosed) {
    install();
    struct Case {
        const char* name;
        std::string sent;
        std::string error;
    };
    // The first case lacks its closing brace. The last is 1048577 bytes, one more than 1 MiB, and
    // has no newline, so the service must refuse it by length without waiting for the line to end.
    const std::vector<Case> cases = {
        {"not JSON", "{\"request\": \"status\"\n", "bad_request"},
        {"no request", "{\"version\": 1}\n", "bad_request"},
        {"unknown request", "{\"request\": \"format_disk\"}\n", "unknown_request"},
        {"over-long line", std::string(1024 * 1024 + 1, 'x'), "line_too_long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, because the service closes the connection after its error
        // answer. The raw text goes through send(), as ask() could only produce valid JSON.
        PipeClient client(pipe);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.sent));
        auto answer = client.next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, json({{"version", 1}, {"ok", false}, {"error", c.error}}));
        EXPECT_TRUE(client.closed_by_service());
    }
    // The service serves on, and several clients at once.
    PipeClient first(pipe);
    PipeClient second(pipe);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(second.ask({{"request", "status"}}), no_tunnel);
    EXPECT_EQ(first.ask({{"request", "status"}}), no_tunnel);
}

TEST_F(TunnelServiceTest, AnEngineThatEndsIsToldToTheClientAndTheKillSwitchBlocks) {
    install();
    PipeClient client(pipe);
    ASSERT_TRUE(client.connected());

    // Without the kill-switch: the end is told and nothing runs.
    ASSERT_EQ(without_api(client.ask(start_request())),
              json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));
    // Ending the engine from outside stands for a crash. The service then sends its event without
    // being asked, so it is read with next() before the following request.
    end_process(wait_records(1).at(0)["pid"].get<DWORD>());
    auto told = client.next();
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["event"], "tunnel_ended") << *told;
    EXPECT_EQ((*told)["version"], 1);
    EXPECT_TRUE((*told)["data"]["reason"].is_string()) << *told;
    EXPECT_FALSE((*told)["data"].contains("blocked")) << *told;
    EXPECT_EQ(client.ask({{"request", "status"}}), no_tunnel);

    // With it: the service starts the block on the tunnel's inbounds.
    ASSERT_EQ(without_api(client.ask(start_request(true))),
              json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));
    // The record file keeps growing through the test: entry 0 is the first engine, entry 1 this
    // one, and entry 2 will be the block.
    end_process(wait_records(2).at(1)["pid"].get<DWORD>());
    told = client.next();
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["event"], "tunnel_ended") << *told;
    EXPECT_EQ((*told)["data"]["blocked"], true) << *told;
    auto started = wait_records(3);
    ASSERT_EQ(started.size(), 3u);
    const DWORD block = started[2]["pid"].get<DWORD>();
    EXPECT_EQ(parent_of(block), service_pid());
    // The block is the only engine alive, so neither of the two ended tunnels was started again
    // beside it.
    EXPECT_EQ(engines(), std::vector<DWORD>{block});
    json written = json::parse(read_file(folder.path() / L"nivro-tunnel.json"));
    // The block keeps the tunnel's inbounds and has no outbounds, so traffic is still taken in but
    // has nowhere configured to go.
    EXPECT_EQ(written["inbounds"], service_config["inbounds"]);
    EXPECT_FALSE(written.contains("outbounds")) << written;
    json now = client.ask({{"request", "status"}});
    EXPECT_EQ(now["tunnel"], "blocked");
    EXPECT_EQ(now["killswitch"], true);

    // The service's stop ends the block too.
    auto service = open_service(SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_TRUE(service);
    SERVICE_STATUS stopped{};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stopped));
    EXPECT_TRUE(reaches_state(SERVICE_STOPPED));
    EXPECT_TRUE(wait_gone(block, 10s));
}

// The service watches its engine's API itself: with the kill-switch on, one that stops
// answering is ended as lost and blocked although no NIVRO.exe looks at its figures.
TEST_F(TunnelServiceTest, WithTheKillSwitchAnEngineThatStopsAnsweringIsEndedAndBlocked) {
    install();
    PipeClient client(pipe);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(without_api(client.ask(start_request(true))),
              json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));
    const DWORD tunnel = wait_records(1).at(0)["pid"].get<DWORD>();

    // The service's engine has the service's environment: its switch file is beside it.
    std::ofstream(folder.path() / L"sing-box.exe.api-switch") << "silent";
    // Twice the usual limit, because the service needs time to notice the silence before it ends
    // the engine and tells the client.
    auto told = client.next(40s);
    ASSERT_TRUE(told) << "no end told";
    EXPECT_EQ(*told, json({{"version", 1},
                           {"event", "tunnel_ended"},
                           {"data", {{"reason", "the engine stopped answering"}, {"blocked", true}}}}));
    EXPECT_TRUE(wait_gone(tunnel, 10s));
    // The second record is the block, which must be the only engine left.
    auto started = wait_records(2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(engines(), std::vector<DWORD>{started[1]["pid"].get<DWORD>()});
    EXPECT_EQ(client.ask({{"request", "status"}})["tunnel"], "blocked");
}

// The owner asks the service for the figures over the pipe: the service's engine runs the
// delay test to the start's https address (a real HEAD request to the loopback Service API)
// and reads its byte totals; nothing else of the engine's API reaches the client.
TEST_F(TunnelServiceTest, TheServiceMeasuresTheFiguresForTheOwnerOverThePipe) {
    // Placed before the install, so a run without the loopback services skips the test without
    // registering a service.
    NIVRO_REQUIRE_HOST(host);
    install();
    PipeClient client(pipe);
    ASSERT_TRUE(client.connected());
    const std::string tag = test_tag();
    const std::string delay_url = host.base(tag) + "/routes";

    // The delay tests' target must be a plain https address; another starts nothing.
    json refused = start_request();
    refused["delay_url"] = "http://" + delay_url.substr(8);
    EXPECT_EQ(client.ask(refused),
              json({{"version", 1}, {"ok", false}, {"error", "bad_member: delay_url"}}));
    // Unlike a refused configuration, a bad member costs the connection, so the real start below
    // needs a new client.
    EXPECT_TRUE(client.closed_by_service());
    EXPECT_TRUE(records().empty());

    PipeClient owner(pipe);
    ASSERT_TRUE(owner.connected());
    json start = start_request();
    start["delay_url"] = delay_url;
    ASSERT_EQ(owner.ask(start), json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));
    const WrittenApi api = written_api(folder.path() / L"nivro-tunnel.json");
    ASSERT_FALSE(api.secret.empty());
    std::ofstream(folder.path() / L"sing-box.exe.api-switch") << "traffic 1000 5000";

    EXPECT_EQ(owner.ask({{"request", "figures"}, {"figure", "answers"}}),
              json({{"version", 1}, {"ok", true}}));
    const json delay = owner.ask({{"request", "figures"}, {"figure", "delay"}});
    EXPECT_EQ(delay["ok"], true) << delay;
    EXPECT_TRUE(delay["delay"].is_number_integer()) << delay;
    // The exact number of members would show up anything passed on from the engine's API beyond
    // the figure asked for.
    EXPECT_EQ(delay.size(), 3u) << delay;
    std::size_t heads = 0;
    // The tag in the address limits the log to this test. Each comparison adds 0 or 1, so the sum
    // counts the HEAD requests to exactly the address given at the start.
    for (const auto& request : host.requests(tag)) {
        heads += request.value("method", "") == "HEAD" &&
                 request.value("target", "") == "/api/nivro/" + tag + "/routes";
    }
    EXPECT_EQ(heads, 1u) << "one delay test, to the start's address";

    const json first = owner.ask({{"request", "figures"}, {"figure", "traffic"}});
    // Gives the totals time to grow; the comparison below is strict, so two equal readings would
    // fail.
    Sleep(1200);
    const json second = owner.ask({{"request", "figures"}, {"figure", "traffic"}});
    for (const json& traffic : {first, second, delay}) {
        EXPECT_EQ(traffic.dump().find(api.secret), std::string::npos) << traffic;
        EXPECT_EQ(traffic.dump().find(api.controller), std::string::npos) << traffic;
    }
    ASSERT_TRUE(first["download_total"].is_number_integer()) << first;
    ASSERT_TRUE(second["download_total"].is_number_integer()) << second;
    EXPECT_GT(second["download_total"].get<long long>(), first["download_total"].get<long long>());
    EXPECT_EQ(second.size(), 4u) << "the totals alone: " << second;

    ASSERT_EQ(owner.ask({{"request", "stop"}})["ok"], true);
    // After the stop there is no engine to ask, so the figures end in an error and not in old
    // values.
    EXPECT_EQ(owner.ask({{"request", "figures"}, {"figure", "delay"}}),
              json({{"version", 1}, {"ok", false}, {"error", "no_tunnel"}}));
}

}  // namespace
}  // namespace nivro::wintest
