// The web view and its settings: what the host configures, registers and sends.
#include <cstdlib>

#include "objects.h"

namespace nivro::standin {
namespace {

// '*' stands for any run of characters, as in the runtime's filters.
bool wildcard_match(const wchar_t* pattern, const wchar_t* text) {
    // The match must cover the whole text: a used-up pattern succeeds only if the text is used up
    // as well, so "ab" does not match "abc".
    if (*pattern == L'\0') return *text == L'\0';
    // The star either stands for nothing and is dropped, or takes one character and stays for the
    // next step. With "a*c" on "abbc" it takes both b's, then is dropped so that c meets c. The
    // check on *text ends the second way at the end of the text.
    if (*pattern == L'*')
        return wildcard_match(pattern + 1, text) || (*text && wildcard_match(pattern, text + 1));
    // Any other pattern character stands for itself, whatever its case. *text is tested first, so
    // a pattern longer than the text fails instead of reading past the terminator.
    return *text && (towlower(*pattern) == towlower(*text)) &&
           wildcard_match(pattern + 1, text + 1);
}

// How long a document-created script takes to be registered.
constexpr unsigned document_script_delay_ms = 150;

// A call on a view in its closed state, which the runtime refuses.
HRESULT closed_view(const char* method) {
    // The refused call still leaves a line, so a test can tell that the host used a view after
    // closing it.
    record({{"ev", "call_on_closed"}, {"method", method}});
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
}

HRESULT give_text(const std::wstring& text, LPWSTR* out) {
    return hand_out(text, out);
}

}  // namespace

// The keys must be spelt exactly like the names given to STANDIN_FLAG in fill(), since the getters
// and setters look the flags up by that text. Two flags start off: password autosave and
// non-client region support.
Settings::Settings()
    : flags{{"IsScriptEnabled", true},
            {"IsWebMessageEnabled", true},
            {"AreDefaultScriptDialogsEnabled", true},
            {"IsStatusBarEnabled", true},
            {"AreDevToolsEnabled", true},
            {"AreDefaultContextMenusEnabled", true},
            {"AreHostObjectsAllowed", true},
            {"IsZoomControlEnabled", true},
            {"IsBuiltInErrorPageEnabled", true},
            {"AreBrowserAcceleratorKeysEnabled", true},
            {"IsPasswordAutosaveEnabled", false},
            {"IsGeneralAutofillEnabled", true},
            {"IsPinchZoomEnabled", true},
            {"IsSwipeNavigationEnabled", true},
            {"IsReputationCheckingRequired", true},
            {"IsNonClientRegionSupportEnabled", false}} {}

// Decides how far along the chain of settings interfaces a query may go: 1 with newer_interfaces
// off, otherwise 8 or 9 by runtime version. The version is read afresh on each call, so an update
// played in between changes the answer.
bool Settings::offers(REFIID iid) {
    // The ninth (non-client regions, app-region in CSS) came with runtime 123.
    const std::string version = installed_version();
    // atoi stops at the first dot, so "128.0.2739.42" gives 128 and the ninth interface is
    // offered, while a version beginning "122." gives 122 and the chain ends at the eighth. Text
    // without a leading number gives 0.
    const bool has_ninth = std::atoi(version.c_str()) >= 123;
    return chain_offers(
        iid,
        {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
         &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
         &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8, &IID_ICoreWebView2Settings9},
        script().newer_interfaces ? (has_ninth ? 9 : 8) : 1);
}

// Makes the getter and setter of one boolean setting. #Name turns the accessor's name into the
// flag's key and the recorded name, so the three cannot drift apart. The setter stores any
// non-zero BOOL as true; only the setter leaves a record. The place of use must have S defined as
// the interface type.
#define STANDIN_FLAG(table, Name)                                                \
    (table).get_##Name = on_ui([](S* p, BOOL* out) {                             \
        if (!out) return E_POINTER;                                              \
        *out = from(p)->flags[#Name];                                            \
        return S_OK;                                                             \
    });                                                                          \
    (table).put_##Name = on_ui([](S* p, BOOL value) {                            \
        from(p)->flags[#Name] = value != FALSE;                                  \
        record({{"ev", "setting"}, {"name", #Name}, {"value", value != FALSE}}); \
        return S_OK;                                                             \
    })

// Fills the table of the newest settings interface whatever the script says; offers() is what
// decides which versions a host can ask for.
void Settings::fill(Table& t) {
    using S = ICoreWebView2Settings9;
    STANDIN_FLAG(t, IsScriptEnabled);
    STANDIN_FLAG(t, IsWebMessageEnabled);
    STANDIN_FLAG(t, AreDefaultScriptDialogsEnabled);
    STANDIN_FLAG(t, IsStatusBarEnabled);
    STANDIN_FLAG(t, AreDevToolsEnabled);
    STANDIN_FLAG(t, AreDefaultContextMenusEnabled);
    STANDIN_FLAG(t, AreHostObjectsAllowed);
    STANDIN_FLAG(t, IsZoomControlEnabled);
    STANDIN_FLAG(t, IsBuiltInErrorPageEnabled);
    STANDIN_FLAG(t, AreBrowserAcceleratorKeysEnabled);
    STANDIN_FLAG(t, IsPasswordAutosaveEnabled);
    STANDIN_FLAG(t, IsGeneralAutofillEnabled);
    STANDIN_FLAG(t, IsPinchZoomEnabled);
    STANDIN_FLAG(t, IsSwipeNavigationEnabled);
    STANDIN_FLAG(t, IsReputationCheckingRequired);
    STANDIN_FLAG(t, IsNonClientRegionSupportEnabled);
    t.get_UserAgent = on_ui([](S* p, LPWSTR* out) { return give_text(from(p)->user_agent, out); });
    // A null agent is stored as empty text, while the record is made from the pointer as it was
    // given.
    t.put_UserAgent = on_ui([](S* p, LPCWSTR agent) {
        from(p)->user_agent = agent ? agent : L"";
        record({{"ev", "setting"}, {"name", "UserAgent"}, {"value", text_or_null(agent)}});
        return S_OK;
    });
}

#undef STANDIN_FLAG

// The controller may be null: closed() and TrySuspend both test it before they use it.
WebView::WebView(Ref<ICoreWebView2Environment> environment, Controller* controller)
    : environment(std::move(environment)), settings(Settings::make()), controller(controller) {}

// The line is written on destruction, not when the host lets go: a queued task that still shares
// the view puts it off until that task is gone.
WebView::~WebView() {
    forget_view(this);
    record({{"ev", "released"}, {"object", name}});
}

// A view without a controller counts as closed, so Navigate, Reload and PostWebMessageAsJson
// refuse it just as they do after the controller was closed.
bool WebView::closed() const {
    return !controller || controller->closed;
}

void WebView::resume() {
    suspended = false;
    // Taking the list and leaving an empty one in a single step means a second Resume finds
    // nothing and cannot deliver the same messages twice.
    auto waiting = std::exchange(held, {});
    if (waiting.empty()) return;
    // The page wakes on its own time, after the call that woke it.
    post([view = Ref<ICoreWebView2_27>::share(com()), waiting] {
        // The shared reference keeps the view alive until this task runs. Messages go out in the
        // order they were posted, marked as held in the record.
        for (const auto& text : waiting) WebView::from(view.get())->deliver(text, true);
    });
}

// Hands one message to the page: records it, counts it under its event name, and releases the
// script steps waiting for that count. PostWebMessageAsJson calls it directly for an awake page,
// resume() for messages that were held.
void WebView::deliver(const std::string& text, bool was_held) {
    record({{"ev", "post_message"}, {"json", text}, {"valid", true}, {"held", was_held}});
    const json message = json::parse(text, nullptr, false);
    // A message without a text "event" is recorded but counts for nothing. The order of the tests
    // matters: on a const json, operator[] may be used only for a key that is present.
    if (!message.is_object() || !message.contains("event") || !message["event"].is_string()) return;
    const std::string name = message["event"];
    // A name seen for the first time starts from zero, so its first delivery gives 1.
    const size_t count = ++events_delivered[name];
    for (auto it = event_waiters.begin(); it != event_waiters.end();) {
        // A waiter holds the event name, the count it wants and its task. One that wants 2 stays
        // after the first delivery and is released by the second. The task is posted, not called
        // here, so it cannot change event_waiters while this loop walks it.
        if (it->first == name && count >= it->second.first) {
            post(std::move(it->second.second));
            // erase returns the following element, so the iterator is advanced only in the other
            // branch; doing both would skip a waiter.
            it = event_waiters.erase(it);
        } else {
            ++it;
        }
    }
}

// Unlike the settings, the view's chain does not depend on the runtime version: it is all 27
// interfaces, or just the first when the script turns newer ones off.
bool WebView::offers(REFIID iid) {
    return chain_offers(
        iid,
        {&IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
         &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
         &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
         &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
         &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
         &IID_ICoreWebView2_21, &IID_ICoreWebView2_22, &IID_ICoreWebView2_23, &IID_ICoreWebView2_24,
         &IID_ICoreWebView2_25, &IID_ICoreWebView2_26, &IID_ICoreWebView2_27},
        script().newer_interfaces ? 27 : 1);
}

bool WebView::filtered(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
    // One matching filter is enough; source kind, context and address must all fit within that
    // same filter.
    for (const auto& f : filters) {
        const bool kind =
            !f.source_kinds ||
            (*f.source_kinds & COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT);
        // A filter registered for ALL takes every context; any other one must be equal to the
        // request's.
        const bool of_context =
            f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context;
        if (kind && of_context && wildcard_match(f.uri.c_str(), uri.c_str())) return true;
    }
    return false;
}

// Fills the table of the newest view interface. Calls that the tests look at leave a record line;
// those with an effect on the page go on to play_navigation, deliver() or the message loop.
void WebView::fill(Table& t) {
    using W = ICoreWebView2_27;
    t.get_Settings = on_ui([](W* p, ICoreWebView2Settings** out) {
        // The settings go out under their first interface. The cast holds because each later
        // version only adds its methods after the inherited ones in the same table.
        if (!out) return E_POINTER;
        *out = reinterpret_cast<ICoreWebView2Settings*>(from(p)->settings.hand_out());
        return S_OK;
    });
    t.get_Source = on_ui([](W* p, LPWSTR* out) { return give_text(from(p)->source, out); });
    t.Navigate = on_ui([](W* p, LPCWSTR uri) {
        if (!uri) return E_INVALIDARG;
        // The closed check comes before the record, so a refused call leaves "call_on_closed" and
        // no "navigate" line. A null address is turned down even earlier and leaves neither.
        if (from(p)->closed()) return closed_view("Navigate");
        record({{"ev", "navigate"}, {"uri", utf8(uri)}});
        play_navigation(Ref<W>::share(p), uri);
        return S_OK;
    });
    t.NavigateToString = on_ui([](W*, LPCWSTR html) {
        // Only the length is kept, and no navigation is played for it.
        record({{"ev", "navigate_to_string"}, {"length", html ? wcslen(html) : 0}});
        return S_OK;
    });
    t.AddScriptToExecuteOnDocumentCreated =
        on_ui([](W* p, LPCWSTR script,
                 ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
            if (!script) return E_INVALIDARG;
            record({{"ev", "document_script"}, {"text", utf8(script)}});
            Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done;
            // The handler is shared because the host may release its own reference as soon as this
            // call returns, long before the delayed task invokes it.
            if (handler) done = decltype(done)::share(handler);
            // The registration runs asynchronously: the script is in place for documents
            // created only once its completion handler has run, a while after this call.
            post_after(document_script_delay_ms, [view = Ref<W>::share(p), done, text = std::wstring(script)] {
                WebView* self = from(view.get());
                // The full name is needed: the plain word "script" means the method's text
                // parameter here. The call itself has already returned S_OK, so the refusal
                // reaches the host only through its handler, with a null id, and the script is not
                // added.
                if (const auto& refusal = nivro::standin::script().document_script_refusal) {
                    record({{"ev", "document_script_ready"}, {"refused", true}});
                    if (done) done->lpVtbl->Invoke(done.get(), *refusal, nullptr);
                    return;
                }
                // The script is stored before the handler runs, so a host that navigates from
                // inside its handler already has it in place.
                self->scripts.push_back(text);
                record({{"ev", "document_script_ready"}, {"count", self->scripts.size()}});
                // The id is the count after adding: "1" for the first script, "2" for the second.
                const std::wstring id = std::to_wstring(self->scripts.size());
                if (done) done->lpVtbl->Invoke(done.get(), S_OK, id.c_str());
            });
            return S_OK;
        });
    // Recorded only. The list keeps its length, so the next id made from it does not repeat an
    // earlier one.
    t.RemoveScriptToExecuteOnDocumentCreated = on_ui([](W*, LPCWSTR id) {
        record({{"ev", "remove_document_script"}, {"id", text_or_null(id)}});
        return S_OK;
    });
    t.ExecuteScript =
        on_ui([](W*, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
            record({{"ev", "execute_script"}, {"text", text_or_null(script)}});
            if (handler) {
                auto done = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
                // No script is run. The result is the JSON text null, and it comes through the
                // message loop, so the handler never runs inside the call that passed it.
                post([done] { done->lpVtbl->Invoke(done.get(), S_OK, L"null"); });
            }
            return S_OK;
        });
    t.Reload = on_ui([](W* p) {
        WebView* self = from(p);
        if (self->closed()) return closed_view("Reload");
        record({{"ev", "reload"}, {"uri", utf8(self->source.c_str())}});
        // A new page process, and the page's document again.
        self->page_broken = false;
        play_navigation(Ref<W>::share(p), self->source);
        return S_OK;
    });
    // The order of the checks decides the outcome: invalid JSON, closed view, broken page,
    // suspended page, then delivery. Invalid text on a closed view therefore gives E_INVALIDARG,
    // and a message to a page both broken and suspended is lost, not held.
    t.PostWebMessageAsJson = on_ui([](W* p, LPCWSTR message) {
        const std::string text = utf8(message);
        // The false argument makes the parser return a discarded value for bad text instead of
        // throwing through a COM method.
        const bool valid = message && !json::parse(text, nullptr, false).is_discarded();
        if (!valid) {
            record({{"ev", "post_message"}, {"json", text_or_null(message)}, {"valid", false}});
            return E_INVALIDARG;
        }
        WebView* self = from(p);
        if (self->closed()) return closed_view("PostWebMessageAsJson");
        // An error page or a hung one has no bridge to take it.
        if (self->page_broken) {
            // The host still gets S_OK, so only the record shows that the message was lost.
            record({{"ev", "post_message_lost"}, {"json", text}});
            return S_OK;
        }
        // A suspended page runs no script: the message waits for the page to wake.
        if (self->suspended) {
            // A held message leaves two lines in the end: "post_held" now, and "post_message" with
            // held set once resume() delivers it.
            self->held.push_back(text);
            record({{"ev", "post_held"}, {"json", text}});
            return S_OK;
        }
        self->deliver(text, false);
        return S_OK;
    });
    t.PostWebMessageAsString = on_ui([](W*, LPCWSTR message) {
        record({{"ev", "post_message_string"}, {"text", text_or_null(message)}});
        return message ? S_OK : E_INVALIDARG;
    });
    // The id is this process's own, so a host that opens it finds a running process.
    t.get_BrowserProcessId = on_ui([](W*, UINT32* out) {
        if (!out) return E_POINTER;
        *out = GetCurrentProcessId();
        return S_OK;
    });
    t.get_CanGoBack = on_ui([](W*, BOOL* out) {
        if (!out) return E_POINTER;
        *out = FALSE;
        return S_OK;
    });
    // The methods share one signature, so the function that answers FALSE serves here too;
    // get_CanGoBack must be assigned first.
    t.get_CanGoForward = t.get_CanGoBack;
    t.Stop = on_ui([](W*) { return S_OK; });
    t.get_DocumentTitle = on_ui([](W*, LPWSTR* out) { return give_text(L"NIVRO", out); });
    t.AddHostObjectToScript = on_ui([](W*, LPCWSTR name, VARIANT*) {
        record({{"ev", "host_object"}, {"name", text_or_null(name)}});
        return S_OK;
    });
    t.OpenDevToolsWindow = on_ui([](W*) {
        record({{"ev", "dev_tools_opened"}});
        return S_OK;
    });
    t.get_ContainsFullScreenElement = t.get_CanGoBack;
    t.AddWebResourceRequestedFilter =
        on_ui([](W* p, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
            if (!uri) return E_INVALIDARG;
            // No source kinds are stored, which filtered() takes as fitting every kind.
            from(p)->filters.push_back({uri, context, std::nullopt});
            record({{"ev", "filter"}, {"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
            return S_OK;
        });
    t.AddWebResourceRequestedFilterWithRequestSourceKinds =
        on_ui([](W* p, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                 COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
            if (!uri) return E_INVALIDARG;
            // With kinds given, filtered() uses the filter only if the document bit is among them.
            from(p)->filters.push_back({uri, context, static_cast<UINT32>(kinds)});
            record({{"ev", "filter"},
                    {"uri", utf8(uri)},
                    {"context", static_cast<int>(context)},
                    {"source_kinds", static_cast<UINT32>(kinds)}});
            return S_OK;
        });
    t.RemoveWebResourceRequestedFilter =
        on_ui([](W* p, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
            auto& filters = from(p)->filters;
            const auto before = filters.size();
            // Address and context must be equal to those registered: here '*' is an ordinary
            // character, case counts and ALL stands only for itself. Source kinds are not
            // compared, and equal filters all go in one call. A null address removes nothing and
            // ends in ERROR_NOT_FOUND.
            std::erase_if(filters, [&](const Filter& f) {
                return uri && f.uri == uri && f.context == context;
            });
            record({{"ev", "remove_filter"},
                    {"uri", text_or_null(uri)},
                    {"found", filters.size() != before}});
            return filters.size() != before ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        });
    t.get_Environment = on_ui([](W* p, ICoreWebView2Environment** out) {
        if (!out) return E_POINTER;
        *out = from(p)->environment.hand_out();
        return S_OK;
    });
    t.TrySuspend = on_ui([](W* p, ICoreWebView2TrySuspendCompletedHandler* handler) {
        WebView* self = from(p);
        // A visible view cannot be suspended. The refusal is the return value alone; the handler
        // is not invoked.
        if (self->controller && self->controller->visible) {
            record({{"ev", "suspend"}, {"refused", "visible"}});
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        // The state changes at once, before the handler hears of it, so messages posted in between
        // are already held.
        self->suspended = true;
        record({{"ev", "suspend"}});
        if (handler) {
            auto done = Ref<ICoreWebView2TrySuspendCompletedHandler>::share(handler);
            post([done] { done->lpVtbl->Invoke(done.get(), S_OK, TRUE); });
        }
        return S_OK;
    });
    t.Resume = on_ui([](W* p) {
        // Recorded first, so this line stands before those of the messages it lets through.
        record({{"ev", "resume"}});
        from(p)->resume();
        return S_OK;
    });
    t.get_IsSuspended = on_ui([](W* p, BOOL* out) {
        if (!out) return E_POINTER;
        *out = from(p)->suspended;
        return S_OK;
    });
    STANDIN_EVENT(t, W, NavigationStarting, ICoreWebView2NavigationStartingEventHandler);
    STANDIN_EVENT(t, W, ContentLoading, ICoreWebView2ContentLoadingEventHandler);
    STANDIN_EVENT(t, W, SourceChanged, ICoreWebView2SourceChangedEventHandler);
    STANDIN_EVENT(t, W, HistoryChanged, ICoreWebView2HistoryChangedEventHandler);
    STANDIN_EVENT(t, W, NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler);
    // Frame navigations use the same handler interfaces as those of the page itself, so only the
    // event's name tells the two apart.
    STANDIN_EVENT(t, W, FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler);
    STANDIN_EVENT(t, W, FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler);
    STANDIN_EVENT(t, W, ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler);
    STANDIN_EVENT(t, W, PermissionRequested, ICoreWebView2PermissionRequestedEventHandler);
    STANDIN_EVENT(t, W, ProcessFailed, ICoreWebView2ProcessFailedEventHandler);
    STANDIN_EVENT(t, W, WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler);
    STANDIN_EVENT(t, W, NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler);
    STANDIN_EVENT(t, W, DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler);
    STANDIN_EVENT(t, W, ContainsFullScreenElementChanged,
                  ICoreWebView2ContainsFullScreenElementChangedEventHandler);
    STANDIN_EVENT(t, W, WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler);
    STANDIN_EVENT(t, W, WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler);
    STANDIN_EVENT(t, W, WebResourceResponseReceived,
                  ICoreWebView2WebResourceResponseReceivedEventHandler);
    STANDIN_EVENT(t, W, DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler);
    STANDIN_EVENT(t, W, FrameCreated, ICoreWebView2FrameCreatedEventHandler);
    STANDIN_EVENT(t, W, DownloadStarting, ICoreWebView2DownloadStartingEventHandler);
    STANDIN_EVENT(t, W, ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler);
    STANDIN_EVENT(t, W, LaunchingExternalUriScheme,
                  ICoreWebView2LaunchingExternalUriSchemeEventHandler);
}

}  // namespace nivro::standin
