#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace nivro::shell {

// The one frameless window "main": created hidden, a close request hides it, the page's
// edges resize it and its title bar moves it.
class MainWindow {
public:
    explicit MainWindow(GdkPixbuf* icon);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* gtk() const { return window_; }

    // Puts the page's view into the window and follows its button presses for drags.
    void set_content(GtkWidget* view);

    void show_main_window();  // show, restore, focus
    void show_and_focus();    // start-up: no restore step
    void show();
    void hide();
    void minimize();
    void restore();
    void focus();
    void request_close();  // the same path as the system's close request
    // Starts a move drag with the button press still held; false when there is none.
    bool start_drag();

private:
    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
    void add_resize_edge(GtkOverlay* overlay, GdkWindowEdge edge);

    GtkWindow* window_ = nullptr;  // a toplevel: GTK holds it until we destroy it
    GtkOverlay* overlay_ = nullptr;
    struct EventFree {
        void operator()(GdkEvent* e) const {
            if (e) gdk_event_free(e);
        }
    };
    std::unique_ptr<GdkEvent, EventFree> held_press_;
};

}  // namespace nivro::shell
