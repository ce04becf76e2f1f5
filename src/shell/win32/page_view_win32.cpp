#include "shell/win32/page_view_win32.h"

namespace nivro::shell {

// The WebView2 host is built against its SDK, which this build does not have. It fills
// the window given to attach() (an HWND), serves the packaged page, injects the bridge,
// and passes each bridge message to `on_call`; see docs/windows.md.
PageViewFactory windows_page_view_factory() {
    return {};
}

}  // namespace nivro::shell
