#pragma once

#include <objbase.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <utility>

namespace nivro::shell {

// An owning COM pointer: one reference, released when it goes.
template <typename T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a reference of its own.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Wraps a pointer whose reference the caller hands over.
    static ComPtr adopt(T* p) {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an out parameter: what it held is released first.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    // The same object under another interface; empty when it does not offer it.
    template <typename U>
    ComPtr<U> query(REFIID iid) const {
        ComPtr<U> r;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(r.put()));
        return r;
    }

  private:
    T* p_ = nullptr;
};

// A COM handler object (an interface with one Invoke) around a function.
template <typename Interface, typename Invoke>
class ComCallback;

template <typename Interface, typename... Args>
class ComCallback<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
  public:
    ComCallback(REFIID iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;  // COM objects end themselves with their last reference
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

  private:
    std::atomic<ULONG> refs_{1};
    IID iid_;
    std::function<HRESULT(Args...)> fn_;
};

// callback<ICoreWebView2XHandler>(IID_ICoreWebView2XHandler, [](...) { ... })
template <typename Interface, typename Fn>
ComPtr<Interface> callback(REFIID iid, Fn&& fn) {
    using Object = ComCallback<Interface, decltype(&Interface::Invoke)>;
    return ComPtr<Interface>::adopt(new Object(iid, std::forward<Fn>(fn)));
}

// A copy of `text` in memory the receiver frees with CoTaskMemFree.
inline wchar_t* co_task_string(const wchar_t* text) {
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (copy) memcpy(copy, text, bytes);
    return copy;
}

// A string the callee allocated with CoTaskMemAlloc.
struct CoTaskString {
    wchar_t* text = nullptr;
    CoTaskString() = default;
    CoTaskString(const CoTaskString&) = delete;
    CoTaskString& operator=(const CoTaskString&) = delete;
    ~CoTaskString() { CoTaskMemFree(text); }
    wchar_t** put() {
        CoTaskMemFree(std::exchange(text, nullptr));
        return &text;
    }
};

}  // namespace nivro::shell
