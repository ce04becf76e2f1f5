/*
 * Runs the packaged page in a WebKit view and carries messages between it and the native side.
 * PageHost::create builds the chain of data manager, context, content manager and view, with the
 * host's own address as the data of most callbacks. The page's files come from serve, its bridge
 * messages enter through on_message and leave as a BridgeCall whose answer may come later, and
 * send_event goes the opposite way by running script in the bridge's world. decide_policy rules on
 * navigations, and web_process_gone reloads after a crash. All of it depends on the destructor
 * disconnecting the handlers, since the widget can outlive the host.
 */
#include "shell/gtk/page_host.h"

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include <string_view>

#include "shell/gtk/bridge_scripts.h"
#include "shell/page_origin.h"

namespace nivro::shell {

namespace {

void open_outside(const char* uri) {
    gerror_ptr error;
    // GLib writes the error through a plain GError pointer, so the owner takes it over only after
    // the call.
    GError* raw = nullptr;
    g_app_info_launch_default_for_uri(uri, nullptr, &raw);
    error.reset(raw);  // a link that cannot be opened is ignored
}

// The answer to one bridge message. Main thread only; an answer never given is dropped
// with the page's promise left pending.
class BridgeReply {
public:
    // Both arguments are borrowed from the signal, and the answer may be given long after its
    // handler has returned, so each gets a reference here. Copies are deleted because a second
    // destructor would drop the reply's reference twice.
    BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}
    ~BridgeReply() { webkit_script_message_reply_unref(reply_); }
    BridgeReply(const BridgeReply&) = delete;
    BridgeReply& operator=(const BridgeReply&) = delete;

    // The page's promise gets a JavaScript string holding JSON text, not an object; parsing is
    // left to the receiving side. The value has to be made in the context the message came from.
    void resolve(const std::string& json_text) {
        gobject_ptr<JSCValue> value(jsc_value_new_string(context_.get(), json_text.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }
    void reject(const std::string& message) { webkit_script_message_reply_return_error_message(reply_, message.c_str()); }

private:
    WebKitScriptMessageReply* reply_;
    gobject_ptr<JSCContext> context_;
};

}  // namespace

std::variant<std::unique_ptr<PageHost>, std::string> PageHost::create(const PageHostOptions& options,
                                                                       std::function<void(BridgeCall)> on_call) {
    // On the heap from the start: the callbacks below keep this address, which stays the same when
    // the unique_ptr is moved out to the caller. An early return of an error text destroys the
    // half-built host, and for that the destructor checks content_ and view_.
    std::unique_ptr<PageHost> host(new PageHost());
    host->csp_ = options.csp;
    host->on_call_ = std::move(on_call);

    const std::string data_dir = options.data_dir.string();
    const std::string cache_dir = options.cache_dir.string();
    host->data_manager_.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                              "base-cache-directory", cache_dir.c_str(), nullptr));
    if (!host->data_manager_) return std::string("cannot create the web view's data manager");

    host->context_.reset(webkit_web_context_new_with_website_data_manager(host->data_manager_.get()));
    if (!host->context_) return std::string("cannot create the web context");
    WebKitWebContext* ctx = host->context_.get();
    // One document from memory: no page or resource cache worth keeping.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_spell_checking_enabled(ctx, FALSE);
    // Makes WebKit treat pages of this scheme as secure content, as it does https.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "nivro");
    // The handler has to be in place before the first load, or nivro: addresses have nothing to
    // answer them.
    webkit_web_context_register_uri_scheme(ctx, "nivro", &PageHost::serve, host.get(), nullptr);
    if (options.automation) webkit_web_context_set_automation_allowed(ctx, TRUE);

