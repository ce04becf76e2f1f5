// The WebView2 SDK includes <EventToken.h>; mingw-w64 on a case-sensitive file system
// has it in lower case.
#pragma once
#include <eventtoken.h>
