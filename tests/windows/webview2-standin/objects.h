#pragma once

// The runtime's own objects: the environment, the controller that sits in the host's
// window, the web view and its settings.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com.h"

namespace nivro::standin {

class Environment;
class Controller;

// The browser process of one user data folder: the runtime version it runs and the views
// open in it. An environment made while it runs joins it (a folder is used by one browser
// process at a time); it ends when its last view closes, or when it fails.
struct BrowserProcess {
    std::wstring folder;
    std::string version;
    UINT32 pid = 0;
    bool running = true;
    std::vector<Controller*> views;
    std::vector<Environment*> environments;
};
// The running process of `folder`, or a new one on the version installed now.
std::shared_ptr<BrowserProcess> browser_for(const std::wstring& folder);
void view_opened(Controller* view);
void view_closed(Controller* view);
// The browser process ends unexpectedly: its views close, each of them and each
// environment is told.
void fail_browser(const std::shared_ptr<BrowserProcess>& browser);
// A newer runtime is installed: environments made from now on start on it (once no
// browser process of their folder runs); those of running processes are told.
void install_update(const std::string& version);

class Environment : public ComObject<Environment, ICoreWebView2Environment14> {
  public:
    static constexpr const char* name = "Environment";
    explicit Environment(std::shared_ptr<BrowserProcess> browser);
    // The runtime's main objects say when their last reference goes: one the host never
    // releases would keep the browser's processes running.
    ~Environment() override;
    static bool offers(REFIID iid);
    static void fill(Table& t);
    Events events{name};
    std::shared_ptr<BrowserProcess> browser;
    // WEBVIEW2_DEFAULT_BACKGROUND_COLOR as it was when the environment was made: the
    // colour of a new view's first frame.
    std::optional<COREWEBVIEW2_COLOR> first_background;
};

class Settings : public ComObject<Settings, ICoreWebView2Settings9> {
  public:
    static constexpr const char* name = "Settings";
    Settings();
    static bool offers(REFIID iid);
    static void fill(Table& t);
    std::map<std::string, bool> flags;
    std::wstring user_agent = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/128.0.0.0";
};

struct Filter {
    std::wstring uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    std::optional<UINT32> source_kinds;  // only from the filter call that names them
};

class WebView : public ComObject<WebView, ICoreWebView2_27> {
  public:
    static constexpr const char* name = "WebView";
    WebView(Ref<ICoreWebView2Environment> environment, Controller* controller);
    ~WebView() override;
    static bool offers(REFIID iid);
    static void fill(Table& t);
    // Whether a request at `uri` of this kind reaches WebResourceRequested.
    bool filtered(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const;
    ICoreWebView2* sender() { return com_as<ICoreWebView2>(); }

    Events events{name};
    Ref<ICoreWebView2Environment> environment;
    Ref<ICoreWebView2Settings9> settings;
    Controller* controller;  // its owner; cleared when the controller closes
    std::vector<Filter> filters;
    std::vector<std::wstring> scripts;  // to run on each new document
    std::wstring source = L"about:blank";
    bool suspended = false;
    // The page's process ended or hangs: an error page, or a page that runs nothing, until
    // it is reloaded.
    bool page_broken = false;
    // Its browser process is gone, or the host closed it: the view is in its closed state.
    bool closed() const;
    // Messages posted to a suspended page wait, in order, until it is resumed.
    std::vector<std::string> held;
    // How many events of each name the page has been handed, and who waits for them.
    std::map<std::string, size_t> events_delivered;
    std::vector<std::pair<std::string, std::pair<size_t, std::function<void()>>>> event_waiters;
    // The page is resumed: what was held reaches it now.
    void resume();
    // Hands `text` (JSON) to the page.
    void deliver(const std::string& text, bool was_held);
    bool navigated = false;
    UINT64 next_navigation_id = 1;
};

class Controller : public ComObject<Controller, ICoreWebView2Controller4> {
  public:
    static constexpr const char* name = "Controller";
    Controller(Ref<ICoreWebView2Environment> environment, HWND parent);
    ~Controller() override;
    static bool offers(REFIID iid);
    static void fill(Table& t);

    Events events{name};
    HWND parent;
    // The window the runtime puts into the host's: shown, hidden, sized and focused as
    // the host asks, so the host's calls have their visible effect.
    struct Destroyer {
        void operator()(HWND h) const { DestroyWindow(h); }
    };
    std::unique_ptr<HWND__, Destroyer> view_window;
    bool visible = true;
    RECT bounds{};
    double zoom = 1.0;
    COREWEBVIEW2_COLOR background{255, 255, 255, 255};
    bool closed = false;
    Ref<ICoreWebView2_27> webview;
    std::shared_ptr<BrowserProcess> browser;
    // Closed by the host, or by the end of its browser process.
    void close();
};

// The browser's side of a navigation the host asked for (Navigate); after the first
// one the script's steps are played.
void play_navigation(Ref<ICoreWebView2_27> view, std::wstring uri);
// The player no longer plays in a view that is gone.
void forget_view(WebView* view);
// A failure of one of the view's processes, as the script's step names it.
void fail_process(const Ref<ICoreWebView2_27>& view, COREWEBVIEW2_PROCESS_FAILED_KIND kind);

}  // namespace nivro::standin
