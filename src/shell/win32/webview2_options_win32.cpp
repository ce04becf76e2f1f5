/*
 * Implements the COM options object for creating a WebView2 environment, with the page's custom
 * scheme already registered in it. make_environment_options() creates an EnvironmentOptions, whose
 * constructor adds one SchemeRegistration for the page's scheme and origin. The getters hand out
 * copies in COM task memory or counted references, so what a receiver holds does not depend on
 * later changes to these objects. Both classes take their lifetime from RefCounted.
 */
#include "shell/win32/webview2_options_win32.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/text_win32.h"
#include "shell/page_origin.h"

namespace nivro::shell {
namespace {

// Reference counting shared by the two objects below.
class RefCounted {
  protected:
    // Virtual because release() deletes through this base, and the derived object's strings and
    // references must be freed as well.
    virtual ~RefCounted() = default;
    ULONG add_ref() { return ++refs_; }
    ULONG release() {
        // The result is kept in a local, as `refs_` no longer exists after the delete.
        const ULONG left = --refs_;
        if (left == 0) delete this;  // COM objects end themselves with their last reference
        return left;
    }

  private:
    // Starts at one, the reference `new` gives its caller. Both creations below pass it to
    // ComPtr::adopt, so no extra AddRef is made there.
    std::atomic<ULONG> refs_{1};
};

// Gives the receiver its own copy to free with CoTaskMemFree. A null copy is reported as lack of
// memory.
HRESULT copy_out(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = co_task_string(text.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// A string option never set is null, as the SDK's own options object hands it out.
HRESULT copy_out(const std::optional<std::wstring>& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    if (!text) {
        *out = nullptr;
        return S_OK;
    }
    return copy_out(*text, out);
}

// Null becomes "not set" while an empty string stays a set value, so a getter returns the same
// distinction that the setter was given.
std::optional<std::wstring> option_text(LPCWSTR value) {
    return value ? std::optional<std::wstring>(value) : std::nullopt;
}

// Describes one custom scheme: its name, the origins allowed to use it and two flags.
class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration, RefCounted {
  public:
    SchemeRegistration(std::wstring scheme, std::vector<std::wstring> origins)
        : scheme_(std::move(scheme)), origins_(std::move(origins)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2CustomSchemeRegistration)) {
            *out = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
            // QueryInterface hands out a new reference, which the receiver must release.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        return copy_out(scheme_, name);
    }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
        if (!value) return E_POINTER;
        *value = secure_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override {
        secure_ = value;
        return S_OK;
    }
    // Returns an array and strings that are allocated separately, so the receiver frees each
    // string and then the array. The outputs stay at zero and null until every copy has succeeded.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        if (!count || !origins) return E_POINTER;
        *count = 0;
        *origins = nullptr;
        if (origins_.empty()) return S_OK;
        auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(origins_.size() * sizeof(LPWSTR)));
        if (!list) return E_OUTOFMEMORY;
        for (size_t i = 0; i < origins_.size(); ++i) {
            list[i] = co_task_string(origins_[i].c_str());
            if (!list[i]) {
                // Only the entries before `i` hold strings: if the third copy fails, `i` is 2 and
                // entries 0 and 1 are freed.
                for (size_t j = 0; j < i; ++j) CoTaskMemFree(list[j]);
                CoTaskMemFree(list);
                return E_OUTOFMEMORY;
            }
        }
        *count = static_cast<UINT32>(origins_.size());
        *origins = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
        // A null array is accepted with a count of zero, which empties the list.
        if (count && !origins) return E_POINTER;
        origins_.assign(origins, origins + count);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
        if (!value) return E_POINTER;
        *value = authority_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override {
        authority_ = value;
        return S_OK;
    }

  private:
    std::wstring scheme_;
    std::vector<std::wstring> origins_;
    // As a secure scheme the page's origin counts as a secure context, like https.
    BOOL secure_ = TRUE;
    BOOL authority_ = TRUE;
};

// One object behind two COM interfaces. Each base has its own IUnknown part, so AddRef and Release
// are overridden once for both.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4,
                                 RefCounted {
  public:
    // The page's own origin is the only one put on the scheme's allowed list.
    EnvironmentOptions() {
        const std::wstring scheme = platform::widen(page_scheme);
        schemes_.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(
            new SchemeRegistration(scheme, {platform::widen(page_origin)})));
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        // COM compares objects by their IUnknown pointer, so that request must always get the same
        // base. The explicit casts matter because the two interfaces lie at different addresses
        // within the object.
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
            *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
            *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        add_ref();
        return S_OK;
    }
    // Both interfaces share one count.
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy_out(arguments_, value);
    }
    // Null clears the option, and the getter then returns null with S_OK.
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        arguments_ = option_text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        return copy_out(language_, value);
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        language_ = option_text(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy_out(target_version_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        target_version_ = option_text(value);
        return S_OK;
    }
    // Always answers FALSE: the setter accepts a value without storing it.
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return S_OK;
    }

    // Ownership is handed over in two parts: the receiver frees the array with CoTaskMemFree and
    // releases each registration in it.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        if (!count || !registrations) return E_POINTER;
        *count = 0;
        *registrations = nullptr;
        if (schemes_.empty()) return S_OK;
        // Allocated before any AddRef, so running out of memory leaves no reference to undo.
        auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (!list) return E_OUTOFMEMORY;
        for (size_t i = 0; i < schemes_.size(); ++i) {
            list[i] = schemes_[i].get();
            list[i]->AddRef();  // the receiver releases each one
        }
        *count = static_cast<UINT32>(schemes_.size());
        *registrations = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
        UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) override {
        if (count && !registrations) return E_POINTER;
        // The new list replaces the old one, including the page's registration made by the
        // constructor. A count of zero leaves no custom scheme.
        schemes_.clear();
        for (UINT32 i = 0; i < count; ++i) schemes_.emplace_back(registrations[i]);
        return S_OK;
    }

  private:
    // Unlike the target version below, the arguments and the language start unset and are read as
    // null.
    std::optional<std::wstring> arguments_;
    std::optional<std::wstring> language_;
    // The runtime version the SDK was made for, as the SDK's own options object says.
    std::optional<std::wstring> target_version_ = NIVRO_WEBVIEW2_TARGET_VERSION;
    std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

}  // namespace

// The returned pointer holds the only reference to the new object, which lives on as long as this
// or a later reference is held.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options() {
    return ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
}

}  // namespace nivro::shell
