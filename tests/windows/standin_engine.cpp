// nivro-wintest-engine: takes the place of sing-box.exe in the Windows suite.
//
// Appends one JSON line to the record file ($NIVRO_STANDIN_RECORD, else its own path
// followed by ".record") and waits to be killed. The line holds "pid", "argv" (as
// CommandLineToArgvW splits the command line), "crt_argv" (as the C runtime does),
// "cwd", "console_window" (a visible console window is there) and "probe"
// ($NIVRO_STANDIN_PROBE, to show that the environment was passed on).
//   NIVRO_STANDIN_EXIT=N  record, then exit at once with status N
//   NIVRO_STANDIN_SAY=T   write T to the standard output first
//   NIVRO_STANDIN_EXIT_AFTER_MS=T, NIVRO_STANDIN_SAY_ERR=T  with NIVRO_STANDIN_EXIT: exit T ms
//                         after the start, writing the line T to the error stream first
//   NIVRO_STANDIN_EXIT_IF_CONFIG=T  with NIVRO_STANDIN_EXIT: only when the configuration
//                         file ("run -c FILE") holds the text T
//   NIVRO_STANDIN_FLOOD=1 write numbered lines to the standard output until killed
//   NIVRO_STANDIN_WITHHOLD_STARTED=1  never say "INFO[0000] sing-box started (0.00s)", which it
//                         otherwise writes once up, where the configuration's "log" lets it
//                         through (not disabled, no output file, level info or more verbose).
//                         An exit at once comes before that; one after NIVRO_STANDIN_EXIT_AFTER_MS
//                         after it, unless the start is later still
//   NIVRO_STANDIN_STARTED_AFTER_MS=T  come up (serve the web API, say so) T ms after the start,
//                         as the real engine does when its tun start retries
//   NIVRO_STANDIN_HANG_START=1  never come up: no web API, no word that it is up
//   NIVRO_STANDIN_UNELEVATED=1  take the token for an unelevated one (Wine runs every
//                         process elevated)
//   NIVRO_STANDIN_API_SWITCH=FILE  what the web API does, read from FILE (else its own path
//                         followed by ".api-switch") on every request:
//                         "fail" (delay tests fail), "slow <ms>", "silent" (requests are never
//                         answered), "traffic <up> <down>" (bytes a second moved)
//   NIVRO_STANDIN_DELAY_DEFAULT_URL=U  the delay test's default URL, so that tests stay on loopback
//   NIVRO_STANDIN_VERSION=V  "version" names V instead of 1.13.2; "-" writes nothing readable,
//                         "hang" never answers
// "version" answers as the real engine does and exits 0; it records nothing.
// Like the real engine where rights matter: a configuration ("run -c FILE") with an
// inbound of type "tun" needs an elevated token or LocalSystem, else it says so and exits 1.
// One with "experimental.clash_api.external_controller" makes it serve the engine's web API
// there before it says that it is up, or fail as the real one does when it cannot listen
// (see standin_engine_api.cpp, also for that API's test switches).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine_log.h"
#include "platform/handle_win32.h"
#include "platform/paths.h"
#include "platform/text_win32.h"
#include "standin_engine_api.h"

using nivro::platform::environment_value;
using nivro::platform::narrow;

