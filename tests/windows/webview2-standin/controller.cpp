// The controller: the view's place in the host's window, its size, visibility and focus.
#include "objects.h"

namespace nivro::standin {
namespace {

HWND make_view_window(HWND parent) {
    // The class is registered once, on the first call, and its name is reused for later windows.
    static const wchar_t* cls = [] {
        HMODULE self = nullptr;
        // Finds the module that contains this function, which need not be the executable. The
        // module's reference count is left alone, so there is no handle to free.
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&make_view_window), &self);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = self;
        wc.lpszClassName = L"NIVRO.WebView2Standin.View";
        RegisterClassW(&wc);
        return wc.lpszClassName;
    }();
    // The window starts with no size at 0,0 and covers nothing until put_Bounds places it.
    return CreateWindowExW(0, cls, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                           nullptr, nullptr, nullptr);
}

json rect_json(const RECT& r) {
    return {{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

// ERROR_INVALID_STATE is 5023, hex 139F, so the host sees 0x8007139F.
HRESULT closed_state() {
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
}

}  // namespace

// The view gets a plain pointer back to this controller, which the destructor must clear. The new
// window is a child of the host's and visible from the start.
Controller::Controller(Ref<ICoreWebView2Environment> environment, HWND parent)
    : parent(parent),
      view_window(make_view_window(parent)),
      webview(WebView::make(environment, this)),
      browser(Environment::from(environment.get())->browser) {
    view_opened(this);
    // Until the host sets one, the view is drawn in this colour: white unless the
    // environment variable said otherwise when the environment was made.
    if (auto colour = Environment::from(environment.get())->first_background) background = *colour;
    // Written after the colour is chosen and before the host can set one, so it shows what the
    // user would see first.
    record({{"ev", "first_frame"},
            {"a", background.A},
            {"r", background.R},
            {"g", background.G},
            {"b", background.B}});
}

Controller::~Controller() {
    // A controller released without Close() still has to leave its browser process, which may be
    // waiting for its last view to go. A closed one has already left.
    if (!closed) view_closed(this);
    // The host may hold the view longer than the controller, so the view's pointer back is
    // cleared; fail_process() tests it before use.
    if (webview) WebView::from(webview.get())->controller = nullptr;
    record({{"ev", "released"}, {"object", name}});
}

// Runs once: later calls, and the destructor, see the flag and skip the rest. Leaving the browser
// process comes last and may start its exit if this was the last view.
void Controller::close() {
    if (closed) return;
    closed = true;
    view_window.reset();
    view_closed(this);
}

// Without newer_interfaces only the first IID is answered, so a host asking for
// ICoreWebView2Controller2 gets E_NOINTERFACE, as from an older runtime. The table behind the
// pointer is the same in both cases.
bool Controller::offers(REFIID iid) {
    return chain_offers(iid,
                        {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                         &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4},
                        script().newer_interfaces ? 4 : 1);
}

void Controller::fill(Table& t) {
    using C = ICoreWebView2Controller4;
    t.get_IsVisible = on_ui([](C* p, BOOL* out) {
        if (!out) return E_POINTER;
        *out = from(p)->visible;
        return S_OK;
    });
    t.put_IsVisible = on_ui([](C* p, BOOL value) {
        Controller* self = from(p);
        if (self->closed) return closed_state();
        // Any nonzero BOOL counts as true, so 2 is stored and recorded as true.
        self->visible = value != FALSE;
        // SW_SHOWNA shows the view without activating it, so the host's active window stays as it
        // is.
        ShowWindow(self->view_window.get(), self->visible ? SW_SHOWNA : SW_HIDE);
        // A view made visible is resumed, as the runtime does.
        WebView* view = WebView::from(self->webview.get());
        // Worked out before resume() is called, so the record tells whether this call woke the
        // view. Hiding a view never resumes it.
        const bool resumed = self->visible && view->suspended;
        if (resumed) view->resume();
        // IsWindowVisible also looks at the parent's own ancestors, so parent_visible can be false
        // while the view's value is true.
        record({{"ev", "visible"},
                {"value", self->visible},
                {"resumed", resumed},
                {"parent_visible", IsWindowVisible(self->parent) != FALSE}});
        return S_OK;
    });
    t.get_Bounds = on_ui([](C* p, RECT* out) {
        if (!out) return E_POINTER;
        *out = from(p)->bounds;
        return S_OK;
    });
    t.put_Bounds = on_ui([](C* p, RECT bounds) {
        Controller* self = from(p);
        if (self->closed) return closed_state();
        self->bounds = bounds;
        // The rectangle holds edges while the call takes a size: left 10, top 20, right 810,
        // bottom 620 gives 800 by 600 at 10,20 in the parent's client area. Stacking order and
        // activation stay unchanged.
        SetWindowPos(self->view_window.get(), nullptr, bounds.left, bounds.top,
                     bounds.right - bounds.left, bounds.bottom - bounds.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        record({{"ev", "bounds"}, {"bounds", rect_json(bounds)}});
        return S_OK;
    });
    t.get_ZoomFactor = on_ui([](C* p, double* out) {
        if (!out) return E_POINTER;
        *out = from(p)->zoom;
        return S_OK;
    });
    t.put_ZoomFactor = on_ui([](C* p, double zoom) {
        from(p)->zoom = zoom;
        record({{"ev", "zoom"}, {"value", zoom}});
        return S_OK;
    });
    t.SetBoundsAndZoomFactor = on_ui([](C* p, RECT bounds, double zoom) {
        Controller* self = from(p);
        self->bounds = bounds;
        self->zoom = zoom;
        record({{"ev", "bounds"}, {"bounds", rect_json(bounds)}, {"zoom", zoom}});
        return S_OK;
    });
    t.MoveFocus = on_ui([](C* p, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
        Controller* self = from(p);
        if (self->closed) return closed_state();
        SetFocus(self->view_window.get());
        // The reason is only recorded. Asking GetFocus afterwards shows whether the focus really
        // arrived, as SetFocus can fail.
        record({{"ev", "move_focus"},
                {"reason", static_cast<int>(reason)},
                {"focused", GetFocus() == self->view_window.get()}});
        return S_OK;
    });
    t.get_ParentWindow = on_ui([](C* p, HWND* out) {
        if (!out) return E_POINTER;
        *out = from(p)->parent;
        return S_OK;
    });
    t.put_ParentWindow = on_ui([](C* p, HWND parent) {
        Controller* self = from(p);
        self->parent = parent;
        // Moves the existing window under the new parent instead of making another, so the handle
        // stays the same.
        SetParent(self->view_window.get(), parent);
        record({{"ev", "parent_window"}, {"is_window", IsWindow(parent) != FALSE}});
        return S_OK;
    });
    t.NotifyParentWindowPositionChanged = on_ui([](C*) {
        record({{"ev", "parent_moved"}});
        return S_OK;
    });
    t.Close = on_ui([](C* p) {
        Controller* self = from(p);
        // Recorded before closing, so a first Close() shows already as false and a repeated one as
        // true. Both return S_OK.
        record({{"ev", "close"}, {"already", self->closed}});
        self->close();
        return S_OK;
    });
    t.get_CoreWebView2 = on_ui([](C* p, ICoreWebView2** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (from(p)->closed) return closed_state();
        *out = reinterpret_cast<ICoreWebView2*>(from(p)->webview.hand_out());
        return S_OK;
    });
    t.get_DefaultBackgroundColor = on_ui([](C* p, COREWEBVIEW2_COLOR* out) {
        if (!out) return E_POINTER;
        *out = from(p)->background;
        return S_OK;
    });
    t.put_DefaultBackgroundColor = on_ui([](C* p, COREWEBVIEW2_COLOR color) {
        // The runtime takes only opaque or fully transparent colours.
        if (color.A != 0 && color.A != 255) return E_INVALIDARG;
        from(p)->background = color;
        record(
            {{"ev", "background"}, {"a", color.A}, {"r", color.R}, {"g", color.G}, {"b", color.B}});
        return S_OK;
    });
    // Each line fills an add and a remove slot. Handlers are kept under the event's name as text,
    // so code that raises the event must ask for exactly that name.
    STANDIN_EVENT(t, C, ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler);
    STANDIN_EVENT(t, C, MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler);
    STANDIN_EVENT(t, C, GotFocus, ICoreWebView2FocusChangedEventHandler);
    STANDIN_EVENT(t, C, LostFocus, ICoreWebView2FocusChangedEventHandler);
    STANDIN_EVENT(t, C, AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler);
    STANDIN_EVENT(t, C, RasterizationScaleChanged,
                  ICoreWebView2RasterizationScaleChangedEventHandler);
}

}  // namespace nivro::standin
