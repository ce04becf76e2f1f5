// NIVRO.exe with the tunnel service: the service runs the engine that NIVRO itself may not
// (its own engine here refuses the tun inbound, as an unelevated one does), the tunnel
// outlives a NIVRO.exe that was killed, and the quit still ends it.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <sstream>
#include <string_view>
#include <vector>

#include "gui/webview2_host_fixture.h"
#include "platform/text_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using json = nlohmann::json;

// Handles from the service control manager must be closed with CloseServiceHandle, not
// CloseHandle, so they need a deleter of their own.
struct ServiceCloser {
    void operator()(SC_HANDLE h) const {
        if (h) CloseServiceHandle(h);
    }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

// A service of the test's own, under names of its own, in a folder of its own.
class TestService {
  public:
    TestService() {
        static std::atomic<int> counter{0};
        // The process id keeps test programs that run side by side apart, the counter keeps apart
        // the services of one program: in process 1234 the first gets "1234-app-0", the next
        // "1234-app-1".
        const std::wstring unique = std::to_wstring(GetCurrentProcessId()) + L"-app-" + std::to_wstring(counter++);
        name = L"NIVROTunnel-test-" + unique;
        pipe = L"\\\\.\\pipe\\net.nivro.tunnel-test-" + unique;
        fs::copy_file(helper(L"nivro-tunnel-service.exe"), program());
        fs::copy_file(helper(L"nivro-wintest-engine.exe"), folder.path() / L"sing-box.exe");
    }
    // Runs after a failed assertion too, so no service stays registered once the uninstall
    // succeeds; its result is not checked. Engines still alive after it are ended and waited for,
    // up to 5 s each, before the members, the folder among them, are destroyed.
    ~TestService() {
        run_captured(program(), {L"uninstall", L"--service", name, L"--pipe", pipe}, std::chrono::seconds(60));
        for (DWORD pid : engines()) {
            if (auto process = platform::own_handle(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid))) {
                TerminateProcess(process.get(), 1);
                WaitForSingleObject(process.get(), 5000);
            }
        }
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    Finished install() {
        return run_captured(program(), {L"install", L"--service", name, L"--pipe", pipe}, std::chrono::seconds(60));
    }
    fs::path program() const { return folder.path() / L"nivro-tunnel-service.exe"; }
    fs::path config_file() const { return folder.path() / L"nivro-tunnel.json"; }

    // Empty when the service cannot be opened or queried, and also when it is registered but has
    // no process, which Windows reports as process id 0.
    std::optional<DWORD> process_id() const {
        ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
        ServiceHandle service{manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS) : nullptr};
        SERVICE_STATUS_PROCESS now{};
        DWORD size = 0;
        if (!service || !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&now),
                                              sizeof now, &size) ||
            now.dwProcessId == 0)
            return std::nullopt;
        return now.dwProcessId;
    }

    // The service's engines that still run, by the records the stand-in writes.
    std::vector<DWORD> engines() const {
        std::vector<DWORD> alive;
        std::istringstream in(read_file(folder.path() / L"sing-box.exe.record"));
        for (std::string line; std::getline(in, line);) {
            // Parsing without exceptions turns a broken line, such as one still being written,
            // into a value that is no object, and the line is skipped.
            json record = json::parse(line, nullptr, false);
            if (!record.is_object() || !record.contains("pid")) continue;
            const DWORD pid = record["pid"].get<DWORD>();
            auto process = platform::own_handle(OpenProcess(SYNCHRONIZE, FALSE, pid));
            // An ended process can still be opened while someone holds a handle to it, so opening
            // proves nothing; a wait of 0 ms that times out shows that it still runs.
            if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) alive.push_back(pid);
        }
        return alive;
    }

    TempFolder folder{L" service"};
    std::wstring name;
    std::wstring pipe;
};

std::optional<DWORD> parent_of(DWORD pid) {
    auto snapshot = platform::own_handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in first.
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot && Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
    }
    return std::nullopt;
}

// Whether `text` is anywhere in the process's committed, readable memory.
bool memory_holds(HANDLE process, const std::string& text) {
    std::vector<char> chunk;
    const char* address = nullptr;
    MEMORY_BASIC_INFORMATION region{};
    // The walk goes region by region from address 0 and ends when VirtualQueryEx fails, as it does
    // past the last address of the process.
    while (VirtualQueryEx(process, address, &region, sizeof region) == sizeof region) {
        const DWORD unreadable = PAGE_NOACCESS | PAGE_GUARD;
        if (region.State == MEM_COMMIT && !(region.Protect & unreadable)) {
            chunk.resize(region.RegionSize);
            SIZE_T got = 0;
            // A read that fails part of the way can still have copied bytes; those are searched as
            // well.
            if (ReadProcessMemory(process, region.BaseAddress, chunk.data(), chunk.size(), &got) || got > 0) {
                // The view carries its length, so zero bytes in the memory do not end the search
                // early.
                if (std::string_view(chunk.data(), got).find(text) != std::string_view::npos) return true;
            }
        }
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        // Stops the walk if the address did not advance or wrapped round, which would otherwise
        // loop for ever.
        if (next <= address) break;
        address = next;
    }
    return false;
}