    host->content_.reset(webkit_user_content_manager_new());
    WebKitUserContentManager* ucm = host->content_.get();
    // Both scripts run only in documents whose address matches this null-terminated list, so a
    // blank frame or a foreign page gets no bridge.
    static const char* const allow[] = {"nivro://app/*", nullptr};
    WebKitUserScript* page_script =
        webkit_user_script_new(bridge_page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    // The second script runs in a separate script world: it shares the DOM with the page but none
    // of its JavaScript variables.
    WebKitUserScript* world_script = webkit_user_script_new_for_world(
        bridge_world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        bridge_world, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, page_script);
    webkit_user_content_manager_add_script(ucm, world_script);
    // The content manager holds its own references to the scripts.
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(world_script);
    // Registered in the bridge's world alone, so the page's scripts do not see the handler and
    // have to go through the bridge.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, bridge_handler, bridge_world)) {
        return std::string("cannot register the bridge's message handler");
    }
    // The signal's detail is the handler's name: this literal and bridge_handler must change
    // together, or messages arrive without anyone listening.
    g_signal_connect(ucm, "script-message-with-reply-received::nivro", G_CALLBACK(&PageHost::on_message), host.get());

    gobject_ptr<WebKitSettings> settings(webkit_settings_new());
    WebKitSettings* s = settings.get();
    webkit_settings_set_enable_html5_local_storage(s, TRUE);
    webkit_settings_set_enable_html5_database(s, FALSE);
    webkit_settings_set_enable_page_cache(s, FALSE);
    webkit_settings_set_enable_webgl(s, FALSE);
    webkit_settings_set_enable_webaudio(s, FALSE);
    webkit_settings_set_enable_media(s, FALSE);
    webkit_settings_set_enable_media_stream(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(s, options.automation);

    // The context, the content manager and the automation flag can be given only at construction,
    // hence g_object_new with properties and no setters afterwards.
    host->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                               "settings", s, "is-controlled-by-automation",
                                               static_cast<gboolean>(options.automation), nullptr));
    if (!host->view_) return std::string("cannot create the web view");
    // A reference beside the floating one, which the container takes over in attach. The host's
    // pointer thus stays valid even if the window destroys its children first.
    host->view_ref_ = retain(host->view_);
    // GdkRGBA counts from 0 to 1, so 46 of 255 becomes about 0.18. The colour is what shows before
    // the page has painted.
    GdkRGBA navy{6 / 255.0, 18 / 255.0, 46 / 255.0, 1.0};
    webkit_web_view_set_background_color(host->view_, &navy);
    g_signal_connect(host->view_, "decide-policy", G_CALLBACK(&PageHost::decide_policy), host.get());
    // WebKit reports FINISHED after a failed load too, so the handler can also run then.
    // on_loaded_ is looked up at each event and may be set after create.
    g_signal_connect(host->view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         auto* me = static_cast<PageHost*>(self);
                         if (event == WEBKIT_LOAD_FINISHED && me->on_loaded_) me->on_loaded_();
                     }),
                     host.get());
    g_signal_connect(host->view_, "web-process-terminated", G_CALLBACK(&PageHost::web_process_gone), host.get());
    // Every request for a permission, such as location or notifications, is denied; TRUE keeps
    // WebKit's default handling out.
    g_signal_connect(host->view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
    // A WebDriver session asks for a view to drive and is handed the existing one, so tests work
    // on the page the window shows.
    if (options.automation) {
        g_signal_connect(ctx, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) {
                                                  return static_cast<WebKitWebView*>(view);
                                              }),
                                              static_cast<PageHost*>(self)->view_);
                         }),
                         host.get());
    }
    return host;
}

// A crashed web process (or one over its memory limit) leaves a blank window: the page is
// loaded again, and asks the native side what really runs.
void PageHost::web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    // An end that the program itself asked for is no crash and must not bring the page back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* me = static_cast<PageHost*>(self);
    const auto now = std::chrono::steady_clock::now();
    // Only crashes of the last minute count, so rare ones spread over days never add up to the
    // limit.
    std::erase_if(me->crashes_, [&](auto at) { return now - at > std::chrono::minutes(1); });
    me->crashes_.push_back(now);
    // The present crash is already in the list. With crashes at 0, 5, 10, 15, 20 and 25 seconds,
    // the first five reload and the sixth finds a size of 6 and stops. Nothing tries again later
    // by itself.
    if (me->crashes_.size() > 5) return;
    webkit_web_view_reload(view);
}

