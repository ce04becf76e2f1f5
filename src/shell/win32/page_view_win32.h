#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/page_view.h"
#include "shell/webview_failure.h"

namespace nivro::shell {

struct WebViewHostOptions {
    std::filesystem::path loader_dir;     // the folder of NIVRO.exe, which holds WebView2Loader.dll
    std::filesystem::path user_data_dir;  // %LOCALAPPDATA%\<application id>\WebView2
    std::string csp;                      // the page's content security policy
    // Runs a task on the window's thread after the current event handler has returned.
    std::function<void(std::function<void()>)> post;
    // The view could not be made; at most once, maybe from inside attach().
    std::function<void(WebViewFailure, std::uint32_t code)> on_failure;
    // Hands an outside link (http, https, mailto, tel) to the system's handler.
    std::function<void(const std::wstring& uri)> open_outside;
    // The page's top document has loaded (each time: at start, after a reload or a new
    // view); run after the runtime's handler has returned.
    std::function<void()> on_page_loaded;
};

// The page's view on Windows: Microsoft Edge WebView2, filled from the packed table
// through the nivro://app origin, with the bridge and the page policy of the Linux view.
// COM must be initialised on the window's thread as a single-threaded apartment.
PageViewFactory windows_page_view_factory(WebViewHostOptions options);

}  // namespace nivro::shell
