#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "shell/gobject_ptr.h"

namespace nivro::shell {

// The answer to one bridge message. Main thread only; an answer never given is
// dropped with the page's promise left pending.
class BridgeReply {
public:
    BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context);
    ~BridgeReply();
    BridgeReply(const BridgeReply&) = delete;
    BridgeReply& operator=(const BridgeReply&) = delete;

    void resolve(const std::string& json_text);
    void reject(const std::string& message);

private:
    WebKitScriptMessageReply* reply_;
    gobject_ptr<JSCContext> context_;
};

struct PageHostOptions {
    std::string csp;
    std::filesystem::path data_dir;   // local storage and the rest of the site's data
    std::filesystem::path cache_dir;
    bool automation = false;          // test builds: the view may be driven by WebDriver
};

using BridgeHandler = std::function<void(std::string text, std::unique_ptr<BridgeReply> reply)>;

// The web view showing the packaged page on nivro://app/, with the bridge injected into
// its top frame and every navigation kept inside the packaged origin.
class PageHost {
public:
    static std::variant<std::unique_ptr<PageHost>, std::string> create(const PageHostOptions& options,
                                                                        BridgeHandler on_message);
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    GtkWidget* view() const { return GTK_WIDGET(view_); }
    void load_start_page();

private:
    PageHost() = default;
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self);

    std::string csp_;
    BridgeHandler on_message_;
    gobject_ptr<WebKitWebsiteDataManager> data_manager_;
    gobject_ptr<WebKitWebContext> context_;
    gobject_ptr<WebKitUserContentManager> content_;
    WebKitWebView* view_ = nullptr;  // floating until the window takes it
    gobject_ptr<WebKitWebView> view_ref_;
};

}  // namespace nivro::shell
