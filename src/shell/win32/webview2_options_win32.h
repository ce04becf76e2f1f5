#pragma once

// The one header of ours that brings in the WebView2 SDK's (large) header.
#include <WebView2.h>

#include "shell/win32/com_win32.h"

namespace nivro::shell {

// The environment's options: the SDK's ready-made options object needs a library mingw
// lacks, so this is ours. It registers the page's scheme ("nivro", with an authority,
// secure, reachable only from its own origin) and leaves everything else at the
// runtime's defaults: no browser arguments.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options();

}  // namespace nivro::shell
