#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "shell/webview_failure.h"

namespace nivro::shell {

// WebView2Loader.dll from the program folder, and the two functions of it the host uses.
struct WebView2Loader {
    struct Unload {
        void operator()(HMODULE module) const { FreeLibrary(module); }
    };
    std::unique_ptr<std::remove_pointer_t<HMODULE>, Unload> module;
    FARPROC create_environment = nullptr;  // CreateCoreWebView2EnvironmentWithOptions
    FARPROC browser_version = nullptr;     // GetAvailableCoreWebView2BrowserVersionString
};

struct LoaderFailure {
    WebViewFailure failure;
    DWORD code;
};

// Loads the DLL by its full path in `program_dir`, searching only the program folder and
// System32 for what it needs: never the current folder.
std::variant<WebView2Loader, LoaderFailure> load_webview2_loader(
    const std::filesystem::path& program_dir);

}  // namespace nivro::shell
