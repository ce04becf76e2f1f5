#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/webview_failure.h"

namespace nivro::shell {

// What a user is told when the page's view cannot be had: the error stream's line (after
// "error while running NIVRO: ") and the message box's Russian text.
struct PageFailureText {
    std::string error;
    std::string message;
};

// The user data folder's own refusals (access denied, a file in its place, in use by
// WebView2 processes started with other options) name the folder and what to do about it,
// since reinstalling the runtime would not help; every other failure is told as
// webview_failure_error and webview_failure_message tell it.
PageFailureText page_failure_text(WebViewFailure failure, std::uint32_t code,
                                  const std::filesystem::path& data_folder);

}  // namespace nivro::shell
