/*
 * Fills the method tables of the argument objects a WebView2 host meets in its event handlers, and
 * of a resource's request and response. Each table entry is a lambda wrapped by on_ui: it gets the
 * C interface pointer, turns it back into the C++ object with from, and reads or writes that
 * object's fields. A setter leaves the host's choice in the object, where the matching getter and
 * any code holding the object find it later. Strings leave through hand_out, flags through give
 * and held interfaces through give_ref. Response headers have an object of their own, but their
 * state stays in the response.
 */
#include "event_args.h"

#include <cwctype>

namespace nivro::standin {
namespace {

// Holds the null check and the conversion for the BOOL getters below, which can then be one line
// each.
HRESULT give(BOOL* out, bool value) {
    if (!out) return E_POINTER;
    *out = value ? TRUE : FALSE;
    return S_OK;
}

// By COM rules the caller releases an interface pointer it gets from a getter, so the pointer goes
// out through the Ref's hand_out and not as a borrowed one.
template <typename T>
HRESULT give_ref(const Ref<T>& ref, T** out) {
    if (!out) return E_POINTER;
    *out = ref.hand_out();
    return S_OK;
}

// "Name: value" lines joined by CR LF, as the runtime reads a header block.
std::vector<std::pair<std::wstring, std::wstring>> parse_block(const std::wstring& block) {
    // For "A: 1", CR LF, "B:2" (9 characters) the first pass has start 0 and end 4 and yields A
    // and 1. The second has start 6, finds no further CR LF, takes end 9 and yields B and 2. Start
    // is then 11 and the loop ends.
    std::vector<std::pair<std::wstring, std::wstring>> out;
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find(L"\r\n", start);
        // The last line needs no CR LF. Start then lands two past the end of the block, which
        // stops the loop before substr could be called out of range.
        if (end == std::wstring::npos) end = block.size();
        const std::wstring line = block.substr(start, end - start);
        const size_t colon = line.find(L':');
        // A line without a colon, a blank one included, is dropped without an error.
        if (colon != std::wstring::npos) {
            // The first colon splits the line, so "T: 10:30" gives T and 10:30. Only spaces
            // straight after that colon are skipped; tabs and trailing spaces stay in the value.
            size_t v = colon + 1;
            while (v < line.size() && line[v] == L' ') ++v;
            out.emplace_back(line.substr(0, colon), line.substr(v));
        }
        start = end + 2;
    }
    return out;
}

// Header names compare without regard to case. A null name matches nothing, so Contains answers
// FALSE for it and GetHeader answers not found; the test also keeps null away from _wcsicmp.
bool same_name(const std::wstring& a, const wchar_t* b) {
    return b && _wcsicmp(a.c_str(), b) == 0;
}

// The response's headers as the runtime shows them back to the host.
class ResponseHeaders : public ComObject<ResponseHeaders, ICoreWebView2HttpResponseHeaders> {
  public:
    static constexpr const char* name = "HttpResponseHeaders";
    // Holds a counted reference to the response, so this object stays usable after the host has
    // released its own pointer to the response.
    explicit ResponseHeaders(Response* response)
        : response_(Ref<ICoreWebView2WebResourceResponse>::share(response->com())) {}
    static bool offers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2HttpResponseHeaders); }
    static void fill(Table& t) {
        t.AppendHeader = on_ui([](ICoreWebView2HttpResponseHeaders* p, LPCWSTR n, LPCWSTR v) {
            return append(p, n, v);
        });
        t.Contains = on_ui([](ICoreWebView2HttpResponseHeaders* p, LPCWSTR n, BOOL* out) {
            return contains(p, n, out);
        });
        t.GetHeader = on_ui([](ICoreWebView2HttpResponseHeaders* p, LPCWSTR n, LPWSTR* out) {
            return get(p, n, out);
        });
    }

  private:
    // The cast back is valid because the constructor is given a Response and nothing reassigns
    // response_.
    Response& response() { return *Response::from(response_.get()); }
    // Builds a new list on each call, so a header appended through one headers object shows in
    // another made from the same response. The block's lines come first: with "A: 1" in the block
    // and A appended as 2, a lookup of A finds 1.
    std::vector<std::pair<std::wstring, std::wstring>> all() {
        auto lines = parse_block(response().header_block);
        lines.insert(lines.end(), response().appended.begin(), response().appended.end());
        return lines;
    }
    static HRESULT append(ICoreWebView2HttpResponseHeaders* p, LPCWSTR name, LPCWSTR value) {
        // Neither may be null, since a std::wstring is built from each below.
        if (!name || !value) return E_INVALIDARG;
        // The pair goes into the response, not into this object, so it outlasts the headers
        // object. A name that is already there gets a second entry; nothing is replaced.
        from(p)->response().appended.emplace_back(name, value);
        return S_OK;
    }
    static HRESULT contains(ICoreWebView2HttpResponseHeaders* p, LPCWSTR name, BOOL* out) {
        for (const auto& [n, v] : from(p)->all()) {
            if (same_name(n, name)) return give(out, true);
        }
        return give(out, false);
    }
    static HRESULT get(ICoreWebView2HttpResponseHeaders* p, LPCWSTR name, LPWSTR* out) {
        for (const auto& [n, v] : from(p)->all()) {
            // The first match wins. The value belongs to a temporary list that is gone on return,
            // so the host cannot be given a pointer into it.
            if (same_name(n, name)) return hand_out(v, out);
        }
        // A missing header is an error here, while Contains reports it as S_OK with FALSE.
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    Ref<ICoreWebView2WebResourceResponse> response_;
};

}  // namespace

