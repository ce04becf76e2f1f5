#pragma once

#include <windows.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nivro::standin {

using nlohmann::json;

// A refusal the script asks for: from the call itself, or through its completion handler.
struct Refusal {
    HRESULT code = E_FAIL;
    bool through_handler = false;
    int times = -1;  // how many calls are refused before one succeeds; -1: all of them
};

// What the test wants the runtime to do (the JSON file named by
// NIVRO_WEBVIEW2_STANDIN_SCRIPT; every key optional).
struct Script {
    std::optional<std::string> version = "128.0.2739.42";  // nothing: no runtime found
    HRESULT version_error = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::optional<Refusal> environment_refusal;
    std::optional<Refusal> controller_refusal;
    std::optional<HRESULT> document_script_refusal;  // through the completion handler
    bool newer_interfaces = true;  // false: only the first version of each interface
    json steps = json::array();    // played after the first navigation
};
const Script& script();
// The runtime's version installed now: the script's, until an update is played.
std::string installed_version();
void install_version(std::string version);

// One line of the record (the JSON-lines file named by NIVRO_WEBVIEW2_STANDIN_RECORD).
void record(json line);

// Runs `task` later from the message loop of the thread that created the environment,
// as the runtime delivers its completions and events.
void post(std::function<void()> task);
// The same, `ms` milliseconds from now at the earliest.
void post_after(unsigned ms, std::function<void()> task);
void adopt_ui_thread();
bool on_ui_thread();

// Text across the COM boundary.
std::string utf8(const wchar_t* text);
std::wstring wide(std::string_view text);
json text_or_null(const wchar_t* text);
// A copy the caller frees with CoTaskMemFree, as the runtime hands out strings.
HRESULT hand_out(const std::wstring& text, LPWSTR* out);

}  // namespace nivro::standin
