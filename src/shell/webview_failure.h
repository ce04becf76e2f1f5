#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nivro::shell {

// A failure code as the runtime's documentation writes it: "0x80070002".
std::string hex_code(std::uint32_t code);

// Why the Windows web view could not be had at start-up.
enum class WebViewFailure {
    loader_missing,      // WebView2Loader.dll is not in the program folder or does not load
    loader_unusable,     // it loads but lacks an export the host uses
    runtime_missing,     // no WebView2 runtime is installed
    runtime_too_old,     // the installed runtime predates what the page needs
    environment_failed,  // the runtime refused to start its browser environment
    controller_failed,   // the browser started but gave no view
};

// The oldest runtime that serves a custom scheme with an authority as a secure origin.
inline constexpr int minimum_runtime_major = 110;

// The major number of a runtime version ("120.0.2210.91", perhaps followed by a channel
// name); nothing when the text does not start with one.
std::optional<int> runtime_major_version(std::string_view version);

// The error text for the error stream (after "error while running NIVRO: "), with the
// code for support.
std::string webview_failure_error(WebViewFailure failure, std::uint32_t code);

// The message box's text in Russian (UTF-8): what is missing, how to get it, the code.
std::string webview_failure_message(WebViewFailure failure, std::uint32_t code);

// Where the Evergreen runtime is had.
inline constexpr std::string_view webview_runtime_download =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

}  // namespace nivro::shell
