#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nivro::shell {

// What the page may ask of the window it fills: its buttons, the drags of its title bar
// and edges, and the window operations the bridge allows. Both window hosts implement
// it: GTK on Linux, Win32 on Windows.
class WindowControls {
  public:
    enum class Edge { left, top, right, bottom, top_left, top_right, bottom_left, bottom_right };
    virtual ~WindowControls() = default;
    virtual void minimize() = 0;
    virtual void request_close() = 0;  // the same path as the system's close request
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void restore() = 0;
    // Both start from the pointer press the page is handling; without one nothing happens.
    virtual void start_move_drag() = 0;
    virtual void start_resize_drag(Edge edge) = 0;
};

// Runs the page's window operation `op` ("minimize", "close", "hide", "show", "focus",
// "restore", "start_drag"); false for any other name, which runs nothing.
bool window_operation(WindowControls& window, std::string_view op);

// One bridge message from the page ({cmd, args} or {op} as JSON text) and the way to
// answer it: `resolve` with the answer's JSON text, or `reject` with the bridge's error
// text. Both on the window's thread, at most one of them once.
struct BridgeCall {
    std::string text;
    std::function<void(const std::string& json_text)> resolve;
    std::function<void(const std::string& message)> reject;
};

// The web view that fills the window and shows the packaged page. The window host
// makes no assumption about how it draws: WebKitGTK on Linux, WebView2 on Windows.
class PageView {
  public:
    virtual ~PageView() = default;
    // The view becomes the window's whole client area. `native_parent` is the window's
    // own handle (an HWND on Windows, the GtkContainer on GTK). False when it cannot.
    virtual bool attach(void* native_parent) = 0;
    // The view's place in the window's client area, in device pixels.
    virtual void set_bounds(int x, int y, int width, int height) = 0;
    virtual void focus() = 0;
    // The window went out of sight (hidden to the tray, minimized) or came back: a view
    // out of sight may stop drawing and running.
    virtual void visibility_changed(bool /*visible*/) {}
    // The window moved: a view that places pop-ups of its own needs to know.
    virtual void parent_moved() {}
    // Hands the top document a native event for its window.__NIVRO__.on(name, ...)
    // handlers; `data_json` is the event's data as JSON text. Dropped before the page is up.
    virtual void send_event(const std::string& /*name*/, const std::string& /*data_json*/) {}
};

// Makes the view for a window: it calls `controls` for the page's window operations
// and `on_call` for every bridge message, both on the window's thread.
using PageViewFactory = std::function<std::unique_ptr<PageView>(
    WindowControls& controls, std::function<void(BridgeCall)> on_call)>;

}  // namespace nivro::shell
