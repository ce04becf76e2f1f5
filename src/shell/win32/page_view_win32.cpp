#include "shell/win32/page_view_win32.h"

#include <shlwapi.h>

#include <cwchar>
#include <memory>
#include <utility>

#include "platform/text_win32.h"
#include "shell/bridge_message.h"
#include "shell/page_origin.h"
#include "shell/win32/webview2_bridge_script.h"
#include "shell/win32/webview2_loader_win32.h"
#include "shell/win32/webview2_options_win32.h"

namespace nivro::shell {
namespace {

using platform::narrow;
using platform::widen;

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// An export of the loader as the function it is (through void(*)(), the cast the compiler
// accepts between function types).
template <typename Function>
Function as_function(FARPROC export_address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(export_address));
}

// How long a view made anew waits for the old browser process to end.
constexpr DWORD browser_exit_wait_ms = 5000;

// The page's navy, so that nothing flashes before its first paint.
constexpr COREWEBVIEW2_COLOR page_background{255, 0x06, 0x12, 0x2E};

// The navy as WEBVIEW2_DEFAULT_BACKGROUND_COLOR takes it: hex digits, alpha first.
std::wstring background_variable() {
    wchar_t text[9];
    std::swprintf(text, 9, L"%02X%02X%02X%02X", page_background.A, page_background.R,
                  page_background.G, page_background.B);
    return text;
}

// Reads a string property the callee allocates; empty on failure.
template <typename Object, typename Getter>
std::string text_of(Object* object, Getter getter) {
    CoTaskString value;
    if (!object || FAILED((object->*getter)(value.put())) || !value.text) return {};
    return narrow(value.text);
}

class WebView2PageView final : public PageView {
  public:
    WebView2PageView(WebViewHostOptions options, WindowControls& controls,
                     std::function<void(BridgeCall)> on_call)
        : options_(std::move(options)),
          on_call_(std::move(on_call)),
          alive_(std::make_shared<bool>(true)) {
        (void)controls;  // window operations arrive as bridge calls, routed by on_call
    }

    ~WebView2PageView() override {
        *alive_ = false;
        cancel_exit_wait();
        close_view();
        drop_environment();
    }