// Getters only: the host sees the address and method the request was made with and cannot change
// them.
void Request::fill(Table& t) {
    t.get_Uri = on_ui([](ICoreWebView2WebResourceRequest* p, LPWSTR* out) {
        return hand_out(from(p)->uri, out);
    });
    t.get_Method = on_ui([](ICoreWebView2WebResourceRequest* p, LPWSTR* out) {
        return hand_out(from(p)->method, out);
    });
    t.get_Content = on_ui([](ICoreWebView2WebResourceRequest*, IStream** out) {
        if (!out) return E_POINTER;
        *out = nullptr;  // a GET has no body
        return S_OK;
    });
}

// Content, status and reason can be replaced after creation, and a later read sees the last value
// put. The header block has no setter; headers are added through the object from get_Headers.
void Response::fill(Table& t) {
    t.get_Content = on_ui([](ICoreWebView2WebResourceResponse* p, IStream** out) {
        return give_ref(from(p)->content, out);
    });
    t.put_Content = on_ui([](ICoreWebView2WebResourceResponse* p, IStream* content) {
        // Sharing takes a reference for the response, so the host may release its own stream
        // pointer after this call.
        from(p)->content = Ref<IStream>::share(content);
        return S_OK;
    });
    t.get_StatusCode = on_ui([](ICoreWebView2WebResourceResponse* p, int* out) {
        if (!out) return E_POINTER;
        *out = from(p)->status;
        return S_OK;
    });
    t.put_StatusCode = on_ui([](ICoreWebView2WebResourceResponse* p, int status) {
        from(p)->status = status;
        return S_OK;
    });
    t.get_ReasonPhrase = on_ui([](ICoreWebView2WebResourceResponse* p, LPWSTR* out) {
        return hand_out(from(p)->reason, out);
    });
    t.put_ReasonPhrase = on_ui([](ICoreWebView2WebResourceResponse* p, LPCWSTR reason) {
        // A null reason is stored as an empty string, because a std::wstring cannot be assigned
        // from a null pointer.
        from(p)->reason = reason ? reason : L"";
        return S_OK;
    });
    t.get_Headers =
        on_ui([](ICoreWebView2WebResourceResponse* p, ICoreWebView2HttpResponseHeaders** out) {
            // Each call makes a new headers object and passes its first reference to the host. Two
            // calls give different pointers that work on the same response.
            if (!out) return E_POINTER;
            *out = ResponseHeaders::make(from(p)).release();
            return S_OK;
        });
}

// The list runs from the oldest interface to the newest, and the last argument says how many of
// them count. Without newer_interfaces the host's query for the second version is turned down, as
// on an older runtime.
bool ResourceArgs::offers(REFIID iid) {
    return chain_offers(iid,
                        {&IID_ICoreWebView2WebResourceRequestedEventArgs,
                         &IID_ICoreWebView2WebResourceRequestedEventArgs2},
                        script().newer_interfaces ? 2 : 1);
}