PageHost::~PageHost() {
    if (content_) {
        // Members are released after this body, so content_ and view_ are still valid here.
        // Without the disconnects, a widget still held by its container would call into a
        // destroyed host.
        g_signal_handlers_disconnect_by_data(content_.get(), this);
        webkit_user_content_manager_unregister_script_message_handler_in_world(content_.get(), bridge_handler, bridge_world);
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
}

void PageHost::send_event(const std::string& name, const std::string& data_json) {
    // Through the bridge's own world, as a DOM event the page world's bridge hands on.
    nlohmann::json event = {{"name", name}, {"data", nlohmann::json::parse(data_json, nullptr, false)}};
    // Dumped twice: first to JSON text, then as a JSON string, whose quotes and escapes make it a
    // JavaScript literal. For name tick and data 1 the first gives {"data":1,"name":"tick"} and
    // the second "{\"data\":1,\"name\":\"tick\"}". Quotes within the data therefore cannot end the
    // literal early, and the listener receives text it has to parse.
    const std::string detail = nlohmann::json(event.dump()).dump();
    const std::string script =
        "document.dispatchEvent(new CustomEvent('nivro:event', { detail: " + detail + " }));";
    // Sent without a callback: nothing reports back whether the script ran.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), bridge_world, nullptr,
                                        nullptr, nullptr, nullptr);
}

void PageHost::load_start_page() { webkit_web_view_load_uri(view_, std::string(start_page_uri).c_str()); }

// Fails without touching the view when the parent is null or no container. MainWindow passes its
// overlay, which then holds the view as its main child.
bool PageHost::attach(void* native_parent) {
    if (!native_parent || !GTK_IS_CONTAINER(native_parent)) return false;
    gtk_container_add(GTK_CONTAINER(native_parent), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    return true;
}

// The container lays the view out over the whole window.
void PageHost::set_bounds(int, int, int, int) {}

void PageHost::focus() { gtk_widget_grab_focus(GTK_WIDGET(view_)); }

void PageHost::serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<PageHost*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The policy text goes along with each request, as the response's headers are made there.
    PageResponse answer = response_for_uri(uri ? uri : "", host->csp_);

    const gsize size = answer.body.size();
    // Copies the body: WebKit may read the stream after this function has returned and `answer` is
    // gone.
    gbytes_ptr bytes(g_bytes_new(answer.body.data(), size));
    gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    gobject_ptr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          answer.status == 200 ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // WebKit takes the type from the response object, so the header's value is set there as
        // well. The comparison is exact, capitals included.
        if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean PageHost::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
    auto* host = static_cast<PageHost*>(self);
    // Shared because resolve and reject both need it and a std::function must be copyable. The
    // reply is released when the last copy of either goes.
    auto answer = std::make_shared<BridgeReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        // Answered at once, without reaching on_call_; TRUE tells WebKit that the message is dealt
        // with.
        answer->reject("the bridge takes JSON text");
        return TRUE;
    }
    gchar_ptr text(jsc_value_to_string(value));
    BridgeCall call;
    call.text = text ? text.get() : "";
    call.resolve = [answer](const std::string& json_text) { answer->resolve(json_text); };
    call.reject = [answer](const std::string& message) { answer->reject(message); };
    // Called without a check, unlike on_loaded_, so create needs a real function. It may answer
    // now or keep the call and answer later.
    host->on_call_(std::move(call));
    return TRUE;
}

gboolean PageHost::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // Other decisions, such as those on responses, stay with WebKit's default. The test must come
    // before the cast below, which holds only for these two types.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string_view target = uri ? uri : "";

    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // WebKit does not say which frame navigates: blank frames the page makes itself
        // pass, and the top frame never leaves the packaged origin.
        if (frame_navigation_allowed(target)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // A link the page sends to a new window (target _blank, or Ctrl/Shift held) leaves
    // for the system's handler when pressed with the main button and without Alt or Meta.
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // A new window asked for in another way than by a clicked link opens nothing.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_get_mouse_button(action) == GDK_BUTTON_PRIMARY &&
        (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) == 0 && opens_outside(target)) {
        open_outside(uri);
    }
    // Also after the link has been handed over: WebKit itself never opens a second window.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace nivro::shell
