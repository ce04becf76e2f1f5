#pragma once

// The stand-in is written against the SDK's C declarations (CINTERFACE, set for the whole
// target): an object is a table of function pointers, so a method the host never uses
// needs no line of code here, only a slot that answers E_NOTIMPL.
#include <windows.h>

#include <objbase.h>

#include <WebView2.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime.h"

namespace nivro::standin {

// One reference to an interface in C form, released when it goes.
template <typename T>
class Ref {
  public:
    Ref() = default;
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref share(T* p) {
        if (p) p->lpVtbl->AddRef(p);
        return adopt(p);
    }
    Ref(const Ref& o) : Ref(share(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->lpVtbl->Release(p);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    // A new reference for an out parameter.
    T* hand_out() const { return share(p_).release(); }
    T* release() { return std::exchange(p_, nullptr); }

  private:
    T* p_ = nullptr;
};

// Every interface pointer starts with its table, as IUnknown's does.
template <typename T>
IUnknown* as_unknown(T* p) {
    return reinterpret_cast<IUnknown*>(p);
}
template <typename T>
T* as(void* p) {
    return static_cast<T*>(p);
}

std::string iid_name(REFIID iid);

// A method the host calls from a thread other than the one that made the environment
// is refused as the runtime refuses it, and recorded.
HRESULT wrong_thread(const char* method);
template <typename Method, typename Pointer>
struct UiOnly;
template <typename Method, typename This, typename... A>
struct UiOnly<Method, HRESULT (*)(This*, A...)> {
    static HRESULT STDMETHODCALLTYPE call(This* self, A... a) {
        if (!on_ui_thread()) return wrong_thread(__PRETTY_FUNCTION__);
        return Method{}(self, a...);
    }
};
// A table slot from a lambda without captures.
template <typename Method>
auto on_ui(Method) {
    return &UiOnly<Method, decltype(+Method{})>::call;
}

void record_not_implemented(const char* object, size_t slot);

// Answers E_NOTIMPL for one slot of a table. x64 has one calling convention in which
// the caller owns the arguments, so this one signature can stand in any slot.
template <typename Self, size_t Slot>
HRESULT STDMETHODCALLTYPE not_implemented(void*) {
    record_not_implemented(Self::name, Slot);
    return E_NOTIMPL;
}

// A COM object with one interface chain: `Iface` is the newest interface it has a table
// for; Self::offers(iid) says which of the chain's IIDs it answers, Self::fill(table)
// sets the slots it implements.
template <typename Self, typename Iface>
class ComObject {
  public:
    using Interface = Iface;
    using Table = std::remove_const_t<std::remove_pointer_t<decltype(Iface::lpVtbl)>>;

    // The tables are shared and never written to; the C declarations just lack the const.
    ComObject() : face_{{const_cast<Table*>(table())}, static_cast<Self*>(this)} {}
    virtual ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    Iface* com() { return &face_.iface; }
    template <typename T>
    T* com_as() {
        return reinterpret_cast<T*>(com());
    }
    static Self* from(const void* p) { return static_cast<const Face*>(p)->self; }
    // The object behind `p` when it is one of this class (the host might hand back an
    // object of its own where the runtime expects one of its own).
    static Self* ours(const void* p) {
        if (!p || static_cast<const Face*>(p)->iface.lpVtbl != table()) return nullptr;
        return from(p);
    }

    // A new object, owned by the reference returned.
    template <typename... A>
    static Ref<Iface> make(A&&... args) {
        auto* object = new Self(std::forward<A>(args)...);
        return Ref<Iface>::adopt(object->com());
    }

  protected:
    // The IIDs of the chain up to the newest offered; IUnknown always.
    static bool chain_offers(REFIID iid, std::initializer_list<const IID*> chain, size_t offered) {
        size_t i = 0;
        for (const IID* one : chain) {
            if (i++ < offered && IsEqualIID(iid, *one)) return true;
        }
        return false;
    }

  private:
    struct Face {
        Iface iface;
        Self* self;
    };

    static HRESULT STDMETHODCALLTYPE query(Iface* p, REFIID iid, void** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        const bool yes = IsEqualIID(iid, IID_IUnknown) || Self::offers(iid);
        if (!IsEqualIID(iid, IID_IUnknown)) {
            record(
                {{"ev", "qi"}, {"object", Self::name}, {"iid", iid_name(iid)}, {"offered", yes}});
        }
        if (!yes) return E_NOINTERFACE;
        from(p)->refs_.fetch_add(1);
        *out = p;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE add_ref(Iface* p) { return from(p)->refs_.fetch_add(1) + 1; }
    static ULONG STDMETHODCALLTYPE release(Iface* p) {
        Self* self = from(p);
        const ULONG left = self->refs_.fetch_sub(1) - 1;
        if (left == 0) delete self;  // a COM object ends with its last reference
        return left;
    }

    template <size_t... I>
    static Table stubs(std::index_sequence<I...>) {
        using Slot = HRESULT(STDMETHODCALLTYPE*)(void*);
        const std::array<Slot, sizeof...(I)> slots{&not_implemented<Self, I>...};
        Table t;
        std::memcpy(&t, slots.data(), sizeof t);
        return t;
    }
    static const Table* table() {
        static const Table t = [] {
            static_assert(sizeof(Table) % sizeof(void*) == 0);
            Table made = stubs(std::make_index_sequence<sizeof(Table) / sizeof(void*)>{});
            made.QueryInterface = query;
            made.AddRef = add_ref;
            made.Release = release;
            Self::fill(made);
            return made;
        }();
        return &t;
    }

    Face face_;
    std::atomic<ULONG> refs_{1};
};

// Event handlers by event name, with the tokens the runtime hands out.
class Events {
  public:
    explicit Events(const char* object) : object_(object) {}
    HRESULT add(const char* event, IUnknown* handler, EventRegistrationToken* token);
    HRESULT remove(const char* event, EventRegistrationToken token);
    // The handlers as they are now: one may remove itself while the event runs.
    template <typename Handler>
    std::vector<Ref<Handler>> handlers(const char* event) const {
        std::vector<Ref<Handler>> out;
        for (const auto& e : entries_) {
            if (e.event == event)
                out.push_back(Ref<Handler>::share(reinterpret_cast<Handler*>(e.handler.get())));
        }
        return out;
    }

  private:
    struct Entry {
        std::string event;
        INT64 token;
        Ref<IUnknown> handler;
    };
    const char* object_;
    std::vector<Entry> entries_;
    INT64 next_token_ = 1;
};

// add_Name and remove_Name of an event kept in the object's `events`.
#define STANDIN_EVENT(table, Iface, Name, Handler)                                             \
    (table).add_##Name = on_ui([](Iface* p, Handler* handler, EventRegistrationToken* token) { \
        return from(p)->events.add(#Name, as_unknown(handler), token);                         \
    });                                                                                        \
    (table).remove_##Name = on_ui([](Iface* p, EventRegistrationToken token) {                 \
        return from(p)->events.remove(#Name, token);                                           \
    })

// Event arguments whose handler may ask for time (GetDeferral): `settled` runs, posted,
// once the handlers have returned and every deferral taken is complete.
class Deferrals {
  public:
    // `owner`: the arguments object, kept alive by each deferral.
    HRESULT take(IUnknown* owner, ICoreWebView2Deferral** out);
    // The handlers have returned.
    void dispatched();
    bool taken() const { return taken_ > 0; }
    std::function<void()> settled;

  private:
    friend class Deferral;
    void one_done();
    int outstanding_ = 1;
    int taken_ = 0;
};

}  // namespace nivro::standin
