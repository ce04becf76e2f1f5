/*
 * Builds the frameless GTK toplevel and turns presses on its edges, or on the page, into moves and
 * resizes run by the window manager. The constructor lays an overlay into the window with eight
 * resize grips; set_content then fills the overlay with the page's view. From there on_button
 * keeps a copy of the primary press while it is down, and the two drag methods use that copy up
 * when the page asks for a drag. Closing runs through delete-event, which hides the window or
 * calls the handler given to on_close, so the widget lasts until the destructor.
 */
#include "shell/gtk/main_window.h"

#include <gdk/gdkx.h>

#include "build_config.h"

namespace nivro::shell {

namespace {

constexpr int content_width = 1120;
constexpr int content_height = 720;
constexpr int min_width = 1000;
constexpr int min_height = 660;
constexpr int edge = 5;     // thickness of the invisible resize border
constexpr int corner = 12;  // corner grips reach this far along each side

// A timestamp for presenting the window. Window managers may refuse focus to a request with an old
// or missing time, so on X11 the server is asked for its current one. Before the window is
// realized there is no GdkWindow, and elsewhere no X server time, so both get GDK_CURRENT_TIME.
guint32 event_time_now(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
    return GDK_CURRENT_TIME;
}

const char* cursor_for(GdkWindowEdge e) {
    switch (e) {
        case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH: return "n-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_WINDOW_EDGE_WEST: return "w-resize";
        case GDK_WINDOW_EDGE_EAST: return "e-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    }
    return "default";
}

}  // namespace

MainWindow::MainWindow(GdkPixbuf* icon) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, build::product_name);
    gtk_window_set_default_size(window_, content_width, content_height);
    // Users can shrink the window from 1120x720 down to 1000x660 and no further; the hint binds
    // the window manager's drags as well.
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, TRUE);
    if (icon) gtk_window_set_icon(window_, icon);
    // TRUE stops GTK's default answer to a close, which destroys the window and would leave
    // window_ dangling. on_close_ is read at each close, so a handler set after construction
    // counts.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         auto* me = static_cast<MainWindow*>(self);
                         if (me->on_close_) {
                             me->on_close_();
                         } else {
                             gtk_widget_hide(w);
                         }
                         return TRUE;
                     }),
                     this);

    overlay_ = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
    for (auto e : {GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH, GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_WEST,
                   GDK_WINDOW_EDGE_EAST, GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH, GDK_WINDOW_EDGE_SOUTH_EAST}) {
        add_resize_edge(overlay_, e);
    }
    // Showing the overlay does not show the toplevel: the window stays hidden until one of the
    // show methods runs.
    gtk_widget_show(GTK_WIDGET(overlay_));
}

MainWindow::~MainWindow() {
    // The view goes while its parent widgets still exist. Left to member destruction, it would go
    // only after the window had been destroyed.
    view_.reset();
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// A frameless window has no borders to grab, so thin transparent strips above the page
// hand a press on the window's edge to the window manager as a resize.
void MainWindow::add_resize_edge(GtkOverlay* overlay, GdkWindowEdge e) {
    GtkWidget* grip = gtk_event_box_new();
    // The box needs a GdkWindow of its own. Without one, gtk_widget_get_window returns the
    // parent's, and the resize cursor would be set for far more than the strip.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), TRUE);
    const bool north = e == GDK_WINDOW_EDGE_NORTH_WEST || e == GDK_WINDOW_EDGE_NORTH || e == GDK_WINDOW_EDGE_NORTH_EAST;
    const bool south = e == GDK_WINDOW_EDGE_SOUTH_WEST || e == GDK_WINDOW_EDGE_SOUTH || e == GDK_WINDOW_EDGE_SOUTH_EAST;
    const bool west = e == GDK_WINDOW_EDGE_NORTH_WEST || e == GDK_WINDOW_EDGE_WEST || e == GDK_WINDOW_EDGE_SOUTH_WEST;
    const bool east = e == GDK_WINDOW_EDGE_NORTH_EAST || e == GDK_WINDOW_EDGE_EAST || e == GDK_WINDOW_EDGE_SOUTH_EAST;
    const bool is_corner = (north || south) && (west || east);
    // A grip sticks to the sides it names and fills the other direction: west alone is at the
    // start horizontally and stretched vertically.
    gtk_widget_set_halign(grip, west ? GTK_ALIGN_START : east ? GTK_ALIGN_END : GTK_ALIGN_FILL);
    gtk_widget_set_valign(grip, north ? GTK_ALIGN_START : south ? GTK_ALIGN_END : GTK_ALIGN_FILL);
    // A corner asks for 12x12, the west side for 5 wide and the north side for 5 high; -1 leaves
    // the other length to the fill alignment.
    gtk_widget_set_size_request(grip, is_corner ? corner : (west || east) ? edge : -1,
                                is_corner ? corner : (north || south) ? edge : -1);
    gtk_widget_add_events(grip, GDK_BUTTON_PRESS_MASK);
    // Stored plus one because GDK_WINDOW_EDGE_NORTH_WEST is 0, which as a pointer equals "no
    // data". North-west is kept as 1 and read back as 1 - 1 = 0; both handlers below must subtract
    // the one.
    g_object_set_data(G_OBJECT(grip), "nivro-edge", GINT_TO_POINTER(static_cast<int>(e) + 1));
    // A cursor belongs to a GdkWindow, which exists only from realize on, and a widget realized
    // again gets a new one.
    g_signal_connect(grip, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         auto e = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "nivro-edge")) - 1);
                         GdkWindow* gdk = gtk_widget_get_window(w);
                         GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), cursor_for(e));
                         gdk_window_set_cursor(gdk, cursor);
                         // The GdkWindow keeps its own reference, so ours is dropped here.
                         if (cursor) g_object_unref(cursor);
                     }),
                     nullptr);
    g_signal_connect(grip, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventButton* ev, gpointer window) -> gboolean {
                         // A double click also sends a GDK_2BUTTON_PRESS; only the plain press may
                         // begin a drag.
                         if (ev->type != GDK_BUTTON_PRESS || ev->button != GDK_BUTTON_PRIMARY) return FALSE;
                         auto e = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "nivro-edge")) - 1);
                         // The window manager works in screen coordinates, hence the root
                         // position, and wants the press's own time.
                         gtk_window_begin_resize_drag(GTK_WINDOW(window), e, static_cast<gint>(ev->button),
                                                      static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root), ev->time);
                         return TRUE;
                     }),
                     window_);
    gtk_overlay_add_overlay(overlay, grip);
    gtk_overlay_set_overlay_pass_through(overlay, grip, FALSE);
    gtk_widget_show(grip);
}

