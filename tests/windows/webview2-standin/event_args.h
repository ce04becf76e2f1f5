/*
 * Declares COM classes that each derive from ComObject, naming themselves and the interface whose
 * method table they fill. Each class gives that base a name, an offers test for the interface ids
 * it answers to, and a fill that sets the table's entries. Constructor arguments describe the
 * event; default member values are what remains if the host's handler does nothing. Classes whose
 * event the host may settle after its handler has returned also carry Deferrals. Objects reached
 * through an args object are held in Ref members, so they live at least as long as it holds them.
 */
#pragma once

// The objects the runtime hands to the host's event handlers, and the request and
// response of a resource. Their state is public: the player reads what the host left
// in them and records it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com.h"

namespace nivro::standin {

class Request : public ComObject<Request, ICoreWebView2WebResourceRequest> {
  public:
    static constexpr const char* name = "WebResourceRequest";
    // The parameters hide the members of the same name: in uri(std::move(uri)) the outer name is
    // the member and the inner one the parameter.
    Request(std::wstring uri, std::wstring method)
        : uri(std::move(uri)), method(std::move(method)) {}
    static bool offers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2WebResourceRequest); }
    static void fill(Table& t);
    std::wstring uri;
    std::wstring method;
};

// What the host builds through the environment's CreateWebResourceResponse and then puts into a
// ResourceArgs.
class Response : public ComObject<Response, ICoreWebView2WebResourceResponse> {
  public:
    static constexpr const char* name = "WebResourceResponse";
    // Null reason and null headers are allowed and become empty strings, since a std::wstring
    // cannot be built from a null pointer. The stream is shared, so the caller keeps its own
    // reference.
    Response(IStream* content, int status, const wchar_t* reason, const wchar_t* headers)
        : content(Ref<IStream>::share(content)),
          status(status),
          reason(reason ? reason : L""),
          header_block(headers ? headers : L"") {}
    static bool offers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2WebResourceResponse); }
    static void fill(Table& t);
    Ref<IStream> content;
    int status;
    std::wstring reason;
    // Kept as raw text and parsed anew at each header lookup.
    std::wstring header_block;                                    // as given to the environment
    // In the order of the calls, duplicates included; lookups reach these after the lines of
    // header_block.
    std::vector<std::pair<std::wstring, std::wstring>> appended;  // through get_Headers
};

// Built on the second version of the interface, though offers may admit only the first.
class ResourceArgs : public ComObject<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgs2> {
  public:
    static constexpr const char* name = "WebResourceRequestedEventArgs";
    ResourceArgs(std::wstring uri, std::wstring method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : request(Request::make(std::move(uri), std::move(method))), context(context) {}
    static bool offers(REFIID iid);
    static void fill(Table& t);
    Ref<ICoreWebView2WebResourceRequest> request;
    // Empty until the host puts a response. Once handlers and deferrals are done, an empty one
    // means the host left the request alone.
    Ref<ICoreWebView2WebResourceResponse> response;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    Deferrals deferrals;
};

// Has no Deferrals, so the host has to decide on cancel before its handler returns.
class NavigationArgs : public ComObject<NavigationArgs, ICoreWebView2NavigationStartingEventArgs> {
  public:
    static constexpr const char* name = "NavigationStartingEventArgs";
    NavigationArgs(std::wstring uri, bool user_initiated, UINT64 id)
        : uri(std::move(uri)), user_initiated(user_initiated), id(id) {}
    static bool offers(REFIID iid) {
        return IsEqualIID(iid, IID_ICoreWebView2NavigationStartingEventArgs);
    }
    static void fill(Table& t);
    std::wstring uri;
    bool user_initiated;
    // The host can match a navigation's start with its end only if the NavigationCompletedArgs is
    // made with the same id.
    UINT64 id;
    bool cancel = false;
};

class NewWindowArgs : public ComObject<NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgs2> {
  public:
    static constexpr const char* name = "NewWindowRequestedEventArgs";
    NewWindowArgs(std::wstring uri, bool user_initiated)
        : uri(std::move(uri)), user_initiated(user_initiated) {}
    static bool offers(REFIID iid);
    static void fill(Table& t);
    std::wstring uri;
    bool user_initiated;
    // Independent of new_window: either can be set without the other.
    bool handled = false;
    Ref<ICoreWebView2> new_window;
    Deferrals deferrals;
};

class PermissionArgs
    : public ComObject<PermissionArgs, ICoreWebView2PermissionRequestedEventArgs3> {
  public:
    static constexpr const char* name = "PermissionRequestedEventArgs";
    PermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user_initiated)
        : uri(std::move(uri)), kind(kind), user_initiated(user_initiated) {}
    static bool offers(REFIID iid);
    static void fill(Table& t);
    std::wstring uri;
    COREWEBVIEW2_PERMISSION_KIND kind;
    bool user_initiated;
    // DEFAULT means the host neither allowed nor denied, so a reader can tell a missing decision
    // from a refusal.
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    bool handled = false;
    // Starts true, so the host has to put FALSE to keep its decision out of the profile.
    bool saves_in_profile = true;
    Deferrals deferrals;
};