TEST_F(WebView2Host, TheServiceRunsTheTunnelWhichOutlivesAKilledNivroUntilTheQuit) {
    NIVRO_REQUIRE_HOST(host);
    TestService service;
    Finished installed = service.install();
    ASSERT_EQ(installed.exit_code, 0u) << installed.out;
    // The install must also have started the service, since process_id() is empty for one that is
    // only registered.
    ASSERT_TRUE(service.process_id());

    env.set(L"NIVRO_TEST_SERVICE_URL", platform::widen(host.base(test_tag()) + "/tun"));
    env.set(L"NIVRO_TEST_TUNNEL_PIPE", service.pipe);
    env.set(L"NIVRO_TEST_TUNNEL_SERVICE", service.name);
    // An engine NIVRO ran itself would refuse the tun inbound, as it does without elevation.
    fs::copy_file(helper(L"nivro-wintest-engine.exe"), data.path() / engine_image);
    // The service control manager does not start services with the test's environment, so this
    // refusal does not reach the service's engine.
    env.set(L"NIVRO_STANDIN_UNELEVATED", L"1");

    // The event has to exist before the script waits on it. It holds get_state back until
    // go_on(0), after the checks on the running tunnel.
    const std::string to_state = pause_point("state");
    start({{"steps",
            {{{"message", R"({"id":1,"cmd":"connect","args":{"route":"DE","procs":["cs2.exe"]}})"}},
             {{"wait", to_state}},
             {{"message", R"({"id":2,"cmd":"get_state","args":{}})"}}}}});
    auto answer = wait_answer(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["value"]["ok"], true) << answer->dump();
    std::vector<DWORD> engines;
    // The list is kept, to be compared with the engines that run after the kill.
    ASSERT_TRUE(eventually([&] { return (engines = service.engines()).size() == 1; }));
    EXPECT_EQ(parent_of(engines[0]), service.process_id()) << "the engine is the service's child";
    EXPECT_TRUE(fs::exists(service.config_file()));
    EXPECT_FALSE(fs::exists(data.path() / L"nivro-tunnel.json")) << "NIVRO wrote a configuration of its own";
    // NIVRO.exe shows that tunnel's live figures, which the service measures for it.
    EXPECT_TRUE(eventually(
        [&] {
            for (const json& figures : told("figures")) {
                // Figures with no ping, or a null one, do not count; the polling goes on until a
                // number comes.
                if (figures.value("ping", json()).is_number()) return true;
            }
            return false;
        },
        std::chrono::seconds(30)))
        << "the page heard " << json(told("figures")).dump() << " and " << json(told("tunnel_stalled")).dump();
    // The engine's API stays inside the service: its secret is nowhere in NIVRO.exe.
    const json written = json::parse(read_file(service.config_file()), nullptr, false);
    const std::string secret = written.is_object() && written.contains("experimental")
                                   ? written["experimental"]["clash_api"].value("secret", "")
                                   : "";
    // A configuration that could not be read or has no such section ends the test here, before the
    // memory is searched for a meaningless value.
    ASSERT_EQ(secret.size(), 64u) << written.dump();
    // The test holds the secret itself, so this search must succeed; without it, finding nothing
    // in NIVRO.exe could just mean that the search does not work.
    ASSERT_TRUE(memory_holds(GetCurrentProcess(), secret)) << "the search finds what is there";
    EXPECT_FALSE(memory_holds(process.get(), secret)) << "NIVRO.exe holds the engine's secret";
    go_on(0);
    auto state = wait_answer(2);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["value"]["tunnel"], "connected") << state->dump();
    EXPECT_EQ((*state)["value"]["route"], "DE") << state->dump();

    // Killed, NIVRO.exe leaves the tunnel running; started again, it shows it.
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    process.reset();
    // Gives an engine that would end along with NIVRO.exe the time to do so.
    Sleep(500);
    // The same process id means the same engine went on running; one started anew would have
    // another.
    EXPECT_EQ(service.engines(), engines);
    // start() removes the old record, so id 1 can be used again without finding the first run's
    // answer.
    start({{"steps", {{{"message", R"({"id":1,"cmd":"get_state","args":{}})"}}}}});
    state = wait_answer(1);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["value"]["tunnel"], "connected") << state->dump();
    EXPECT_EQ((*state)["value"]["route"], "DE") << state->dump();

    // The quit from the tray ends it, as it ends NIVRO's own.
    quit_from_the_tray();
    // Polled, because the engine may end a little later than NIVRO.exe, whose exit is all that the
    // quit waited for.
    EXPECT_TRUE(eventually([&] { return service.engines().empty(); })) << "the service's engine survived the quit";
}

}  // namespace
}  // namespace nivro::wintest