namespace {

// Whether the exit asked for applies to this run.
bool exit_applies(int argc, wchar_t** argv) {
    auto wanted = environment_value(L"NIVRO_STANDIN_EXIT_IF_CONFIG");
    if (!wanted || wanted->empty()) return true;
    if (argc < 4) return false;
    std::ifstream in(std::filesystem::path(argv[3]), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(narrow(*wanted)) != std::string::npos;
}

bool token_elevated() {
    if (environment_value(L"NIVRO_STANDIN_UNELEVATED")) return false;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    auto token = nivro::platform::own_handle(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

// The configuration of "run -c FILE"; discarded when there is none or it cannot be read.
nlohmann::json read_config(int argc, wchar_t** argv) {
    if (argc < 4 || std::wstring_view(argv[1]) != L"run" || std::wstring_view(argv[2]) != L"-c")
        return nlohmann::json::value_t::discarded;
    std::ifstream in(std::filesystem::path(argv[3]), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(text, nullptr, false);
}

// The tag of the configuration's first TUN inbound, if it has one.
std::optional<std::string> tun_inbound(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array()) return std::nullopt;
    for (const auto& inbound : config["inbounds"]) {
        if (inbound.is_object() && inbound.value("type", std::string()) == "tun")
            return inbound.value("tag", std::string("tun"));
    }
    return std::nullopt;
}

// The real engine's `version` output (cmd/sing-box/cmd_version.go).
int answer_version() {
    const std::string version =
        narrow(environment_value(L"NIVRO_STANDIN_VERSION").value_or(L"1.13.2"));
    if (version == "hang") Sleep(INFINITE);
    const std::string text = version == "-"
                                 ? std::string("flag provided but not defined: -version\n")
                                 : "sing-box version " + version +
                                       "\n\nEnvironment: go1.25.5 windows/amd64\n"
                                       "Tags: with_gvisor,with_quic,with_utls,with_clash_api\n"
                                       "CGO: disabled\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring_view(argv[1]) == L"version") return answer_version();
    nlohmann::json line;
    line["pid"] = GetCurrentProcessId();
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    line["argv"] = nlohmann::json::array();
    for (int i = 0; split && i < count; ++i) line["argv"].push_back(narrow(split[i]));
    LocalFree(split);
    line["crt_argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) line["crt_argv"].push_back(narrow(argv[i]));
    wchar_t cwd[32768];
    DWORD n = GetCurrentDirectoryW(32768, cwd);
    line["cwd"] = narrow(std::wstring_view(cwd, n));
    HWND console = GetConsoleWindow();
    line["console_window"] = console != nullptr && IsWindowVisible(console);
    line["probe"] = narrow(environment_value(L"NIVRO_STANDIN_PROBE").value_or(L""));

    if (auto say = environment_value(L"NIVRO_STANDIN_SAY")) {
        std::string text = narrow(*say);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
                  nullptr);
    }

    std::wstring record = environment_value(L"NIVRO_STANDIN_RECORD")
                              .value_or(nivro::platform::executable_path().value_or(L"engine").wstring() +
                                        L".record");
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto file = nivro::platform::own_handle(CreateFileW(record.c_str(), FILE_APPEND_DATA,
                                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                            OPEN_ALWAYS, 0, nullptr))) {
        DWORD written = 0;
        WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

    const nlohmann::json config = read_config(argc, argv);
    if (auto tag = tun_inbound(config); tag && !token_elevated()) {
        std::string text = "FATAL[0000] start service: initialize inbound/tun[" + *tag +
                           "]: configure tun interface: Access is denied.\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return 1;
    }
    auto code = environment_value(L"NIVRO_STANDIN_EXIT");
    const bool exits = code && exit_applies(argc, argv);
    const auto ms = [](const wchar_t* name) {
        auto value = environment_value(name);
        return value ? static_cast<DWORD>(_wtoi(value->c_str())) : DWORD{0};
    };
    const DWORD exit_after = ms(L"NIVRO_STANDIN_EXIT_AFTER_MS");
    const DWORD up_after = ms(L"NIVRO_STANDIN_STARTED_AFTER_MS");
    const bool comes_up = !environment_value(L"NIVRO_STANDIN_HANG_START") &&
                          (!exits || (exit_after > 0 && up_after < exit_after));
    if (comes_up) {
        if (up_after > 0) Sleep(up_after);
        if (auto error = nivro::wintest::start_engine_api(config)) {
            const std::string text = "FATAL[0000] " + *error + "\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
                      nullptr);
            return 1;
        }
        if (!environment_value(L"NIVRO_STANDIN_WITHHOLD_STARTED") &&
            nivro::standin::log_shows_info(config)) {
            char up[64];
            const int length =
                std::snprintf(up, sizeof up, "INFO[%04lu] sing-box started (%.2fs)\n",
                              static_cast<unsigned long>(up_after / 1000), up_after / 1000.0);
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), up, static_cast<DWORD>(length), &written,
                      nullptr);
        }
    }
    if (exits) {
        const DWORD slept = comes_up ? up_after : 0;
        if (exit_after > slept) Sleep(exit_after - slept);
        if (auto say = environment_value(L"NIVRO_STANDIN_SAY_ERR")) {
            std::string text = narrow(*say) + "\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
                      nullptr);
        }
        return _wtoi(code->c_str());
    }
    if (environment_value(L"NIVRO_STANDIN_FLOOD")) {
        // Numbered, so a reader can tell that the lines keep coming.
        DWORD written = 0;
        for (unsigned long long n = 0;; ++n) {
            std::string line = "flood line " + std::to_string(n) + " of the stand-in engine\n";
            if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
                           nullptr))
                break;
        }
    }
    // Killed by the test; a forgotten one does not outlive the session by much.
    Sleep(10 * 60 * 1000);
    return 0;
}
