/*
 * Loads the WebView2 loader DLL and looks up its two entry points, giving back either all of it or
 * the failed stage with the system's error code.
 */
#include "shell/win32/webview2_loader_win32.h"

namespace nivro::shell {

std::variant<WebView2Loader, LoaderFailure> load_webview2_loader(
    const std::filesystem::path& program_dir) {
    const std::filesystem::path dll = program_dir / L"WebView2Loader.dll";
    WebView2Loader loader;
    loader.module.reset(LoadLibraryExW(
        dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!loader.module) return LoaderFailure{WebViewFailure::loader_missing, GetLastError()};
    loader.create_environment =
        GetProcAddress(loader.module.get(), "CreateCoreWebView2EnvironmentWithOptions");
    loader.browser_version =
        GetProcAddress(loader.module.get(), "GetAvailableCoreWebView2BrowserVersionString");
    // Both functions are required. Returning a failure also unloads the DLL, since `loader` still
    // owns the module; on success that ownership moves to the caller.
    if (!loader.create_environment || !loader.browser_version) {
        return LoaderFailure{WebViewFailure::loader_unusable, GetLastError()};
    }
    return loader;
}

}  // namespace nivro::shell
