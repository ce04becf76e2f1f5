#include "com.h"

namespace nivro::standin {

// Looks the IID up in a fixed table and falls back to its GUID text, so an interface missing from
// the table still shows up in the record.
std::string iid_name(REFIID iid) {
// Pairs the address of an IID with its name: STANDIN_IID(ICoreWebView2_2) gives
// &IID_ICoreWebView2_2 and "ICoreWebView2_2".
#define STANDIN_IID(name) \
    { &IID_##name, #name }
    static const std::pair<const IID*, const char*> known[] = {
        STANDIN_IID(ICoreWebView2),
        STANDIN_IID(ICoreWebView2_2),
        STANDIN_IID(ICoreWebView2_3),
        STANDIN_IID(ICoreWebView2_4),
        STANDIN_IID(ICoreWebView2_5),
        STANDIN_IID(ICoreWebView2_6),
        STANDIN_IID(ICoreWebView2_7),
        STANDIN_IID(ICoreWebView2_8),
        STANDIN_IID(ICoreWebView2_9),
        STANDIN_IID(ICoreWebView2_10),
        STANDIN_IID(ICoreWebView2_11),
        STANDIN_IID(ICoreWebView2_12),
        STANDIN_IID(ICoreWebView2_13),
        STANDIN_IID(ICoreWebView2_14),
        STANDIN_IID(ICoreWebView2_15),
        STANDIN_IID(ICoreWebView2_16),
        STANDIN_IID(ICoreWebView2_17),
        STANDIN_IID(ICoreWebView2_18),
        STANDIN_IID(ICoreWebView2_19),
        STANDIN_IID(ICoreWebView2_20),
        STANDIN_IID(ICoreWebView2_21),
        STANDIN_IID(ICoreWebView2_22),
        STANDIN_IID(ICoreWebView2_23),
        STANDIN_IID(ICoreWebView2_24),
        STANDIN_IID(ICoreWebView2_25),
        STANDIN_IID(ICoreWebView2_26),
        STANDIN_IID(ICoreWebView2_27),
        STANDIN_IID(ICoreWebView2Settings),
        STANDIN_IID(ICoreWebView2Settings2),
        STANDIN_IID(ICoreWebView2Settings3),
        STANDIN_IID(ICoreWebView2Settings4),
        STANDIN_IID(ICoreWebView2Settings5),
        STANDIN_IID(ICoreWebView2Settings6),
        STANDIN_IID(ICoreWebView2Settings7),
        STANDIN_IID(ICoreWebView2Settings8),
        STANDIN_IID(ICoreWebView2Settings9),
        STANDIN_IID(ICoreWebView2Controller),
        STANDIN_IID(ICoreWebView2Controller2),
        STANDIN_IID(ICoreWebView2Controller3),
        STANDIN_IID(ICoreWebView2Controller4),
        STANDIN_IID(ICoreWebView2Environment),
        STANDIN_IID(ICoreWebView2Environment2),
        STANDIN_IID(ICoreWebView2Environment3),
        STANDIN_IID(ICoreWebView2Environment14),
        STANDIN_IID(ICoreWebView2EnvironmentOptions),
        STANDIN_IID(ICoreWebView2EnvironmentOptions2),
        STANDIN_IID(ICoreWebView2EnvironmentOptions3),
        STANDIN_IID(ICoreWebView2EnvironmentOptions4),
        STANDIN_IID(ICoreWebView2EnvironmentOptions5),
        STANDIN_IID(ICoreWebView2EnvironmentOptions6),
        STANDIN_IID(ICoreWebView2EnvironmentOptions7),
        STANDIN_IID(ICoreWebView2EnvironmentOptions8),
        STANDIN_IID(ICoreWebView2WebResourceRequestedEventArgs),
        STANDIN_IID(ICoreWebView2WebResourceRequestedEventArgs2),
        STANDIN_IID(ICoreWebView2NewWindowRequestedEventArgs),
        STANDIN_IID(ICoreWebView2NewWindowRequestedEventArgs2),
        STANDIN_IID(ICoreWebView2NewWindowRequestedEventArgs3),
        STANDIN_IID(ICoreWebView2PermissionRequestedEventArgs),
        STANDIN_IID(ICoreWebView2PermissionRequestedEventArgs2),
        STANDIN_IID(ICoreWebView2PermissionRequestedEventArgs3),
        STANDIN_IID(ICoreWebView2NavigationStartingEventArgs),
        STANDIN_IID(ICoreWebView2NavigationStartingEventArgs2),
        STANDIN_IID(ICoreWebView2NavigationStartingEventArgs3),
        STANDIN_IID(ICoreWebView2WebMessageReceivedEventArgs),
        STANDIN_IID(ICoreWebView2WebMessageReceivedEventArgs2),
        STANDIN_IID(ICoreWebView2DownloadStartingEventArgs),
        STANDIN_IID(ICoreWebView2LaunchingExternalUriSchemeEventArgs),
        STANDIN_IID(ICoreWebView2Frame),
        STANDIN_IID(ICoreWebView2Frame2),
    };
#undef STANDIN_IID
    for (const auto& [id, name] : known) {
        if (IsEqualIID(iid, *id)) return name;
    }
    // GUID text takes 38 characters with its braces, 39 with the terminating null, so 40 is
    // enough.
    wchar_t text[40];
    StringFromGUID2(iid, text, 40);
    return utf8(text);
}

// UiOnly returns this result instead of running the method, so a refused call changes nothing in
// the object.
HRESULT wrong_thread(const char* method) {
    record({{"ev", "wrong_thread"}, {"method", method}});
    return RPC_E_WRONG_THREAD;
}

// The slot counts from 0 and includes the three IUnknown methods, so an interface's first method
// of its own is slot 3.
void record_not_implemented(const char* object, size_t slot) {
    record({{"ev", "not_implemented"}, {"object", object}, {"slot", slot}});
}

// One counter serves all events of the object: a first handler gets token 1 and the next gets 2,
// even for another event. Tokens are not reused after a removal, and 0 is never given out.
HRESULT Events::add(const char* event, IUnknown* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_INVALIDARG;
    token->value = next_token_++;
    entries_.push_back({event, token->value, Ref<IUnknown>::share(handler)});
    record({{"ev", "add_handler"}, {"object", object_}, {"event", event}, {"token", token->value}});
    return S_OK;
}

// Event and token must both match. An unknown token also returns S_OK; only the record's found
// field shows the difference.
HRESULT Events::remove(const char* event, EventRegistrationToken token) {
    bool found = false;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->event == event && it->token == token.value) {
            // The erase invalidates the iterator, so the loop must stop here.
            entries_.erase(it);
            found = true;
            break;
        }
    }
    record({{"ev", "remove_handler"},
            {"object", object_},
            {"event", event},
            {"token", token.value},
            {"found", found}});
    return S_OK;
}