// One table serves both versions, since the table of a later COM interface starts with the entries
// of the earlier one.
void ResourceArgs::fill(Table& t) {
    using A = ICoreWebView2WebResourceRequestedEventArgs2;
    t.get_Request = on_ui([](A* p, ICoreWebView2WebResourceRequest** out) {
        return give_ref(from(p)->request, out);
    });
    t.get_Response = on_ui([](A* p, ICoreWebView2WebResourceResponse** out) {
        return give_ref(from(p)->response, out);
    });
    t.put_Response = on_ui([](A* p, ICoreWebView2WebResourceResponse* response) {
        // Response::from has meaning only for objects of this class, so a response implemented
        // elsewhere is recorded and refused, and the one set before stays. Null passes the test
        // and takes the place of an earlier response.
        if (response && !Response::ours(response)) {
            record({{"ev", "foreign_response"}});
            return E_INVALIDARG;
        }
        from(p)->response = Ref<ICoreWebView2WebResourceResponse>::share(response);
        return S_OK;
    });
    // The bookkeeping sits in this object's own deferrals field, so each event has its own. The
    // event object goes along as IUnknown.
    t.GetDeferral = on_ui([](A* p, ICoreWebView2Deferral** out) {
        return from(p)->deferrals.take(as_unknown(p), out);
    });
    t.get_ResourceContext = on_ui([](A* p, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
        if (!out) return E_POINTER;
        *out = from(p)->context;
        return S_OK;
    });
    // Independent of the request's context: a script or image request reports the document kind
    // too.
    t.get_RequestedSourceKind = on_ui([](A*, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) {
        if (!out) return E_POINTER;
        *out = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
        return S_OK;
    });
}

void NavigationArgs::fill(Table& t) {
    using A = ICoreWebView2NavigationStartingEventArgs;
    t.get_Uri = on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->uri, out); });
    t.get_IsUserInitiated =
        on_ui([](A* p, BOOL* out) { return give(out, from(p)->user_initiated); });
    // Fixed: a navigation made here is not shown as a redirect, whatever address it carries.
    t.get_IsRedirected = on_ui([](A*, BOOL* out) { return give(out, false); });
    t.get_Cancel = on_ui([](A* p, BOOL* out) { return give(out, from(p)->cancel); });
    t.put_Cancel = on_ui([](A* p, BOOL cancel) {
        // BOOL is an int, so any nonzero value counts as true. A host that puts 5 reads back TRUE,
        // which is 1.
        from(p)->cancel = cancel != FALSE;
        return S_OK;
    });
    t.get_NavigationId = on_ui([](A* p, UINT64* out) {
        if (!out) return E_POINTER;
        *out = from(p)->id;
        return S_OK;
    });
}

// The window's name belongs to the second interface, so the host can reach get_Name by query only
// when the script offers newer interfaces.
bool NewWindowArgs::offers(REFIID iid) {
    return chain_offers(iid,
                        {&IID_ICoreWebView2NewWindowRequestedEventArgs,
                         &IID_ICoreWebView2NewWindowRequestedEventArgs2},
                        script().newer_interfaces ? 2 : 1);
}

void NewWindowArgs::fill(Table& t) {
    using A = ICoreWebView2NewWindowRequestedEventArgs2;
    t.get_Uri = on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->uri, out); });
    t.get_IsUserInitiated =
        on_ui([](A* p, BOOL* out) { return give(out, from(p)->user_initiated); });
    t.get_Handled = on_ui([](A* p, BOOL* out) { return give(out, from(p)->handled); });
    t.put_Handled = on_ui([](A* p, BOOL handled) {
        from(p)->handled = handled != FALSE;
        return S_OK;
    });
    t.get_NewWindow =
        on_ui([](A* p, ICoreWebView2** out) { return give_ref(from(p)->new_window, out); });
    // Storing a window does not set handled; the host has to put both. The reference taken here
    // keeps the window alive for as long as this object holds it.
    t.put_NewWindow = on_ui([](A* p, ICoreWebView2* window) {
        from(p)->new_window = Ref<ICoreWebView2>::share(window);
        return S_OK;
    });
    t.GetDeferral = on_ui([](A* p, ICoreWebView2Deferral** out) {
        return from(p)->deferrals.take(as_unknown(p), out);
    });
    // The name is not held in the object, so it is the same for every request.
    t.get_Name = on_ui([](A*, LPWSTR* out) { return hand_out(L"", out); });
}