bool MainWindow::set_content(std::unique_ptr<PageView> view) {
    if (!view || !view->attach(overlay_)) return false;
    view_ = std::move(view);
    // Connected ahead of the view's own handlers; the view still gets every event.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(overlay_))) {
        g_signal_connect(child, "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(child, "button-release-event", G_CALLBACK(on_button), this);
    }
    return true;
}

gboolean MainWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* me = static_cast<MainWindow*>(self);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        // GTK owns the event only for the length of this call, while the page's request for a drag
        // comes later: hence a copy.
        me->held_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    } else if (event->type == GDK_BUTTON_RELEASE && event->button == GDK_BUTTON_PRIMARY) {
        me->held_press_.reset();
    }
    // FALSE lets the event go on to the view.
    return FALSE;
}

void MainWindow::start_move_drag() {
    // The page's request arrives after the press itself; if the button is up again by then, no
    // drag starts.
    if (!held_press_) return;
    const GdkEventButton& press = held_press_->button;
    gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    // The window manager now owns the pointer; the release will not reach the view.
    held_press_.reset();
}

void MainWindow::start_resize_drag(Edge e) {
    if (!held_press_) return;
    GdkWindowEdge edge = GDK_WINDOW_EDGE_SOUTH_EAST;
    switch (e) {
        case Edge::left: edge = GDK_WINDOW_EDGE_WEST; break;
        case Edge::top: edge = GDK_WINDOW_EDGE_NORTH; break;
        case Edge::right: edge = GDK_WINDOW_EDGE_EAST; break;
        case Edge::bottom: edge = GDK_WINDOW_EDGE_SOUTH; break;
        case Edge::top_left: edge = GDK_WINDOW_EDGE_NORTH_WEST; break;
        case Edge::top_right: edge = GDK_WINDOW_EDGE_NORTH_EAST; break;
        case Edge::bottom_left: edge = GDK_WINDOW_EDGE_SOUTH_WEST; break;
        case Edge::bottom_right: edge = GDK_WINDOW_EDGE_SOUTH_EAST; break;
    }
    const GdkEventButton& press = held_press_->button;
    gtk_window_begin_resize_drag(window_, edge, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                                 static_cast<gint>(press.y_root), press.time);
    // Only now, since `press` refers into the held event.
    held_press_.reset();
}

void MainWindow::show_main_window() {
    // Shown first, so that the window is realized and event_time_now finds its GdkWindow.
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present_with_time(window_, event_time_now(window_));
}

void MainWindow::show_and_focus() {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present_with_time(window_, event_time_now(window_));
}

void MainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }
void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
// Tells GTK's visible flag: a minimized window still counts as visible.
bool MainWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
void MainWindow::minimize() { gtk_window_iconify(window_); }
void MainWindow::restore() { gtk_window_deiconify(window_); }
// Presenting a hidden window shows it too.
void MainWindow::focus() { gtk_window_present_with_time(window_, event_time_now(window_)); }
// Takes the same way as the window manager's close, through delete-event and on_close_.
void MainWindow::request_close() { gtk_window_close(window_); }

}  // namespace nivro::shell