    bool attach(void* native_parent) override {
        parent_ = static_cast<HWND>(native_parent);
        if (!parent_) return false;
        auto loaded = load_webview2_loader(options_.loader_dir);
        if (auto* failure = std::get_if<LoaderFailure>(&loaded))
            return fail(failure->failure, failure->code);
        loader_ = std::move(std::get<WebView2Loader>(loaded));

        CoTaskString version;
        const HRESULT found =
            as_function<BrowserVersion>(loader_.browser_version)(nullptr, version.put());
        if (FAILED(found) || !version.text) {
            return fail(WebViewFailure::runtime_missing,
                        static_cast<std::uint32_t>(FAILED(found) ? found : E_FAIL));
        }
        auto major = runtime_major_version(narrow(version.text));
        if (!major || *major < minimum_runtime_major) {
            return fail(WebViewFailure::runtime_too_old,
                        static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_PRODUCT_VERSION)));
        }
        // The colour the API sets comes a frame late: only the variable, read as the
        // runtime starts, makes its first frame the page's navy instead of white.
        SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", background_variable().c_str());
        return build();
    }

    void set_bounds(int x, int y, int width, int height) override {
        bounds_ = RECT{x, y, x + width, y + height};
        if (controller_) controller_->put_Bounds(bounds_);
    }

    void send_event(const std::string& name, const std::string& data_json) override {
        if (core_) core_->PostWebMessageAsJson(widen(bridge_event(name, data_json)).c_str());
    }

    void focus() override {
        if (controller_ && visible_)
            controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void visibility_changed(bool visible) override {
        if (visible == visible_) return;
        visible_ = visible;
        if (!visible) take_update_when_hidden();
        if (!controller_) return;
        // Out of sight the page stops drawing but is never suspended: in the tray it still
        // turns a game start into a connect and a lost tunnel into a notification.
        controller_->put_IsVisible(visible ? TRUE : FALSE);
        if (visible) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void parent_moved() override {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }

  private:
    // A callback belongs to the view it was made for: one of a view since closed, or of a
    // page host since gone, does nothing.
    struct Ticket {
        std::weak_ptr<bool> alive;
        unsigned generation;
    };
    Ticket ticket() const { return {alive_, generation_}; }
    bool current(const Ticket& t) const {
        return !t.alive.expired() && t.generation == generation_;
    }

    bool fail(WebViewFailure failure, std::uint32_t code) {
        if (!failed_) {
            failed_ = true;
            if (options_.on_failure) options_.on_failure(failure, code);
        }
        return false;
    }

    // A new environment, then its view, then the page: at start, and whenever the view
    // has to be made anew. False when the runtime refused at once.
    bool build() {
        ++generation_;
        auto options = make_environment_options();
        const Ticket t = ticket();
        auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this, t](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                if (current(t)) environment_created(result, environment);
                return S_OK;
            });
        const HRESULT started = as_function<CreateEnvironment>(loader_.create_environment)(
            nullptr, options_.user_data_dir.c_str(), options.get(), done.get());
        // A call that failed at once never calls back.
        if (FAILED(started))
            return fail(WebViewFailure::environment_failed, static_cast<std::uint32_t>(started));
        return true;
    }

    void environment_created(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || !environment) {
            fail(WebViewFailure::environment_failed,
                 static_cast<std::uint32_t>(FAILED(result) ? result : E_POINTER));
            return;
        }
        environment_ = ComPtr<ICoreWebView2Environment>(environment);
        browser_exited_ = false;
        watch_environment();
        const Ticket t = ticket();
        auto done = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [this, t](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                if (current(t)) controller_created(result, controller);
                return S_OK;
            });
        const HRESULT started = environment_->CreateCoreWebView2Controller(parent_, done.get());
        if (FAILED(started)) view_refused(started);
    }

    // The reference advises asking for the view again, from a new environment (the one
    // at hand may belong to a runtime since updated), unless the data folder is in use by
    // a browser process with other options: once, then it is a failure.
    void view_refused(HRESULT code) {
        if (code != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) && !asked_again_) {
            asked_again_ = true;
            drop_environment();
            build();
            return;
        }
        fail(WebViewFailure::controller_failed, static_cast<std::uint32_t>(code));
    }

    void controller_created(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || !controller) {
            view_refused(FAILED(result) ? result : E_POINTER);
            return;
        }
        asked_again_ = false;
        controller_ = ComPtr<ICoreWebView2Controller>(controller);
        if (FAILED(controller_->get_CoreWebView2(core_.put())) || !core_) {
            controller_.reset();
            fail(WebViewFailure::controller_failed, static_cast<std::uint32_t>(E_NOINTERFACE));
            return;
        }
        if (auto c2 = controller_.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
            c2->put_DefaultBackgroundColor(page_background);
        }
        controller_->put_Bounds(bounds_);
        apply_settings();
        add_handlers();
        // The script is in place for new documents only once its registration has
        // completed: the page is asked for from there, or it could start without a bridge.
        const Ticket t = ticket();
        const HRESULT added = core_->AddScriptToExecuteOnDocumentCreated(
            webview2_bridge_script,
            callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [this, t](HRESULT result, LPCWSTR) -> HRESULT {
                    if (!current(t)) return S_OK;
                    if (FAILED(result)) {
                        fail(WebViewFailure::controller_failed, static_cast<std::uint32_t>(result));
                    } else {
                        core_->Navigate(widen(start_page_uri).c_str());
                    }
                    return S_OK;
                })
                .get());
        if (FAILED(added)) {
            fail(WebViewFailure::controller_failed, static_cast<std::uint32_t>(added));
            return;
        }
        // The window may have gone to the tray, or come up, while the view was being made.
        visible_ = IsWindowVisible(parent_) && !IsIconic(parent_);
        controller_->put_IsVisible(visible_ ? TRUE : FALSE);
        if (visible_ && GetForegroundWindow() == parent_) {
            controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
    }

    // The view's handlers off, the view closed; its environment stays until dropped.
    void close_view() {
        for (auto& [remove, token] : removals_) remove(token);
        removals_.clear();
        if (controller_) controller_->Close();
        core_.reset();
        controller_.reset();
    }

    void drop_environment() {
        for (auto& [remove, token] : environment_removals_) remove(token);
        environment_removals_.clear();
        environment_.reset();
        watching_exit_ = false;
    }

    // The browser process is gone (or the view must follow a newer runtime): the view is
    // closed and made anew from a new environment once the old browser process has let go
    // of the user data folder, which one browser process uses at a time.
    void rebuild() {
        if (rebuilding_ || failed_) return;
        rebuilding_ = true;
        close_view();
        ++generation_;
        if (browser_exited_ || !watching_exit_) {
            start_over();
            return;
        }
        // Should the end never be told, the view is made anew all the same.
        std::weak_ptr<bool> alive = alive_;
        auto post = options_.post;
        exit_wait_ = std::make_unique<ExitWait>();
        exit_wait_->on_timeout = [post, alive, this] {
            post([alive, this] {
                if (!alive.expired() && exit_wait_) start_over();
            });
        };
        CreateTimerQueueTimer(&exit_wait_->timer, nullptr, &ExitWait::fired, exit_wait_.get(),
                              browser_exit_wait_ms, 0, WT_EXECUTEONLYONCE);
    }

    void start_over() {
        cancel_exit_wait();
        drop_environment();
        rebuilding_ = false;
        update_waiting_ = false;
        build();
    }

    void cancel_exit_wait() {
        if (!exit_wait_) return;
        // Waits for a callback under way, so nothing runs after this.
        if (exit_wait_->timer) DeleteTimerQueueTimer(nullptr, exit_wait_->timer, INVALID_HANDLE_VALUE);
        exit_wait_.reset();
    }

    // A newer runtime is taken up by a new environment and view: only while the window is
    // hidden in the tray, never under the user's eyes.
    void take_update_when_hidden() {
        if (!update_waiting_) return;
        std::weak_ptr<bool> alive = alive_;
        options_.post([alive, this] {
            if (!alive.expired() && update_waiting_ && !IsWindowVisible(parent_)) rebuild();
        });
    }

    // The environment's browser process: when it has ended, a view waiting for it is made;
    // when a newer runtime is installed, the view is made anew the next time it is hidden.
    void watch_environment() {
        std::weak_ptr<bool> alive = alive_;
        ComPtr<ICoreWebView2Environment> environment = environment_;
        EventRegistrationToken update{};
        auto on_update = callback<ICoreWebView2NewBrowserVersionAvailableEventHandler>(
            IID_ICoreWebView2NewBrowserVersionAvailableEventHandler,
            [this, alive](ICoreWebView2Environment*, IUnknown*) -> HRESULT {
                if (alive.expired()) return S_OK;
                update_waiting_ = true;
                if (!visible_) take_update_when_hidden();
                return S_OK;
            });
        if (SUCCEEDED(environment->add_NewBrowserVersionAvailable(on_update.get(), &update))) {
            environment_removals_.emplace_back(
                [environment](EventRegistrationToken t) {
                    environment->remove_NewBrowserVersionAvailable(t);
                },
                update);
        }
        watch_browser_exit();
    }

    void watch_browser_exit() {
        auto e5 = environment_.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5);
        if (!e5) return;
        std::weak_ptr<bool> alive = alive_;
        ComPtr<ICoreWebView2Environment> mine = environment_;
        EventRegistrationToken token{};
        auto handler = callback<ICoreWebView2BrowserProcessExitedEventHandler>(
            IID_ICoreWebView2BrowserProcessExitedEventHandler,
            [this, alive, mine](ICoreWebView2Environment*,
                                ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
                if (alive.expired() || mine.get() != environment_.get()) return S_OK;
                browser_exited_ = true;
                // Made anew outside the runtime's handler.
                options_.post([alive, this] {
                    if (!alive.expired() && rebuilding_ && exit_wait_) start_over();
                });
                return S_OK;
            });
        watching_exit_ = SUCCEEDED(e5->add_BrowserProcessExited(handler.get(), &token));
        if (watching_exit_) {
            environment_removals_.emplace_back(
                [e5](EventRegistrationToken t) { e5->remove_BrowserProcessExited(t); }, token);
        }
    }

    // A product's window, not a browser: each newer settings interface only where the
    // installed runtime has it.
    void apply_settings() {
        ComPtr<ICoreWebView2Settings> settings;
        if (FAILED(core_->get_Settings(settings.put())) || !settings) return;
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        if (auto s3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
            s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }
        if (auto s4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
            s4->put_IsPasswordAutosaveEnabled(FALSE);
            s4->put_IsGeneralAutofillEnabled(FALSE);
        }
        if (auto s5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
            s5->put_IsPinchZoomEnabled(FALSE);
        }
        if (auto s6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
            s6->put_IsSwipeNavigationEnabled(FALSE);
        }
        // Runtime 123 on: the page's app-region drag is a real title bar (moves, double-click
        // maximize, system menu). Older runtimes ignore app-region; the bridge's drag serves.
        if (auto s9 = settings.query<ICoreWebView2Settings9>(IID_ICoreWebView2Settings9)) {
            s9->put_IsNonClientRegionSupportEnabled(TRUE);
        }
    }

    // Registers `handler` through `add` and keeps the way to remove it again.
    template <typename Target, typename Handler, typename Fn>
    void on(const ComPtr<Target>& target,
            HRESULT (STDMETHODCALLTYPE Target::*add)(Handler*, EventRegistrationToken*),
            HRESULT (STDMETHODCALLTYPE Target::*remove)(EventRegistrationToken), REFIID iid,
            Fn&& fn) {
        if (!target) return;
        EventRegistrationToken token{};
        auto handler = callback<Handler>(iid, std::forward<Fn>(fn));
        if (SUCCEEDED((target.get()->*add)(handler.get(), &token))) {
            removals_.emplace_back(
                [target, remove](EventRegistrationToken t) { (target.get()->*remove)(t); }, token);
        }
    }

    void add_handlers() {
        ComPtr<ICoreWebView2> core = core_;
        const std::wstring filter = widen(page_origin) + L"/*";
        // Requests from every source where the runtime can say so; the plain filter otherwise.
        if (auto v22 = core.query<ICoreWebView2_22>(IID_ICoreWebView2_22)) {
            v22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
        } else {
            core->AddWebResourceRequestedFilter(filter.c_str(),
                                                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        }
        on(core, &ICoreWebView2::add_WebResourceRequested,
           &ICoreWebView2::remove_WebResourceRequested,
           IID_ICoreWebView2WebResourceRequestedEventHandler,
           [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
               serve(args);
               return S_OK;
           });
        on(core, &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
           IID_ICoreWebView2NavigationStartingEventHandler,
           [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
               if (!top_navigation_allowed(
                       text_of(args, &ICoreWebView2NavigationStartingEventArgs::get_Uri))) {
                   args->put_Cancel(TRUE);
               } else {
                   ++document_;
               }
               return S_OK;
           });
        on(core, &ICoreWebView2::add_NavigationCompleted, &ICoreWebView2::remove_NavigationCompleted,
           IID_ICoreWebView2NavigationCompletedEventHandler,
           [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
               BOOL success = FALSE;
               if (SUCCEEDED(args->get_IsSuccess(&success)) && success && options_.on_page_loaded) {
                   options_.post([alive = std::weak_ptr<bool>(alive_), loaded = options_.on_page_loaded] {
                       if (!alive.expired()) loaded();
                   });
               }
               return S_OK;
           });
        on(core, &ICoreWebView2::add_FrameNavigationStarting,
           &ICoreWebView2::remove_FrameNavigationStarting,
           IID_ICoreWebView2NavigationStartingEventHandler,
           [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
               if (!frame_navigation_allowed(
                       text_of(args, &ICoreWebView2NavigationStartingEventArgs::get_Uri))) {
                   args->put_Cancel(TRUE);
               }
               return S_OK;
           });
        on(core, &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
           IID_ICoreWebView2NewWindowRequestedEventHandler,
           [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
               // Never a second browser window: outside links go to the system's handler,
               // and only from a user's gesture (the runtime's popup blocker is off in a
               // web view; a script opening windows on its own opens nothing).
               args->put_Handled(TRUE);
               BOOL by_user = FALSE;
               if (FAILED(args->get_IsUserInitiated(&by_user)) || !by_user) return S_OK;
               std::string uri = text_of(args, &ICoreWebView2NewWindowRequestedEventArgs::get_Uri);
               if (opens_outside(uri) && options_.open_outside) {
                   options_.post([open = options_.open_outside, wide = widen(uri)] { open(wide); });
               }
               return S_OK;
           });
        on(core, &ICoreWebView2::add_PermissionRequested,
           &ICoreWebView2::remove_PermissionRequested,
           IID_ICoreWebView2PermissionRequestedEventHandler,
           [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
               args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
               return S_OK;
           });
        // A failed process never leaves the window blank: a browser process that ended has
        // closed the view, which is made anew; a page process that ended (an error page now)
        // or hangs is reloaded. Others come back by themselves.
        const Ticket t = ticket();
        on(core, &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
           IID_ICoreWebView2ProcessFailedEventHandler,
           [this, t](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
               COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
               if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
               options_.post([this, t, kind] {
                   if (!current(t)) return;
                   if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                       rebuild();
                   } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                              kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                       core_->Reload();
                   }
               });
               return S_OK;
           });
        on(core, &ICoreWebView2::add_WebMessageReceived, &ICoreWebView2::remove_WebMessageReceived,
           IID_ICoreWebView2WebMessageReceivedEventHandler,
           [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
               receive(args);
               return S_OK;
           });
        on(core.query<ICoreWebView2_4>(IID_ICoreWebView2_4), &ICoreWebView2_4::add_DownloadStarting,
           &ICoreWebView2_4::remove_DownloadStarting, IID_ICoreWebView2DownloadStartingEventHandler,
           [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
               args->put_Cancel(TRUE);
               args->put_Handled(TRUE);
               return S_OK;
           });
        on(core.query<ICoreWebView2_18>(IID_ICoreWebView2_18),
           &ICoreWebView2_18::add_LaunchingExternalUriScheme,
           &ICoreWebView2_18::remove_LaunchingExternalUriScheme,
           IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
           [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) -> HRESULT {
               args->put_Cancel(TRUE);
               return S_OK;
           });
    }

    // Answers a request of the page's origin from the packed table.
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(request.put())) || !request) return;
        const PageResponse answer = response_for_uri(
            text_of(request.get(), &ICoreWebView2WebResourceRequest::get_Uri), options_.csp);
        auto stream = ComPtr<IStream>::adopt(
            SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                              static_cast<UINT>(answer.body.size())));
        if (!stream) return;
        ComPtr<ICoreWebView2WebResourceResponse> response;
        const std::wstring reason = answer.status == 200 ? L"OK" : L"Not Found";
        if (SUCCEEDED(environment_->CreateWebResourceResponse(
                stream.get(), answer.status, reason.c_str(), widen(header_block(answer)).c_str(),
                response.put()))) {
            args->put_Response(response.get());
        }
    }

    // A bridge message: only from the top document of the page's origin, only text that
    // carries a call id. The call runs after this handler has returned.
    void receive(ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (!inside_page_origin(
                text_of(args, &ICoreWebView2WebMessageReceivedEventArgs::get_Source)))
            return;
        CoTaskString message;
        if (FAILED(args->TryGetWebMessageAsString(message.put())) || !message.text) return;
        std::string text = narrow(message.text);
        auto id = bridge_message_id(text);
        if (!id) return;
        BridgeCall call;
        call.text = std::move(text);
        std::weak_ptr<bool> alive = alive_;
        // The answer goes to the document that asked: not to one loaded since (a reload
        // after a failure), whose calls have ids of their own.
        auto post_answer = [this, alive, core = core_, document = document_](const std::string& json_text) {
            if (!alive.expired() && core.get() == core_.get() && document == document_)
                core->PostWebMessageAsJson(widen(json_text).c_str());
        };
        call.resolve = [post_answer, id = *id](const std::string& value) {
            post_answer(bridge_resolution(id, value));
        };
        call.reject = [post_answer, id = *id](const std::string& error) {
            post_answer(bridge_rejection(id, error));
        };
        options_.post([alive, on_call = on_call_, call = std::move(call)]() mutable {
            if (!alive.expired()) on_call(std::move(call));
        });
    }

    WebViewHostOptions options_;
    std::function<void(BridgeCall)> on_call_;
    std::shared_ptr<bool> alive_;  // handlers and posted tasks check it: the view may be gone
    HWND parent_ = nullptr;
    WebView2Loader loader_;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> core_;
    using Removals =
        std::vector<std::pair<std::function<void(EventRegistrationToken)>, EventRegistrationToken>>;
    Removals removals_;              // the view's handlers
    Removals environment_removals_;  // the environment's
    // A rebuild waiting for the old browser process to end, with its time limit.
    struct ExitWait {
        HANDLE timer = nullptr;
        std::function<void()> on_timeout;
        static void CALLBACK fired(void* self, BOOLEAN) { static_cast<ExitWait*>(self)->on_timeout(); }
    };
    std::unique_ptr<ExitWait> exit_wait_;
    unsigned generation_ = 0;  // of the view being made or shown
    unsigned document_ = 0;    // of the page's top document in it
    bool watching_exit_ = false;  // the environment tells when its browser process has ended
    bool browser_exited_ = false;
    bool rebuilding_ = false;
    bool asked_again_ = false;  // the view has been refused once since the last one made
    bool update_waiting_ = false;  // a newer runtime waits for the window to be hidden
    RECT bounds_{};
    bool visible_ = true;
    bool failed_ = false;
};

}  // namespace

PageViewFactory windows_page_view_factory(WebViewHostOptions options) {
    return [options = std::move(options)](WindowControls& controls,
                                          std::function<void(BridgeCall)> on_call) {
        return std::unique_ptr<PageView>(
            std::make_unique<WebView2PageView>(options, controls, std::move(on_call)));
    };
}

}  // namespace nivro::shell