// It is all three or only the first; no setting gives exactly two. With the first alone the host
// has the state and the deferral, but not Handled or SavesInProfile, which came with the second
// and third.
bool PermissionArgs::offers(REFIID iid) {
    return chain_offers(iid,
                        {&IID_ICoreWebView2PermissionRequestedEventArgs,
                         &IID_ICoreWebView2PermissionRequestedEventArgs2,
                         &IID_ICoreWebView2PermissionRequestedEventArgs3},
                        script().newer_interfaces ? 3 : 1);
}

void PermissionArgs::fill(Table& t) {
    using A = ICoreWebView2PermissionRequestedEventArgs3;
    t.get_Uri = on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->uri, out); });
    t.get_PermissionKind = on_ui([](A* p, COREWEBVIEW2_PERMISSION_KIND* out) {
        if (!out) return E_POINTER;
        *out = from(p)->kind;
        return S_OK;
    });
    t.get_IsUserInitiated =
        on_ui([](A* p, BOOL* out) { return give(out, from(p)->user_initiated); });
    t.get_State = on_ui([](A* p, COREWEBVIEW2_PERMISSION_STATE* out) {
        if (!out) return E_POINTER;
        *out = from(p)->state;
        return S_OK;
    });
    // The value is stored as given, and the last one put before the object is read is the one that
    // counts.
    t.put_State = on_ui([](A* p, COREWEBVIEW2_PERMISSION_STATE state) {
        from(p)->state = state;
        return S_OK;
    });
    t.GetDeferral = on_ui([](A* p, ICoreWebView2Deferral** out) {
        return from(p)->deferrals.take(as_unknown(p), out);
    });
    t.get_Handled = on_ui([](A* p, BOOL* out) { return give(out, from(p)->handled); });
    t.put_Handled = on_ui([](A* p, BOOL handled) {
        from(p)->handled = handled != FALSE;
        return S_OK;
    });
    t.get_SavesInProfile =
        on_ui([](A* p, BOOL* out) { return give(out, from(p)->saves_in_profile); });
    t.put_SavesInProfile = on_ui([](A* p, BOOL saves) {
        from(p)->saves_in_profile = saves != FALSE;
        return S_OK;
    });
}

// Type, disposition and size are constants; only the address and the cancelled flag differ between
// downloads.
void DownloadOperation::fill(Table& t) {
    using A = ICoreWebView2DownloadOperation;
    t.get_Uri = on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->uri, out); });
    t.get_MimeType =
        on_ui([](A*, LPWSTR* out) { return hand_out(L"application/octet-stream", out); });
    t.get_ContentDisposition = on_ui([](A*, LPWSTR* out) { return hand_out(L"attachment", out); });
    t.get_TotalBytesToReceive = on_ui([](A*, INT64* out) {
        if (!out) return E_POINTER;
        *out = 1024;
        return S_OK;
    });
    // Derived from the cancelled flag alone, so a download is either in progress or interrupted
    // and does not reach the completed state.
    t.get_State = on_ui([](A* p, COREWEBVIEW2_DOWNLOAD_STATE* out) {
        if (!out) return E_POINTER;
        *out = from(p)->cancelled ? COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED
                                  : COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
        return S_OK;
    });
    // One way: nothing in this table clears the flag, and a second call changes nothing.
    t.Cancel = on_ui([](A* p) {
        from(p)->cancelled = true;
        return S_OK;
    });
}

