#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "shell/page_view.h"

namespace nivro::shell {

// The one frameless window "main": created hidden, a close request hides it, the page's
// edges resize it and its title bar moves it.
class MainWindow : public WindowControls {
public:
    explicit MainWindow(GdkPixbuf* icon);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* gtk() const { return window_; }

    // Puts the page's view into the window and follows its button presses for drags;
    // false when it cannot attach.
    bool set_content(std::unique_ptr<PageView> view);

    // Every close request (the page's button, the window manager's) goes here; without
    // it the window hides.
    void on_close(std::function<void()> handler) { on_close_ = std::move(handler); }
    bool visible() const;

    void show_main_window();  // show, restore, focus
    void show_and_focus();    // start-up: no restore step

    // WindowControls. The drags start from the button press still held on the page.
    void show() override;
    void hide() override;
    void minimize() override;
    void restore() override;
    void focus() override;
    void request_close() override;
    void start_move_drag() override;
    void start_resize_drag(Edge edge) override;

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
    std::function<void()> on_close_;
    std::unique_ptr<PageView> view_;  // before the window goes
};

}  // namespace nivro::shell
