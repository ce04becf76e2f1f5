// The browser's side: navigations, requests, popups, permissions, downloads, outside
// links and page messages, played from the script after the first navigation. Each one
// fires the host's handlers from the message loop, waits out their deferrals, then
// records what the host left in the event's arguments.
#include <memory>
#include <optional>

#include "event_args.h"
#include "objects.h"
#include "sha256.h"

namespace nivro::standin {
namespace {

using View = Ref<ICoreWebView2_27>;
using Next = std::function<void()>;

// The reference takes no count of its own, so it is good only while `view` or another reference
// keeps the object alive.
WebView& state(const View& view) {
    return *WebView::from(view.get());
}

// A value other than allow or deny is recorded as "default", so a handler that decides nothing and
// one that chooses the default look the same here.
std::string permission_state(COREWEBVIEW2_PERMISSION_STATE s) {
    switch (s) {
        case COREWEBVIEW2_PERMISSION_STATE_ALLOW:
            return "allow";
        case COREWEBVIEW2_PERMISSION_STATE_DENY:
            return "deny";
        default:
            return "default";
    }
}

// The body as the runtime would read it: from where the stream stands, to its end.
json body_of(IStream* stream) {
    // A missing stream is recorded with the length and hash of an empty body; the extra "content":
    // null tells it from a stream that is there but holds no bytes.
    if (!stream) return {{"body_length", 0}, {"body_sha256", sha256_hex("")}, {"content", nullptr}};
    Sha256 hash;
    size_t length = 0;
    char chunk[65536];
    for (;;) {
        ULONG got = 0;
        const HRESULT code = stream->lpVtbl->Read(stream, chunk, sizeof chunk, &got);
        // A failed read gives up the length and hash gathered so far: the record then has only
        // "body_error", so a partial body can't pass for a whole one.
        if (FAILED(code)) return {{"body_error", static_cast<long>(code)}};
        hash.update(std::string_view(chunk, got));
        length += got;
        // S_FALSE means fewer bytes came than were asked for, and those were hashed above. A body
        // of 100000 bytes gives 65536, then 34464; the loop ends there on S_FALSE, or one round
        // later on a read of zero bytes if the stream said S_OK.
        if (got == 0 || code == S_FALSE) break;
    }
    return {{"body_length", length}, {"body_sha256", hash.hex()}};
}

// Carries on through `next`, not by returning: a response may be deferred, so when this returns
// the request may still be open.
void resource(const View& view, const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
              Next next) {
    WebView& v = state(view);
    json line = {
        {"ev", "resource"}, {"uri", utf8(uri.c_str())}, {"context", static_cast<int>(context)}};
    // No filter of the host's covers this request, so no handler is called. The line still goes
    // into the record, with "raised" false, and `next` runs inside this call.
    if (!v.filtered(uri, context)) {
        line["raised"] = false;
        record(line);
        return next();
    }
    auto args = ResourceArgs::make(uri, L"GET", context);
    auto handlers =
        v.events.handlers<ICoreWebView2WebResourceRequestedEventHandler>("WebResourceRequested");
    line["raised"] = true;
    line["handlers"] = handlers.size();
    ResourceArgs& a = *ResourceArgs::from(args.get());
    // Set before a handler is called and capturing by value, because it may run after this
    // function has returned. It is mutable since the response's fields are added to its own copy
    // of `line`, and `args` keeps the arguments alive until then.
    a.deferrals.settled = [args, line, next]() mutable {
        ResourceArgs& a = *ResourceArgs::from(args.get());
        line["deferred"] = a.deferrals.taken();
        if (!a.response) {
            line["response"] = nullptr;
        } else {
            Response& r = *Response::from(a.response.get());
            line["status"] = r.status;
            line["reason"] = utf8(r.reason.c_str());
            line["headers"] = utf8(r.header_block.c_str());
            line["appended_headers"] = json::array();
            for (const auto& [name, value] : r.appended) {
                line["appended_headers"].push_back({utf8(name.c_str()), utf8(value.c_str())});
            }
            // Merges the body's keys into the line. The stream is read only at this point, so the
            // host can fill it for as long as it holds its deferral.
            line.update(body_of(r.content.get()));
        }
        record(line);
        next();
    };
    for (auto& h : handlers) {
        h->lpVtbl->Invoke(
            h.get(), v.sender(),
            reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
    }
    // Must follow the loop: it marks the end of the handlers' calls, after which only deferrals
    // still held can keep the event open.
    a.deferrals.dispatched();
}

void navigation(const View& view, const std::wstring& uri, bool frame, bool user_initiated,
                Next next) {
    WebView& v = state(view);
    // The id is used up whatever comes of the navigation, frames included: if the first, with id
    // 1, is cancelled, the next one gets 2.
    auto args = NavigationArgs::make(uri, user_initiated, v.next_navigation_id++);
    const char* event = frame ? "FrameNavigationStarting" : "NavigationStarting";
    auto handlers = v.events.handlers<ICoreWebView2NavigationStartingEventHandler>(event);
    for (auto& h : handlers) h->lpVtbl->Invoke(h.get(), v.sender(), args.get());
    // This event has no deferral here, so the host's decision is read as soon as the last handler
    // returns; a later change to the arguments has no effect.
    const bool cancelled = NavigationArgs::from(args.get())->cancel;
    record({{"ev", "navigation"},
            {"uri", utf8(uri.c_str())},
            {"frame", frame},
            // app-region applies from the navigation after the setting changed.
            {"app_regions", Settings::from(v.settings.get())->flags["IsNonClientRegionSupportEnabled"]},
            {"user_initiated", user_initiated},
            {"handlers", handlers.size()},
            {"cancelled", cancelled},
            {"document_scripts", v.scripts.size()}});
    // A cancelled navigation makes no request, leaves `source` as it was and raises no
    // NavigationCompleted.
    if (cancelled) return next();
    // A frame's navigation ends with its request: the view's `source` stays that of the top
    // document, and NavigationCompleted is not raised for it.
    if (frame) return resource(view, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, std::move(next));
    // Set before the request goes out, so handlers of the document's own request already run with
    // the new address in place. message and external_launch use it later as the page's address.
    v.source = uri;
    // The document itself is a request like any other; the navigation completes after it.
    const UINT64 id = NavigationArgs::from(args.get())->id;
    // Capturing `view` keeps the object alive while the host defers the response. Handlers are
    // looked up again on completion, so one added in the meantime is called too. The result is
    // success whatever status the host answered with; `id` ties it to the NavigationStarting
    // event.
    resource(view, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [view, id, next] {
        WebView& v = state(view);
        auto handlers =
            v.events.handlers<ICoreWebView2NavigationCompletedEventHandler>("NavigationCompleted");
        auto done = NavigationCompletedArgs::make(true, id);
        for (auto& h : handlers) h->lpVtbl->Invoke(h.get(), v.sender(), done.get());
        next();
    });
}

// A popup: from a user's click, or opened by the page's script on its own.
void new_window(const View& view, const std::wstring& uri, bool user_initiated, Next next) {
    WebView& v = state(view);
    auto args = NewWindowArgs::make(uri, user_initiated);
    auto handlers =
        v.events.handlers<ICoreWebView2NewWindowRequestedEventHandler>("NewWindowRequested");
    NewWindowArgs& a = *NewWindowArgs::from(args.get());
    // The handler count is copied into `n` because the vector is gone if a deferral outlives this
    // call. The host's choices are read here, not after the loop, so those made under a deferral
    // count.
    a.deferrals.settled = [args, uri, n = handlers.size(), next] {
        NewWindowArgs& a = *NewWindowArgs::from(args.get());
        record({{"ev", "new_window"},
                {"uri", utf8(uri.c_str())},
                {"handlers", n},
                {"handled", a.handled},
                {"new_window_given", static_cast<bool>(a.new_window)},
                {"deferred", a.deferrals.taken()},
                // Not handled and no window given: the runtime opens a popup of its own.
                {"popup_opened", !a.handled && !a.new_window}});
        next();
    };
    for (auto& h : handlers) {
        h->lpVtbl->Invoke(h.get(), v.sender(),
                          reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
    }
    a.deferrals.dispatched();
}

// `kind` is the script's number, cast without a range check and recorded as it came.
void permission(const View& view, const std::wstring& uri, int kind, Next next) {
    WebView& v = state(view);
    auto args = PermissionArgs::make(uri, static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind), true);
    auto handlers =
        v.events.handlers<ICoreWebView2PermissionRequestedEventHandler>("PermissionRequested");
    PermissionArgs& a = *PermissionArgs::from(args.get());
    // The state is read once the deferrals are settled, so an answer the host gives after asking
    // its user is the one recorded.
    a.deferrals.settled = [args, uri, kind, n = handlers.size(), next] {
        PermissionArgs& a = *PermissionArgs::from(args.get());
        record({{"ev", "permission"},
                {"uri", utf8(uri.c_str())},
                {"kind", kind},
                {"handlers", n},
                {"state", permission_state(a.state)},
                {"deferred", a.deferrals.taken()}});
        next();
    };
    for (auto& h : handlers) {
        h->lpVtbl->Invoke(h.get(), v.sender(),
                          reinterpret_cast<ICoreWebView2PermissionRequestedEventArgs*>(args.get()));
    }
    a.deferrals.dispatched();
}

void download(const View& view, const std::wstring& uri, Next next) {
    WebView& v = state(view);
    auto args = DownloadArgs::make(uri);
    auto handlers =
        v.events.handlers<ICoreWebView2DownloadStartingEventHandler>("DownloadStarting");
    DownloadArgs& a = *DownloadArgs::from(args.get());
    a.deferrals.settled = [args, uri, n = handlers.size(), next] {
        DownloadArgs& a = *DownloadArgs::from(args.get());
        // The host can cancel through the event's arguments or through the download operation
        // itself; either one makes the record say "cancelled".
        const bool operation_cancelled = DownloadOperation::from(a.operation.get())->cancelled;
        record({{"ev", "download"},
                {"uri", utf8(uri.c_str())},
                {"handlers", n},
                {"cancelled", a.cancel || operation_cancelled},
                {"handled", a.handled},
                {"deferred", a.deferrals.taken()}});
        next();
    };
    for (auto& h : handlers) h->lpVtbl->Invoke(h.get(), v.sender(), args.get());
    a.deferrals.dispatched();
}

void external_launch(const View& view, const std::wstring& uri, Next next) {
    WebView& v = state(view);
    // The second argument is the address left by the last top-level navigation that wasn't
    // cancelled, so earlier steps of the script affect this one.
    auto args = ExternalArgs::make(uri, v.source, true);
    auto handlers = v.events.handlers<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
        "LaunchingExternalUriScheme");
    ExternalArgs& a = *ExternalArgs::from(args.get());
    a.deferrals.settled = [args, uri, n = handlers.size(), next] {
        ExternalArgs& a = *ExternalArgs::from(args.get());
        record({{"ev", "external_launch"},
                {"uri", utf8(uri.c_str())},
                {"handlers", n},
                {"cancelled", a.cancel},
                {"deferred", a.deferrals.taken()}});
        next();
    };
    for (auto& h : handlers) h->lpVtbl->Invoke(h.get(), v.sender(), args.get());
    a.deferrals.dispatched();
}

// A top document's message reaches WebMessageReceived; a frame's reaches only the
// frame's own event, which this runtime offers no frame for: it is recorded as lost.
void message(const View& view, const json& step, Next next) {
    // Unlike the events with deferrals, a message is finished when its handlers return, so `next`
    // runs before this function does.
    WebView& v = state(view);
    const std::wstring source =
        step.contains("source") ? wide(step["source"].get<std::string>()) : v.source;
    const bool frame = step.value("frame", false);
    std::optional<std::wstring> as_string;
    std::string as_json;
    // Only a "message" step has a string form. The text hi gives the string hi and the JSON "hi"
    // with its quotes; a "message_json" step of {"a":1} gives that JSON and leaves `as_string`
    // empty.
    if (step.contains("message")) {
        as_string = wide(step["message"].get<std::string>());
        as_json = step["message"].dump();
    } else {
        // Relies on the caller: the step is const, so the key must be there. play sends only steps
        // that have "message" or "message_json".
        as_json = step["message_json"].dump();
    }
    const bool enabled = Settings::from(v.settings.get())->flags["IsWebMessageEnabled"];
    // Stays empty when the message can't be delivered, which makes the recorded "delivered" 0 and
    // the loop below do nothing.
    std::vector<Ref<ICoreWebView2WebMessageReceivedEventHandler>> handlers;
    // An error page, or a hung page, sends nothing; nor does a closed view.
    if (!frame && enabled && !v.page_broken && !v.closed())
        handlers =
            v.events.handlers<ICoreWebView2WebMessageReceivedEventHandler>("WebMessageReceived");
    // Written before the handlers run, so whatever they cause to be recorded comes after the
    // message that set it off.
    record({{"ev", "message"},
            {"source", utf8(source.c_str())},
            {"frame", frame},
            {"json", as_json},
            {"web_messages_enabled", enabled},
            {"page_broken", v.page_broken},
            {"delivered", handlers.size()}});
    auto args = MessageArgs::make(source, wide(as_json), as_string);
    for (auto& h : handlers) h->lpVtbl->Invoke(h.get(), v.sender(), args.get());
    next();
}

// Waits for the test to signal a named event, without holding up the message loop.
struct Waiting {
    struct Closer {
        void operator()(HANDLE h) const { CloseHandle(h); }
    };
    std::unique_ptr<void, Closer> event;
    HANDLE wait = nullptr;
    Next next;
};

// Runs on a thread pool thread, so it only posts. The posted task can't overtake the registration:
// wait_for is called from a task on the UI thread, and that has to end before this one starts, by
// which time `wait` has been written.
void CALLBACK signalled(void* context, BOOLEAN) {
    post([context] {
        std::unique_ptr<Waiting> w(static_cast<Waiting*>(context));
        // The wait is unregistered before `w` goes out of scope and closes the event, since a
        // handle must not be closed while a wait on it is registered.
        UnregisterWait(w->wait);
        w->next();
    });
}

void wait_for(const std::string& name, Next next) {
    auto w = std::make_unique<Waiting>();
    // An event of this name that already exists is opened, so the test may create it first or
    // later. It resets itself: one signal lets one waiting step go on.
    w->event.reset(CreateEventW(nullptr, FALSE, FALSE, wide(name).c_str()));
    w->next = [name, next] {
        record({{"ev", "resumed"}, {"event", name}});
        next();
    };
    // Without an event nothing could ever end the wait, so the failure is recorded and the script
    // goes on.
    if (!w->event) {
        record({{"ev", "wait_failed"}, {"event", name}});
        return next();
    }
    // The event exists by now, so a test that reads this line can open it by name and signal it at
    // once.
    record({{"ev", "waiting"}, {"event", name}});
    Waiting* raw = w.release();  // the callback's now, given back to a unique_ptr there
    RegisterWaitForSingleObject(&raw->wait, raw->event.get(), signalled, raw, INFINITE,
                                WT_EXECUTEONLYONCE);
}

// The view the steps play in: the last one whose first navigation began (a view made
// anew after a failure takes over).
WebView*& current_view() {
    // Holds no reference, so the view's life isn't prolonged; forget_view has to clear it when the
    // view goes.
    static WebView* view = nullptr;
    return view;
}

// A name not listed here isn't an error: it becomes the failure of an unknown process.
COREWEBVIEW2_PROCESS_FAILED_KIND failure_kind(const std::string& name) {
    if (name == "browser") return COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    if (name == "render") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    if (name == "unresponsive") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
    if (name == "gpu") return COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED;
    return COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
}

// The step that waits for a view: the last one closed, the next not yet navigating.
std::optional<size_t>& waiting_for_view() {
    // Filled by play when it finds no view, and emptied by play_navigation when a view begins its
    // first navigation.
    static std::optional<size_t> index;
    return index;
}

// Plays one step and leaves the rest to `next`, which posts play for the following index. Each
// branch must therefore run `next` once, now or later, or the script stops there.
void play(size_t index) {
    // If step 4 finds no view, 4 is kept, not skipped: the next view's first navigation plays that
    // same step.
    if (!current_view()) {
        waiting_for_view() = index;
        return;
    }
    // A counted reference for the length of the step, since the host's handlers may drop their own
    // while they run.
    const View view = View::share(current_view()->com());
    const json& steps = script().steps;
    // Also the way out for an empty list, which is done at index 0.
    if (index >= steps.size()) {
        record({{"ev", "steps_done"}});
        return;
    }
    const json& step = steps[index];
    // The next step comes from the message loop, never from inside a call of the host's.
    Next next = [index] { post([index] { play(index + 1); }); };
    // For keys the branch has already found: on a const step the lookup needs the key to exist,
    // and the value must be a string.
    auto uri = [&](const char* key) { return wide(step[key].get<std::string>()); };
    // The first key that matches decides, in the order of these branches: a step with both
    // "resource" and "navigate" only makes the request.
    if (step.contains("resource")) {
        resource(view, uri("resource"),
                 static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(
                     step.value("context", int{COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH})),
                 next);
    } else if (step.contains("navigate")) {
        // A step counts as the user's doing unless it says otherwise, while a navigation the host
        // asks for in play_navigation does not.
        navigation(view, uri("navigate"), step.value("frame", false), step.value("user", true),
                   next);
    } else if (step.contains("new_window")) {
        new_window(view, uri("new_window"), step.value("user", true), next);
    } else if (step.contains("permission")) {
        permission(view, uri("permission"),
                   step.value("kind", int{COREWEBVIEW2_PERMISSION_KIND_CAMERA}), next);
    } else if (step.contains("download")) {
        download(view, uri("download"), next);
    } else if (step.contains("external")) {
        external_launch(view, uri("external"), next);
    } else if (step.contains("message") || step.contains("message_json")) {
        message(view, step, next);
    } else if (step.contains("messages")) {
        // Several messages the page posts at once reach the host in one turn of its loop.
        for (const auto& text : step["messages"]) message(view, {{"message", text}}, [] {});
        // The messages were each given an empty `next`, so the script moves on once for the whole
        // group.
        next();
    } else if (step.contains("new_browser_version")) {
        install_update(step["new_browser_version"]);
        next();
    } else if (step.contains("process_failed")) {
        // The failure may cost the script its view. Since `next` only posts, the following play
        // then finds no current view and waits for a new one.
        fail_process(view, failure_kind(step["process_failed"]));
        next();
    } else if (step.contains("await_event")) {
        // The page's own reaction to an event it is handed: the steps after this one run
        // once it has had `count` events of that name.
        WebView& v = state(view);
        const std::string name = step["await_event"];
        const size_t count = step.value("count", size_t{1});
        record({{"ev", "awaiting_event"}, {"event", name}, {"count", count}});
        // The count runs over the view's whole life, not from this step on: with "count" 2, three
        // events already delivered let the script go on at once, while one leaves it waiting.
        if (v.events_delivered[name] >= count) {
            next();
        } else {
            v.event_waiters.push_back({name, {count, next}});
        }
    } else if (step.contains("wait")) {
        wait_for(step["wait"].get<std::string>(), next);
    } else {
        // An unknown step is recorded whole and passed over, so a misspelt key shows in the record
        // without stopping the script.
        record({{"ev", "unknown_step"}, {"step", step}});
        next();
    }
}

}  // namespace

void forget_view(WebView* view) {
    // The comparison matters when a newer view has taken over: the end of the older one must not
    // take the newer one from the script.
    if (current_view() == view) current_view() = nullptr;
}

void play_navigation(Ref<ICoreWebView2_27> view, std::wstring uri) {
    // Posted so that the host's call returns before its handlers are called. The captured
    // reference keeps the view alive until then.
    post([view, uri] {
        WebView& v = state(view);
        // The view may have been closed between the host's call and this task.
        if (v.closed()) return;
        const bool first = !v.navigated;
        v.navigated = true;
        if (first) {
            current_view() = &v;
            // The exchange empties the slot, so the waiting step is played once. It is posted, and
            // so comes after this task; if the host defers the document's response, it can run
            // before the navigation completes.
            if (auto index = std::exchange(waiting_for_view(), std::nullopt)) {
                post([index] { play(*index); });
            }
        }
        // navigation also runs this when the host cancels, so a cancelled first navigation starts
        // the script too. `played` is shared by all views: a view made later doesn't start again
        // at step 0, it only takes up a waiting step.
        navigation(view, uri, false, false, [first] {
            // The steps are played once, after the first navigation of the first view.
            static bool played = false;
            if (first && !played) {
                played = true;
                post([] { play(0); });
            }
        });
    });
}

}  // namespace nivro::standin