class DownloadOperation : public ComObject<DownloadOperation, ICoreWebView2DownloadOperation> {
  public:
    static constexpr const char* name = "DownloadOperation";
    explicit DownloadOperation(std::wstring uri) : uri(std::move(uri)) {}
    static bool offers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2DownloadOperation); }
    static void fill(Table& t);
    std::wstring uri;
    // Set by the operation's Cancel and turned into the interrupted state by get_State.
    bool cancelled = false;
};

class DownloadArgs : public ComObject<DownloadArgs, ICoreWebView2DownloadStartingEventArgs> {
  public:
    static constexpr const char* name = "DownloadStartingEventArgs";
    // The address moves into the operation, and the args object keeps no copy; the host reads it
    // through get_DownloadOperation.
    explicit DownloadArgs(std::wstring uri) : operation(DownloadOperation::make(std::move(uri))) {}
    static bool offers(REFIID iid) {
        return IsEqualIID(iid, IID_ICoreWebView2DownloadStartingEventArgs);
    }
    static void fill(Table& t);
    // Typed as the interface, so reading the cancelled flag takes DownloadOperation::from.
    Ref<ICoreWebView2DownloadOperation> operation;
    // The host's answer to the event, apart from the operation's cancelled flag; neither sets the
    // other.
    bool cancel = false;
    bool handled = false;
    // What the host reads as the proposed target until it puts a path of its own.
    std::wstring result_path = L"C:\\users\\Public\\Downloads\\file";
    Deferrals deferrals;
};

// The host can refuse the launch with cancel, at once or later under a deferral.
class ExternalArgs
    : public ComObject<ExternalArgs, ICoreWebView2LaunchingExternalUriSchemeEventArgs> {
  public:
    static constexpr const char* name = "LaunchingExternalUriSchemeEventArgs";
    ExternalArgs(std::wstring uri, std::wstring origin, bool user_initiated)
        : uri(std::move(uri)), origin(std::move(origin)), user_initiated(user_initiated) {}
    static bool offers(REFIID iid) {
        return IsEqualIID(iid, IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs);
    }
    static void fill(Table& t);
    std::wstring uri;
    std::wstring origin;
    bool user_initiated;
    // Stays false when the host does nothing.
    bool cancel = false;
    Deferrals deferrals;
};

// A message from the page: `as_string` is set when the page posted a string.
class MessageArgs : public ComObject<MessageArgs, ICoreWebView2WebMessageReceivedEventArgs> {
  public:
    static constexpr const char* name = "WebMessageReceivedEventArgs";
    MessageArgs(std::wstring source, std::wstring as_json, std::optional<std::wstring> as_string)
        : source(std::move(source)), as_json(std::move(as_json)), as_string(std::move(as_string)) {}
    static bool offers(REFIID iid) {
        return IsEqualIID(iid, IID_ICoreWebView2WebMessageReceivedEventArgs);
    }
    static void fill(Table& t);
    std::wstring source;
    std::wstring as_json;
    // Optional, so that an empty string posted by the page differs from a message that was no
    // string.
    std::optional<std::wstring> as_string;
};

class ProcessFailedArgs : public ComObject<ProcessFailedArgs, ICoreWebView2ProcessFailedEventArgs> {
  public:
    static constexpr const char* name = "ProcessFailedEventArgs";
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind(kind) {}
    static bool offers(REFIID iid) {
        return IsEqualIID(iid, IID_ICoreWebView2ProcessFailedEventArgs);
    }
    static void fill(Table& t);
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
};

// Made with the kind of exit and the process id; there is nothing for the host to set.
class BrowserExitedArgs
    : public ComObject<BrowserExitedArgs, ICoreWebView2BrowserProcessExitedEventArgs> {
  public:
    static constexpr const char* name = "BrowserProcessExitedEventArgs";
    BrowserExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind, UINT32 pid)
        : kind(kind), pid(pid) {}
    static bool offers(REFIID iid) {
        return IsEqualIID(iid, IID_ICoreWebView2BrowserProcessExitedEventArgs);
    }
    static void fill(Table& t);
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind;
    UINT32 pid;
};

class NavigationCompletedArgs
    : public ComObject<NavigationCompletedArgs, ICoreWebView2NavigationCompletedEventArgs> {
  public:
    static constexpr const char* name = "NavigationCompletedEventArgs";
    NavigationCompletedArgs(bool success, UINT64 id) : success(success), id(id) {}
    static bool offers(REFIID iid) {
        return IsEqualIID(iid, IID_ICoreWebView2NavigationCompletedEventArgs);
    }
    static void fill(Table& t);
    // Also decides the error status the host reads, so there is no separate field for it.
    bool success;
    UINT64 id;
};

}  // namespace nivro::standin