void DownloadArgs::fill(Table& t) {
    using A = ICoreWebView2DownloadStartingEventArgs;
    // Repeated calls give the same operation, so a Cancel through one pointer shows in get_State
    // through another.
    t.get_DownloadOperation = on_ui([](A* p, ICoreWebView2DownloadOperation** out) {
        return give_ref(from(p)->operation, out);
    });
    t.get_Cancel = on_ui([](A* p, BOOL* out) { return give(out, from(p)->cancel); });
    // Separate from the operation's own Cancel: putting TRUE here leaves the operation's state at
    // in progress.
    t.put_Cancel = on_ui([](A* p, BOOL cancel) {
        from(p)->cancel = cancel != FALSE;
        return S_OK;
    });
    t.get_ResultFilePath =
        on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->result_path, out); });
    t.put_ResultFilePath = on_ui([](A* p, LPCWSTR path) {
        // A null path replaces the default path with an empty string; it does not bring the
        // default back.
        from(p)->result_path = path ? path : L"";
        return S_OK;
    });
    t.get_Handled = on_ui([](A* p, BOOL* out) { return give(out, from(p)->handled); });
    t.put_Handled = on_ui([](A* p, BOOL handled) {
        from(p)->handled = handled != FALSE;
        return S_OK;
    });
    t.GetDeferral = on_ui([](A* p, ICoreWebView2Deferral** out) {
        return from(p)->deferrals.take(as_unknown(p), out);
    });
}

void ExternalArgs::fill(Table& t) {
    using A = ICoreWebView2LaunchingExternalUriSchemeEventArgs;
    t.get_Uri = on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->uri, out); });
    t.get_InitiatingOrigin =
        on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->origin, out); });
    t.get_IsUserInitiated =
        on_ui([](A* p, BOOL* out) { return give(out, from(p)->user_initiated); });
    t.get_Cancel = on_ui([](A* p, BOOL* out) { return give(out, from(p)->cancel); });
    // The last value put counts, so a host can cancel first and take it back later, for instance
    // under a deferral.
    t.put_Cancel = on_ui([](A* p, BOOL cancel) {
        from(p)->cancel = cancel != FALSE;
        return S_OK;
    });
    t.GetDeferral = on_ui([](A* p, ICoreWebView2Deferral** out) {
        return from(p)->deferrals.take(as_unknown(p), out);
    });
}

void MessageArgs::fill(Table& t) {
    using A = ICoreWebView2WebMessageReceivedEventArgs;
    t.get_Source = on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->source, out); });
    t.get_WebMessageAsJson =
        on_ui([](A* p, LPWSTR* out) { return hand_out(from(p)->as_json, out); });
    t.TryGetWebMessageAsString = on_ui([](A* p, LPWSTR* out) {
        // The result is cleared before the type check, so a host that ignores the error reads null
        // and can free it without harm. The JSON form stays available for messages that are not
        // strings.
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!from(p)->as_string) return E_INVALIDARG;  // the page posted something else
        return hand_out(*from(p)->as_string, out);
    });
}

void ProcessFailedArgs::fill(Table& t) {
    t.get_ProcessFailedKind = on_ui(
        [](ICoreWebView2ProcessFailedEventArgs* p, COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
            if (!out) return E_POINTER;
            *out = from(p)->kind;
            return S_OK;
        });
}

// Both values were copied in at construction, so they can be read without the browser process
// still being there.
void BrowserExitedArgs::fill(Table& t) {
    using A = ICoreWebView2BrowserProcessExitedEventArgs;
    t.get_BrowserProcessExitKind = on_ui([](A* p, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) {
        if (!out) return E_POINTER;
        *out = from(p)->kind;
        return S_OK;
    });
    t.get_BrowserProcessId = on_ui([](A* p, UINT32* out) {
        if (!out) return E_POINTER;
        *out = from(p)->pid;
        return S_OK;
    });
}

void NavigationCompletedArgs::fill(Table& t) {
    using A = ICoreWebView2NavigationCompletedEventArgs;
    t.get_IsSuccess = on_ui([](A* p, BOOL* out) { return give(out, from(p)->success); });
    // Follows from success alone. A success reports UNKNOWN, as there is no error to name, and
    // every failure reports CONNECTION_ABORTED.
    t.get_WebErrorStatus = on_ui([](A* p, COREWEBVIEW2_WEB_ERROR_STATUS* out) {
        if (!out) return E_POINTER;
        *out = from(p)->success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
        return S_OK;
    });
    t.get_NavigationId = on_ui([](A* p, UINT64* out) {
        if (!out) return E_POINTER;
        *out = from(p)->id;
        return S_OK;
    });
}

}  // namespace nivro::standin
