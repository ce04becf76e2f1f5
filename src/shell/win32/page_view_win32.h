#pragma once

#include "shell/page_view.h"

namespace nivro::shell {

// The web view host of the Windows program (WebView2). Empty while this build has none:
// the window then shows its own background and the tray works as usual.
PageViewFactory windows_page_view_factory();

}  // namespace nivro::shell
