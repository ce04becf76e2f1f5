// The browser process behind the environments, and the failures of the processes behind a
// view: what the runtime does when one of them ends.
#include <algorithm>

#include "event_args.h"
#include "objects.h"

namespace nivro::standin {
namespace {

// How long a browser process takes to end once its last view has closed.
constexpr unsigned browser_exit_ms = 100;

// The list is built on first use and holds a shared reference to each process until forget() drops
// it.
std::vector<std::shared_ptr<BrowserProcess>>& running_browsers() {
    static std::vector<std::shared_ptr<BrowserProcess>> browsers;
    return browsers;
}

// Once off the list, the process can't be found by browser_for(), so a new environment on the same
// folder starts a fresh one. The cleared flag keeps view_closed() from announcing a second exit.
void forget(const std::shared_ptr<BrowserProcess>& browser) {
    browser->running = false;
    std::erase(running_browsers(), browser);
}

// BrowserProcessExited to each environment of the process, once its resources are gone.
void tell_exit(const std::shared_ptr<BrowserProcess>& browser,
               COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
    // The closure holds its own reference, because forget() has already taken the process off the
    // list. Its environments are read when the delay ends, so one released in the meantime is not
    // told.
    post_after(browser_exit_ms, [browser, kind] {
        record({{"ev", "browser_exited"},
                {"failed", kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED},
                {"version", browser->version}});
        // References are taken before any handler runs: a handler may release its environment, and
        // the destructor would then change browser->environments in the middle of a loop over it.
        std::vector<Ref<ICoreWebView2Environment14>> environments;
        for (Environment* e : browser->environments) {
            environments.push_back(Ref<ICoreWebView2Environment14>::share(e->com()));
        }
        for (const auto& environment : environments) {
            Environment* e = Environment::from(environment.get());
            auto args = BrowserExitedArgs::make(kind, browser->pid);
            for (auto& h : e->events.handlers<ICoreWebView2BrowserProcessExitedEventHandler>(
                     "BrowserProcessExited")) {
                h->lpVtbl->Invoke(h.get(), reinterpret_cast<ICoreWebView2Environment*>(e->com()),
                                  args.get());
            }
        }
    });
}

// Kinds without a word of their own are recorded as their decimal number.
std::string kind_name(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            return "browser";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            return "render";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            return "unresponsive";
        default:
            return std::to_string(static_cast<int>(kind));
    }
}

// The handlers are collected before the record is written, so the count matches the calls made
// below. The failure is recorded even when there are none, and all handlers share one arguments
// object.
void raise_process_failed(const Ref<ICoreWebView2_27>& view,
                          COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    WebView& v = *WebView::from(view.get());
    auto handlers = v.events.handlers<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed");
    record({{"ev", "process_failed"}, {"kind", kind_name(kind)}, {"handlers", handlers.size()}});
    auto args = ProcessFailedArgs::make(kind);
    for (auto& h : handlers) h->lpVtbl->Invoke(h.get(), v.sender(), args.get());
}

}  // namespace

std::shared_ptr<BrowserProcess> browser_for(const std::wstring& folder) {
    for (const auto& b : running_browsers()) {
        if (_wcsicmp(b->folder.c_str(), folder.c_str()) == 0) return b;
    }
    static UINT32 next_pid = 7000;
    auto browser = std::make_shared<BrowserProcess>();
    browser->folder = folder;
    // The version is fixed at the start, so a later install_update() does not change it for a
    // running process.
    browser->version = installed_version();
    browser->pid = next_pid++;
    running_browsers().push_back(browser);
    record({{"ev", "browser_started"}, {"version", browser->version}});
    return browser;
}

// The list holds plain pointers, so a controller must leave it through view_closed() or
// fail_browser() before it is destroyed.
void view_opened(Controller* view) {
    view->browser->views.push_back(view);
}

void view_closed(Controller* view) {
    auto browser = view->browser;
    if (!browser) return;
    std::erase(browser->views, view);
    // With two views open, closing the first leaves one and nothing happens; closing the second
    // empties the list and starts the normal exit.
    if (browser->running && browser->views.empty()) {
        forget(browser);
        tell_exit(browser, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
    }
}

// All views are marked closed before any handler runs, so a handler that calls Close() finds
// nothing left to do and can't start a normal exit as well.
void fail_browser(const std::shared_ptr<BrowserProcess>& browser) {
    forget(browser);
    // The views move to their closed state; each is told of the failure.
    std::vector<Ref<ICoreWebView2_27>> views;
    for (Controller* c : std::vector<Controller*>(browser->views)) {
        // This reference keeps the view alive for its handlers even if one of them releases the
        // controller.
        views.push_back(c->webview);
        c->closed = true;
        c->view_window.reset();
    }
    browser->views.clear();
    for (const auto& view : views) {
        raise_process_failed(view, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    }
    tell_exit(browser, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
}

// A browser failure reaches every view of the process through fail_browser(), and nothing is
// raised if the view has no controller. Other kinds concern this view alone.
void fail_process(const Ref<ICoreWebView2_27>& view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    WebView& v = *WebView::from(view.get());
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        if (v.controller && v.controller->browser) fail_browser(v.controller->browser);
        return;
    }
    // An ended page process is replaced by an error page; a hung one runs nothing. Either
    // stays so until the page is reloaded.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
        kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
        v.page_broken = true;
    }
    raise_process_failed(view, kind);
}

// Handlers are called on references collected beforehand, as in tell_exit(), since one may release
// its environment.
void install_update(const std::string& version) {
    install_version(version);
    std::vector<Ref<ICoreWebView2Environment14>> environments;
    for (const auto& b : running_browsers()) {
        for (Environment* e : b->environments) {
            environments.push_back(Ref<ICoreWebView2Environment14>::share(e->com()));
        }
    }
    size_t told = 0;
    for (const auto& environment : environments) {
        Environment* e = Environment::from(environment.get());
        for (auto& h : e->events.handlers<ICoreWebView2NewBrowserVersionAvailableEventHandler>(
                 "NewBrowserVersionAvailable")) {
            h->lpVtbl->Invoke(h.get(), reinterpret_cast<ICoreWebView2Environment*>(e->com()),
                              nullptr);
            ++told;
        }
    }
    record({{"ev", "new_version"}, {"version", version}, {"handlers", told}});
}

Environment::Environment(std::shared_ptr<BrowserProcess> browser) : browser(std::move(browser)) {
    // The parameter hides the member of the same name and has been moved from, so this-> is needed
    // to reach the process.
    this->browser->environments.push_back(this);
}

Environment::~Environment() {
    // The process keeps plain pointers, which tell_exit() and install_update() follow, so this one
    // must go before the object does.
    std::erase(browser->environments, this);
    record({{"ev", "released"}, {"object", name}});
}

}  // namespace nivro::standin
