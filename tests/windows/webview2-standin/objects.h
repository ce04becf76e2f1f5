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

class Environment : public ComObject<Environment, ICoreWebView2Environment14> {
  public:
    static constexpr const char* name = "Environment";
    // The runtime's main objects say when their last reference goes: one the host never
    // releases would keep the browser's processes running.
    ~Environment() override { record({{"ev", "released"}, {"object", name}}); }
    static bool offers(REFIID iid);
    static void fill(Table& t);
    Events events{name};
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

class Controller;

class WebView : public ComObject<WebView, ICoreWebView2_27> {
  public:
    static constexpr const char* name = "WebView";
    WebView(Ref<ICoreWebView2Environment> environment, Controller* controller);
    ~WebView() override { record({{"ev", "released"}, {"object", name}}); }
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
};

// The browser's side of a navigation the host asked for (Navigate); after the first
// one the script's steps are played.
void play_navigation(Ref<ICoreWebView2_27> view, std::wstring uri);

}  // namespace nivro::standin
