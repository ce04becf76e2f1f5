// nivro-tunnel-service.exe: the LocalSystem service that runs the engine for NIVRO.exe.
//   nivro-tunnel-service.exe install     create or update the service and start it
//   nivro-tunnel-service.exe uninstall   stop and delete it, end the engines of its folder
//   nivro-tunnel-service.exe             run as the service (started by the service manager)
// Test builds also take "--service NAME" and "--pipe PIPE", so that tests run services of
// their own beside each other.
#include <windows.h>
// (after windows.h, which they need)
#include <sddl.h>
#include <wtsapi32.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle_win32.h"
#include "platform/paths.h"
#include "platform/text_win32.h"
#include "tunnel_service/line_protocol.h"
#include "tunnel_service/pipe_server_win32.h"
#include "tunnel_service/service_install_win32.h"
#include "tunnel_service/tunnel_keeper.h"

namespace nivro::tunnel_service {
namespace {

struct Options {
    std::wstring verb;  // "install", "uninstall" or empty: run
    std::wstring service = service_name;
    std::wstring pipe = pipe_name;
};

std::optional<Options> parse_options(int argc, wchar_t** argv) {
    Options options;
    int i = 1;
    if (i < argc &&
        (std::wstring_view(argv[i]) == L"install" || std::wstring_view(argv[i]) == L"uninstall"))
        options.verb = argv[i++];
    for (; i < argc; ++i) {
#ifdef NIVRO_TEST_AUTOMATION
        const std::wstring_view arg = argv[i];
        if (arg == L"--service" && i + 1 < argc) {
            options.service = argv[++i];
            continue;
        }
        if (arg == L"--pipe" && i + 1 < argc) {
            options.pipe = argv[++i];
            continue;
        }
#endif
        return std::nullopt;
    }
    return options;
}

// How the service manager is to start us: the full path, quoted, and in test builds the
// names that differ from the real ones.
std::wstring service_command_line(const Options& options) {
    std::wstring line =
        platform::quote_argument(platform::executable_path().value_or(L"").wstring());
#ifdef NIVRO_TEST_AUTOMATION
    if (options.service != service_name)
        line += L" --service " + platform::quote_argument(options.service);
    if (options.pipe != pipe_name) line += L" --pipe " + platform::quote_argument(options.pipe);
#else
    (void)options;
#endif
    return line;
}

// The state of the one service this process runs.
struct ServiceRun {
    Options options;
    SERVICE_STATUS_HANDLE status_handle = nullptr;
    SERVICE_STATUS status{};
    platform::UniqueHandle stop_requested;
    std::mutex lock;  // guards keeper and server for the control handler
    TunnelKeeper* keeper = nullptr;
    PipeServer* server = nullptr;

    void report(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted =
            state == SERVICE_RUNNING
                ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE
                : 0;
        status.dwWin32ExitCode = exit_code;
        status.dwWaitHint = wait_hint;
        status.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING
                                  ? status.dwCheckPoint + 1
                                  : 0;
        SetServiceStatus(status_handle, &status);
    }
};
ServiceRun* running = nullptr;

std::optional<std::string> token_user(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text))
        return std::nullopt;
    std::string sid = platform::narrow(text);
    LocalFree(text);
    return sid;
}

// The users whose session ended: the session's own user while the system still has the
// token, and whoever spoke to us from it.
void session_logged_off(ServiceRun& run, DWORD session) {
    std::lock_guard lock(run.lock);
    if (!run.keeper || !run.server) return;
    auto users = run.server->users_of_session(session);
    HANDLE raw = nullptr;
    if (WTSQueryUserToken(session, &raw)) {
        auto token = platform::own_handle(raw);
        if (auto user = token_user(token.get())) users.push_back(*user);
    }
    for (const auto& user : users) run.keeper->user_logged_off(user);
}

DWORD WINAPI control_handler(DWORD control, DWORD event_type, void* event_data, void* context) {
    auto& run = *static_cast<ServiceRun*>(context);
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            run.report(SERVICE_STOP_PENDING, NO_ERROR, 30000);
            SetEvent(run.stop_requested.get());
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        case SERVICE_CONTROL_SESSIONCHANGE:
            if (event_type == WTS_SESSION_LOGOFF && event_data)
                session_logged_off(run,
                                   static_cast<WTSSESSION_NOTIFICATION*>(event_data)->dwSessionId);
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, wchar_t**) {
    ServiceRun& run = *running;
    run.status_handle =
        RegisterServiceCtrlHandlerExW(run.options.service.c_str(), control_handler, &run);
    if (!run.status_handle) return;
    run.stop_requested = platform::own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    run.report(SERVICE_START_PENDING, NO_ERROR, 10000);

    // The server outlives the keeper, whose events it carries.
    PipeServer server(run.options.pipe);
    if (auto failed = server.open()) {
        std::fprintf(stderr, "nivro-tunnel-service: %s\n", failed->c_str());
        run.report(SERVICE_STOPPED, ERROR_PIPE_BUSY);
        return;
    }
    auto keeper = std::make_unique<TunnelKeeper>(
        platform::program_folder(), platform::narrow(engine_file_name),
        [&server](const std::string& user, const std::string& line) {
            server.send_event(user, line);
        });
    server.serve(*keeper);
    {
        std::lock_guard lock(run.lock);
        run.keeper = keeper.get();
        run.server = &server;
    }
    run.report(SERVICE_RUNNING);

    WaitForSingleObject(run.stop_requested.get(), INFINITE);
    run.report(SERVICE_STOP_PENDING, NO_ERROR, 30000);
    {
        std::lock_guard lock(run.lock);
        run.keeper = nullptr;
        run.server = nullptr;
    }
    // No request after this: then the tunnel or block ends with the keeper.
    server.stop();
    keeper.reset();
    run.report(SERVICE_STOPPED);
}

int run_verb(const Options& options) {
    std::optional<std::string> failed;
    if (options.verb == L"install") {
        failed = install_service(options.service, service_command_line(options));
    } else {
        failed = uninstall_service(options.service, platform::program_folder());
    }
    if (!failed) return 0;
    std::fprintf(stderr, "nivro-tunnel-service: %s\n", failed->c_str());
    return 1;
}

}  // namespace
}  // namespace nivro::tunnel_service

int wmain(int argc, wchar_t** argv) {
    using namespace nivro::tunnel_service;
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: nivro-tunnel-service [install | uninstall]\n");
        return 2;
    }
    if (!options->verb.empty()) return run_verb(*options);

    static ServiceRun run;
    run.options = *options;
    running = &run;
    SERVICE_TABLE_ENTRYW table[] = {{run.options.service.data(), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::fprintf(stderr, "nivro-tunnel-service: not started by the service manager (%s)\n",
                     nivro::platform::system_message(GetLastError()).c_str());
        return 1;
    }
    return 0;
}
