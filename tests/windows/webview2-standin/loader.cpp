// The loader's exports and the environment: what the host reads first, and what it
// gets when the script lets the runtime start.
#include <shobjidl.h>

#include "event_args.h"
#include "objects.h"

namespace nivro::standin {
namespace {

// HRESULT is a signed long, so it is cast to match %lX. E_POINTER gives "0x80004003", 10
// characters, which fits the buffer with its terminator.
std::string hex(HRESULT code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

// What a string getter answers, the string freed as its caller must.
template <typename Getter>
json string_of(Getter get) {
    // Starts null so that the free below does nothing when the getter fails without setting it.
    LPWSTR text = nullptr;
    const HRESULT code = get(&text);
    // A failed getter is logged as its error code in hex, so it does not look like a null string.
    // The text is turned into JSON before it is freed.
    json out = FAILED(code) ? json(hex(code)) : text_or_null(text);
    CoTaskMemFree(text);
    return out;
}

template <typename Getter>
json flag_of(Getter get) {
    BOOL value = FALSE;
    const HRESULT code = get(&value);
    // The type tells the outcome apart: a boolean is the host's answer, a string is the error
    // code.
    return FAILED(code) ? json(hex(code)) : json(value != FALSE);
}

template <typename T>
Ref<T> query(ICoreWebView2EnvironmentOptions* options, REFIID iid) {
    Ref<T> out;
    // The result code is not needed: a failed QueryInterface has to set the pointer to null, and
    // the callers test the Ref.
    options->lpVtbl->QueryInterface(options, iid, reinterpret_cast<void**>(out.put()));
    return out;
}

json scheme_of(ICoreWebView2CustomSchemeRegistration* r) {
    json out;
    out["name"] = string_of([r](LPWSTR* v) { return r->lpVtbl->get_SchemeName(r, v); });
    out["treat_as_secure"] = flag_of([r](BOOL* v) { return r->lpVtbl->get_TreatAsSecure(r, v); });
    out["has_authority"] =
        flag_of([r](BOOL* v) { return r->lpVtbl->get_HasAuthorityComponent(r, v); });
    UINT32 count = 0;
    // The host allocates both the array and each string in it, and the caller frees both: every
    // string after it is copied into the log, then the array.
    LPWSTR* origins = nullptr;
    const HRESULT code = r->lpVtbl->GetAllowedOrigins(r, &count, &origins);
    if (FAILED(code)) {
        out["allowed_origins"] = hex(code);
    } else {
        out["allowed_origins"] = json::array();
        for (UINT32 i = 0; i < count; ++i) {
            out["allowed_origins"].push_back(text_or_null(origins[i]));
            CoTaskMemFree(origins[i]);
        }
        CoTaskMemFree(origins);
    }
    return out;
}

// Everything the runtime reads from the host's options object, while the call lasts.
json read_options(ICoreWebView2EnvironmentOptions* o) {
    // Passing no options is allowed and is logged as null, not as an object with empty fields.
    if (!o) return nullptr;
    json out;
    // Grows by one name for each further interface the host's object answers to, so the log also
    // shows which versions it implements.
    out["interfaces"] = json::array({"ICoreWebView2EnvironmentOptions"});
    out["additional_browser_arguments"] =
        string_of([o](LPWSTR* v) { return o->lpVtbl->get_AdditionalBrowserArguments(o, v); });
    out["language"] = string_of([o](LPWSTR* v) { return o->lpVtbl->get_Language(o, v); });
    out["target_compatible_browser_version"] =
        string_of([o](LPWSTR* v) { return o->lpVtbl->get_TargetCompatibleBrowserVersion(o, v); });
    out["allow_single_sign_on"] = flag_of(
        [o](BOOL* v) { return o->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(o, v); });
    // Each version is asked of the base object by itself, so an object that has the fourth but not
    // the third is still read in full. The reference is dropped at the end of its if block.
    if (auto o2 =
            query<ICoreWebView2EnvironmentOptions2>(o, IID_ICoreWebView2EnvironmentOptions2)) {
        out["interfaces"].push_back("ICoreWebView2EnvironmentOptions2");
        out["exclusive_user_data_folder_access"] = flag_of(
            [&o2](BOOL* v) { return o2->lpVtbl->get_ExclusiveUserDataFolderAccess(o2.get(), v); });
    }
    if (auto o3 =
            query<ICoreWebView2EnvironmentOptions3>(o, IID_ICoreWebView2EnvironmentOptions3)) {
        out["interfaces"].push_back("ICoreWebView2EnvironmentOptions3");
        out["custom_crash_reporting"] = flag_of(
            [&o3](BOOL* v) { return o3->lpVtbl->get_IsCustomCrashReportingEnabled(o3.get(), v); });
    }
    if (auto o4 =
            query<ICoreWebView2EnvironmentOptions4>(o, IID_ICoreWebView2EnvironmentOptions4)) {
        out["interfaces"].push_back("ICoreWebView2EnvironmentOptions4");
        UINT32 count = 0;
        ICoreWebView2CustomSchemeRegistration** list = nullptr;
        const HRESULT code = o4->lpVtbl->GetCustomSchemeRegistrations(o4.get(), &count, &list);
        if (FAILED(code)) {
            out["schemes"] = hex(code);
        } else {
            out["schemes"] = json::array();
            for (UINT32 i = 0; i < count; ++i) {
                // The host hands over one reference with each entry. Adopt takes it without adding
                // another, and it is released at the end of the pass.
                auto one = Ref<ICoreWebView2CustomSchemeRegistration>::adopt(list[i]);
                // A null entry is logged as null, so the positions in the log match those in the
                // host's list.
                out["schemes"].push_back(one ? scheme_of(one.get()) : json());
            }
            // Frees only the array; its entries were released in the loop.
            CoTaskMemFree(list);
        }
    }
    if (auto o5 =
            query<ICoreWebView2EnvironmentOptions5>(o, IID_ICoreWebView2EnvironmentOptions5)) {
        out["interfaces"].push_back("ICoreWebView2EnvironmentOptions5");
        out["tracking_prevention"] = flag_of(
            [&o5](BOOL* v) { return o5->lpVtbl->get_EnableTrackingPrevention(o5.get(), v); });
    }
    if (auto o6 =
            query<ICoreWebView2EnvironmentOptions6>(o, IID_ICoreWebView2EnvironmentOptions6)) {
        out["interfaces"].push_back("ICoreWebView2EnvironmentOptions6");
        out["browser_extensions"] = flag_of(
            [&o6](BOOL* v) { return o6->lpVtbl->get_AreBrowserExtensionsEnabled(o6.get(), v); });
    }
    return out;
}

// WEBVIEW2_DEFAULT_BACKGROUND_COLOR: "a hex value that can optionally prepend a 0x", alpha
// first; fewer than 8 digits leave the alpha 00. Anything else is not a colour.
std::optional<COREWEBVIEW2_COLOR> background_from_environment() {
    wchar_t text[64];
    const DWORD n = GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", text, 64);
    // Zero means unset or empty. When the buffer is too small the call returns the size needed, at
    // least 64 here, and the buffer is not to be used.
    if (n == 0 || n >= 64) return std::nullopt;
    std::wstring value(text, n);
    // Only a prefix with something after it is removed. A bare "0x" stays, and its x is then
    // turned down as a digit.
    if (value.size() > 2 && value[0] == L'0' && (value[1] == L'x' || value[1] == L'X')) value.erase(0, 2);
    // More than 8 digits would not fit into 32 bits.
    if (value.empty() || value.size() > 8) return std::nullopt;
    UINT32 argb = 0;
    for (wchar_t c : value) {
        int digit = -1;
        if (c >= L'0' && c <= L'9') digit = c - L'0';
        if (c >= L'a' && c <= L'f') digit = c - L'a' + 10;
        if (c >= L'A' && c <= L'F') digit = c - L'A' + 10;
        if (digit < 0) return std::nullopt;
        // Each digit moves the earlier ones up by 4 bits. "0xFF8000" ends as 00FF8000, which the
        // return splits into alpha 0, red 255, green 128 and blue 0.
        argb = argb << 4 | static_cast<UINT32>(digit);
    }
    return COREWEBVIEW2_COLOR{static_cast<BYTE>(argb >> 24), static_cast<BYTE>(argb >> 16),
                              static_cast<BYTE>(argb >> 8), static_cast<BYTE>(argb)};
}

// The process's own AppUserModelID, which the runtime reads first for its overrides; the
// system's error where it keeps none.
json process_app_id() {
    // Null at the start, so the free is harmless when the call fails.
    PWSTR id = nullptr;
    const HRESULT code = GetCurrentProcessExplicitAppUserModelID(&id);
    json out = FAILED(code) ? json(hex(code)) : text_or_null(id);
    CoTaskMemFree(id);
    return out;
}

}  // namespace

// With newer_interfaces off only the base interface is offered. BrowserProcessExited came with the
// fifth, so such a host cannot reach that event by query.
bool Environment::offers(REFIID iid) {
    return chain_offers(iid,
                        {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2,
                         &IID_ICoreWebView2Environment3, &IID_ICoreWebView2Environment4,
                         &IID_ICoreWebView2Environment5, &IID_ICoreWebView2Environment6,
                         &IID_ICoreWebView2Environment7, &IID_ICoreWebView2Environment8,
                         &IID_ICoreWebView2Environment9, &IID_ICoreWebView2Environment10,
                         &IID_ICoreWebView2Environment11, &IID_ICoreWebView2Environment12,
                         &IID_ICoreWebView2Environment13, &IID_ICoreWebView2Environment14},
                        script().newer_interfaces ? 14 : 1);
}

void Environment::fill(Table& t) {
    using E = ICoreWebView2Environment14;
    t.CreateCoreWebView2Controller = on_ui(
        [](E* p, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
            // Empty at the start, so a parent that is no window is logged with an empty class
            // name.
            wchar_t cls[64] = L"";
            GetClassNameW(parent, cls, 64);
            // Logged before the checks, so a call that is then refused appears as well.
            record({{"ev", "create_controller"},
                    {"parent_is_window", IsWindow(parent) != FALSE},
                    {"parent_class", utf8(cls)}});
            if (!handler) return E_POINTER;
            if (!IsWindow(parent)) return E_INVALIDARG;
            // The handler is called from a posted task after this method has returned, so it needs
            // a reference of its own until then.
            auto done =
                Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
            // Static, so it counts refusals over all environments in the process.
            static int refused = 0;
            const auto& refusal = script().controller_refusal;
            // Negative times refuses every call. With times 2, the first two calls find refused at
            // 0 and 1 and fail, and the third goes through.
            if (refusal && (refusal->times < 0 || refused < refusal->times)) {
                ++refused;
                // The script picks between two ways to fail: the code returned at once with the
                // handler left uncalled, or S_OK now and the code later through the handler.
                if (!refusal->through_handler) return refusal->code;
                post([done, code = refusal->code] {
                    done->lpVtbl->Invoke(done.get(), code, nullptr);
                });
                return S_OK;
            }
            // The task holds the environment too, so the host may release it before the controller
            // arrives. The cast works because the latest interface's table begins with the base
            // interface's entries.
            auto environment = Ref<ICoreWebView2Environment>::share(
                reinterpret_cast<ICoreWebView2Environment*>(p));
            post([done, environment, parent] {
                // Made in the task and released after Invoke, so the host has to add a reference
                // inside its handler to keep the controller.
                auto controller = Controller::make(environment, parent);
                done->lpVtbl->Invoke(done.get(), S_OK,
                                     reinterpret_cast<ICoreWebView2Controller*>(controller.get()));
            });
            return S_OK;
        });
    t.CreateWebResourceResponse =
        on_ui([](E*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                 ICoreWebView2WebResourceResponse** out) {
            // Null reason and headers are accepted, as the Response constructor turns them into
            // empty strings. The new object's first reference goes to the host.
            if (!out) return E_POINTER;
            *out = Response::make(content, status, reason, headers).release();
            return S_OK;
        });
    // Reads the version of the browser this environment was made with, while the exported version
    // query reads the script.
    t.get_BrowserVersionString =
        on_ui([](E* p, LPWSTR* out) { return hand_out(wide(from(p)->browser->version), out); });
    STANDIN_EVENT(t, E, NewBrowserVersionAvailable,
                  ICoreWebView2NewBrowserVersionAvailableEventHandler);
    STANDIN_EVENT(t, E, BrowserProcessExited, ICoreWebView2BrowserProcessExitedEventHandler);
}

}  // namespace nivro::standin

using nivro::standin::json;

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
    using namespace nivro::standin;
    record({{"ev", "version_query"}, {"browser_folder", text_or_null(browser_folder)}});
    // The result is cleared before the script is consulted, so the host reads null when the query
    // fails.
    if (!version) return E_POINTER;
    *version = nullptr;
    // Creating an environment makes the same test, so a host that skips this query meets the same
    // error there.
    if (!script().version) return script().version_error;
    return hand_out(wide(*script().version), version);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    using namespace nivro::standin;
    // Takes no argument, so the calling thread is the one it can adopt. It comes before anything
    // is posted and before an object with on_ui methods is made.
    adopt_ui_thread();
    // The options are read here, during the call, since the host may drop them afterwards. The
    // record comes ahead of the checks, so failed attempts are logged too.
    record({{"ev", "environment"},
            {"browser_folder", text_or_null(browser_folder)},
            {"user_data_folder", text_or_null(user_data_folder)},
            {"options", read_options(options)},
            {"app_user_model_id", process_app_id()}});
    if (!handler) return E_POINTER;
    if (!script().version) return script().version_error;
    auto done = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
    // Unlike the controller's refusal this one has no count: while the script holds it, every call
    // is refused.
    if (const auto& refusal = script().environment_refusal) {
        if (!refusal->through_handler) return refusal->code;
        post([done, code = refusal->code] { done->lpVtbl->Invoke(done.get(), code, nullptr); });
        return S_OK;
    }
    // The folder is copied because the host's pointer is good only for the length of the call;
    // null becomes an empty string. The background variable is read now, so a change made before
    // the task runs has no effect.
    post([done, folder = std::wstring(user_data_folder ? user_data_folder : L""),
          background = background_from_environment()] {
        // The user data folder alone picks the browser; browser_folder is only logged.
        auto environment = Environment::make(browser_for(folder));
        // Set before the handler runs, because the host may ask for a controller from inside it.
        Environment::from(environment.get())->first_background = background;
        done->lpVtbl->Invoke(done.get(), S_OK,
                             reinterpret_cast<ICoreWebView2Environment*>(environment.get()));
    });
    // S_OK means only that the request was taken; the environment arrives through the handler.
    return S_OK;
}
