#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "shell/page_view.h"

namespace nivro::shell {

struct PageHostOptions {
    std::string csp;
    std::filesystem::path data_dir;   // local storage and the rest of the site's data
    std::filesystem::path cache_dir;
    bool automation = false;          // test builds: the view may be driven by WebDriver
};

// The web view showing the packaged page on nivro://app/, with the bridge injected into
// its top frame and every navigation kept inside the packaged origin. Each bridge message
// goes to `on_call`, on the main thread.
class PageHost : public PageView {
public:
    static std::variant<std::unique_ptr<PageHost>, std::string> create(const PageHostOptions& options,
                                                                        std::function<void(BridgeCall)> on_call);
    ~PageHost() override;
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    GtkWidget* view() const { return GTK_WIDGET(view_); }
    void load_start_page();

    // Tells the page an event of the native side: `data_json` reaches the handlers the page
    // gave window.__NIVRO__.on(name, ...). A page that loads later gets the last one of
    // each name again (see `on_loaded`).
    void send_event(const std::string& name, const std::string& data_json) override;
    // Runs each time a document of the page has loaded.
    void on_loaded(std::function<void()> handler) { on_loaded_ = std::move(handler); }

    // PageView: `native_parent` is the GtkContainer the view fills.
    bool attach(void* native_parent) override;
    void set_bounds(int x, int y, int width, int height) override;
    void focus() override;

private:
    PageHost() = default;
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self);

    std::string csp_;
    std::function<void(BridgeCall)> on_call_;
    std::function<void()> on_loaded_;
    // When the web process last ended by itself, so a page that crashes it at once is not
    // reloaded for ever.
    std::vector<std::chrono::steady_clock::time_point> crashes_;
    gobject_ptr<WebKitWebsiteDataManager> data_manager_;
    gobject_ptr<WebKitWebContext> context_;
    gobject_ptr<WebKitUserContentManager> content_;
    WebKitWebView* view_ = nullptr;  // floating until the window takes it
    gobject_ptr<WebKitWebView> view_ref_;
};

}  // namespace nivro::shell
