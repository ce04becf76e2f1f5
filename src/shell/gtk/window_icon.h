#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/gtk/gobject_ptr.h"

namespace nivro::shell {

// The 16 x 16 program icon (RGBA, compiled in): the window's and the tray's picture.
gobject_ptr<GdkPixbuf> window_icon();

}  // namespace nivro::shell
