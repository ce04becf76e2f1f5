/*
 * Wraps the compiled-in pixels without copying them; the pixbuf keeps its own reference on the
 * bytes after `bytes` lets go.
 */
#include "shell/gtk/window_icon.h"

#include "window_icon_rgba.h"

namespace nivro::shell {

gobject_ptr<GdkPixbuf> window_icon() {
    static_assert(sizeof(window_icon_rgba) == 16 * 16 * 4, "the window icon is 16 x 16 RGBA");
    gbytes_ptr bytes(g_bytes_new_static(window_icon_rgba, sizeof(window_icon_rgba)));
    return gobject_ptr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4));
}

}  // namespace nivro::shell
