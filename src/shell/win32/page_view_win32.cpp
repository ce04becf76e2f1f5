#include "shell/win32/page_view_win32.h"

#include <shlwapi.h>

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

// The page's navy, so that nothing flashes before its first paint.
constexpr COREWEBVIEW2_COLOR page_background{255, 0x06, 0x12, 0x2E};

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
        if (core_) {
            for (auto& [remove, token] : removals_) remove(token);
        }
        if (controller_) controller_->Close();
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

        auto options = make_environment_options();
        std::weak_ptr<bool> alive = alive_;
        auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this, alive](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                if (alive.expired()) return S_OK;
                environment_created(result, environment);
                return S_OK;
            });
        const HRESULT started = as_function<CreateEnvironment>(loader_.create_environment)(
            nullptr, options_.user_data_dir.c_str(), options.get(), done.get());
        // A call that failed at once never calls back.
        if (FAILED(started))
            return fail(WebViewFailure::environment_failed, static_cast<std::uint32_t>(started));
        return true;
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
    bool fail(WebViewFailure failure, std::uint32_t code) {
        if (!failed_) {
            failed_ = true;
            if (options_.on_failure) options_.on_failure(failure, code);
        }
        return false;
    }

    void environment_created(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || !environment) {
            fail(WebViewFailure::environment_failed,
                 static_cast<std::uint32_t>(FAILED(result) ? result : E_POINTER));
            return;
        }
        environment_ = ComPtr<ICoreWebView2Environment>(environment);
        std::weak_ptr<bool> alive = alive_;
        auto done = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [this, alive](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                if (alive.expired()) return S_OK;
                controller_created(result, controller);
                return S_OK;
            });
        const HRESULT started = environment_->CreateCoreWebView2Controller(parent_, done.get());
        if (FAILED(started))
            fail(WebViewFailure::controller_failed, static_cast<std::uint32_t>(started));
    }

    void controller_created(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || !controller) {
            fail(WebViewFailure::controller_failed,
                 static_cast<std::uint32_t>(FAILED(result) ? result : E_POINTER));
            return;
        }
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
        std::weak_ptr<bool> alive = alive_;
        const HRESULT added = core_->AddScriptToExecuteOnDocumentCreated(
            webview2_bridge_script,
            callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [this, alive](HRESULT result, LPCWSTR) -> HRESULT {
                    if (alive.expired()) return S_OK;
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
           [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
               if (!top_navigation_allowed(
                       text_of(args, &ICoreWebView2NavigationStartingEventArgs::get_Uri))) {
                   args->put_Cancel(TRUE);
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
               // Never a second browser window: outside links go to the system's handler.
               args->put_Handled(TRUE);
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
        ComPtr<ICoreWebView2> core = core_;
        auto post_answer = [alive, core](const std::string& json_text) {
            if (!alive.expired()) core->PostWebMessageAsJson(widen(json_text).c_str());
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
    std::vector<std::pair<std::function<void(EventRegistrationToken)>, EventRegistrationToken>>
        removals_;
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
