// What every object of the stand-in shares: the script it follows, the record it
// writes, and the UI thread its completions and events are posted to.
#include "runtime.h"

#include <objbase.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace nivro::standin {
namespace {

// The first call gives the size with the terminator, the second the length without it: for abc, 4
// and then 3, to which the string is cut. A variable that is set but empty gives an empty string,
// an unset one nullopt.
std::optional<std::wstring> environment_value(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Base 0 lets a string be hex or decimal. Integers go through long long, so 2147500037 and
// -2147467259 both become 0x80004005. Text that doesn't start with a number makes std::stoul
// throw.
HRESULT hresult_of(const json& value, HRESULT fallback) {
    if (value.is_number_integer()) return static_cast<HRESULT>(value.get<long long>());
    if (value.is_string())
        return static_cast<HRESULT>(std::stoul(value.get<std::string>(), nullptr, 0));
    return fallback;
}

// {"code": "0x80004005", "via": "call" | "handler", "times": n}
std::optional<Refusal> refusal_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    // Missing keys have defaults: an empty object refuses with E_FAIL, from the call itself, with
    // `times` -1.
    return Refusal{hresult_of(value.value("code", json()), E_FAIL),
                   value.value("via", "call") == "handler", value.value("times", -1)};
}

Script load_script() {
    Script s;
    auto path = environment_value(L"NIVRO_WEBVIEW2_STANDIN_SCRIPT");
    if (!path) return s;
    std::ifstream in(std::filesystem::path(*path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, text that can't be parsed gives a value that is no object. A file that
    // can't be opened gives empty text and ends the same way: one record line and the default
    // script.
    json doc = json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) {
        record({{"ev", "script_unreadable"}});
        return s;
    }
    // A "version" that is there but isn't a string, such as null, clears the version; leaving the
    // key out keeps the default.
    if (doc.contains("version")) {
        s.version = doc["version"].is_string() ? std::optional(doc["version"].get<std::string>())
                                               : std::nullopt;
    }
    s.version_error = hresult_of(doc.value("version_error", json()), s.version_error);
    s.environment_refusal = refusal_of(doc.value("refuse_environment", json()));
    s.controller_refusal = refusal_of(doc.value("refuse_controller", json()));
    // Only the code is used here; "via" and "times" have no effect on this refusal.
    if (auto r = refusal_of(doc.value("refuse_document_script", json()))) {
        s.document_script_refusal = r->code;
    }
    s.newer_interfaces = doc.value("interfaces", "all") != "base";
    if (doc.contains("steps") && doc["steps"].is_array()) s.steps = doc["steps"];
    return s;
}

class Record {
  public:
    Record() {
        if (auto path = environment_value(L"NIVRO_WEBVIEW2_STANDIN_RECORD")) {
            // Append access alone makes each write land at the end of the file, and the sharing
            // flags let a test read or delete it while it is open.
            file_.reset(CreateFileW(path->c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            // INVALID_HANDLE_VALUE isn't null, so it is let go: write then sees that there is no
            // file, and the closer isn't run on it.
            if (file_.get() == INVALID_HANDLE_VALUE) file_.release();
        }
    }
    void write(const json& line) {
        if (!file_) return;
        // Bytes that aren't valid UTF-8 are replaced, where the default would throw. The newline
        // is part of the same write, so a line and its end go out together.
        const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::lock_guard lock(mutex_);
        DWORD written = 0;
        WriteFile(file_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

  private:
    struct Closer {
        void operator()(HANDLE h) const { CloseHandle(h); }
    };
    std::unique_ptr<void, Closer> file_;
    std::mutex mutex_;
};

constexpr UINT run_task = WM_APP + 1;

class UiThread {
  public:
    // The first thread to call this becomes the UI thread; later calls change nothing. It has to
    // run before the first post, which needs the window, and that thread must run a message loop
    // for tasks to be taken.
    void adopt() {
        if (window_) return;
        HMODULE self = nullptr;
        // Finds the module by an address inside it, as the window class must belong to the module
        // that holds window_proc, which need not be the program's own.
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&window_proc), &self);
        WNDCLASSW wc{};
        wc.lpfnWndProc = window_proc;
        wc.hInstance = self;
        wc.lpszClassName = L"NIVRO.WebView2Standin.Messages";
        RegisterClassW(&wc);
        thread_ = GetCurrentThreadId();
        window_.reset(CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, self, nullptr));
    }
    bool current() const { return thread_ == GetCurrentThreadId(); }
    // May be called from another thread. Each task gets one message, and the task is queued before
    // its message is sent, so run_one finds it there.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        PostMessageW(window_.get(), run_task, 0, 0);
    }

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    void run_one() {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Called with the lock released, so a task can post further tasks without blocking on
        // itself.
        task();
    }

    struct Destroyer {
        void operator()(HWND h) const { DestroyWindow(h); }
    };
    std::unique_ptr<HWND__, Destroyer> window_;
    DWORD thread_ = 0;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

UiThread& ui_thread() {
    static UiThread thread;
    return thread;
}

LRESULT CALLBACK UiThread::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == run_task) {
        ui_thread().run_one();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

const Script& script() {
    static const Script loaded = load_script();
    return loaded;
}

namespace {
std::string& installed() {
    // Starts as the script's version, or empty if it has none. install_version changes this copy
    // alone; script() stays as it was loaded.
    static std::string version = script().version.value_or("");
    return version;
}
}  // namespace

std::string installed_version() {
    return installed();
}
void install_version(std::string version) {
    installed() = std::move(version);
}

void record(json line) {
    static Record file;
    file.write(line);
}

void post(std::function<void()> task) {
    ui_thread().post(std::move(task));
}
void post_after(unsigned ms, std::function<void()> task) {
    struct Pending {
        std::function<void()> task;
        HANDLE timer = nullptr;
    };
    auto* pending = new Pending{std::move(task)};  // the timer's until it fires
    // The timer fires on a pool thread, so the task is handed to the UI thread, where `owned`
    // takes over the memory. Even a timer that fires once has to be deleted; the null event means
    // that call doesn't wait.
    const auto fire = [](void* context, BOOLEAN) {
        auto* p = static_cast<Pending*>(context);
        post([p] {
            std::unique_ptr<Pending> owned(p);
            DeleteTimerQueueTimer(nullptr, owned->timer, nullptr);
            owned->task();
        });
    };
    // If no timer can be made, the task is posted at once: it comes early but isn't lost.
    if (!CreateTimerQueueTimer(&pending->timer, nullptr, fire, pending, ms, 0,
                               WT_EXECUTEONLYONCE)) {
        std::unique_ptr<Pending> owned(pending);
        post(std::move(owned->task));
    }
}

void adopt_ui_thread() {
    ui_thread().adopt();
}
bool on_ui_thread() {
    return ui_thread().current();
}

std::string utf8(const wchar_t* text) {
    if (!text || !*text) return {};
    // With length -1 the count includes the terminator: é gives 3, and the string gets 2 bytes.
    // The second call writes the terminator over the string's own.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    // The length is passed, so no terminator is counted and the text needn't have one: the two
    // bytes of é give 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

json text_or_null(const wchar_t* text) {
    // Keeps null apart from empty text, which utf8 alone would turn into the same empty string.
    return text ? json(utf8(text)) : json();
}

// The copy is the caller's, to be freed with CoTaskMemFree. The terminator is counted in: ab takes
// 6 bytes.
HRESULT hand_out(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), bytes);
    return S_OK;
}

}  // namespace nivro::standin