// One deferral of one event: Complete() lets the runtime go on with the event's default.
class Deferral : public ComObject<Deferral, ICoreWebView2Deferral> {
  public:
    static constexpr const char* name = "Deferral";
    // The plain pointer to the counter stays valid only while the owner lives, which is why the
    // deferral holds a reference to the owner.
    Deferral(IUnknown* owner, Deferrals* deferrals)
        : owner_(Ref<IUnknown>::share(owner)), deferrals_(deferrals) {}
    // A deferral released without Complete() is only recorded. The count is not lowered, so the
    // event's settled function does not run.
    ~Deferral() override {
        if (!completed_) record({{"ev", "deferral_dropped"}});
    }
    static bool offers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2Deferral); }
    static void fill(Table& t) {
        t.Complete = on_ui([](ICoreWebView2Deferral* p) { return complete(p); });
    }

  private:
    static HRESULT complete(ICoreWebView2Deferral* p) {
        Deferral* self = from(p);
        // A second Complete() is refused, because counting it would settle the event while another
        // deferral is still open.
        if (self->completed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        self->completed_ = true;
        self->deferrals_->one_done();
        return S_OK;
    }
    Ref<IUnknown> owner_;
    Deferrals* deferrals_;
    bool completed_ = false;
};

HRESULT Deferrals::take(IUnknown* owner, ICoreWebView2Deferral** out) {
    // Checked before the counts change, since a deferral nobody receives could never be completed.
    if (!out) return E_POINTER;
    // This count never falls, so taken() stays true after the deferrals are complete.
    ++taken_;
    ++outstanding_;
    *out = Deferral::make(owner, this).release();
    return S_OK;
}

// Gives up the count of 1 that outstanding_ starts with, so it must be called once per event,
// after the last handler returns. Until then a deferral completed inside a handler can't settle
// the event.
void Deferrals::dispatched() {
    one_done();
}

// With one deferral the count goes from 1 to 2 when it is taken, to 1 when the handlers return and
// to 0 on Complete(). The function is moved out, so it is posted at most once, and it runs later
// rather than inside the host's call.
void Deferrals::one_done() {
    if (--outstanding_ == 0 && settled) post(std::exchange(settled, nullptr));
}

}  // namespace nivro::standin
