#include <windows.h>

#include <memory>

#include "platform/autostart.h"
#include "platform/text_win32.h"

namespace nivro::platform {
namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Explorer keeps the user's "disabled" mark for a Run entry.
constexpr const wchar_t* approved_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

UniqueKey open_key(const wchar_t* path, bool create, LONG* status = nullptr) {
    HKEY key = nullptr;
    LONG rc = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                       &key, nullptr)
                     : RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_SET_VALUE, &key);
    if (status) *status = rc;
    return UniqueKey(rc == ERROR_SUCCESS ? key : nullptr);
}

}  // namespace

bool set_launch_at_login(bool on, const std::string& name, const std::filesystem::path& executable,
                         const std::filesystem::path&) {
    const std::wstring value_name = widen(name);
    if (!on) {
        // An entry that is not there is as asked.
        LONG rc = ERROR_SUCCESS;
        UniqueKey key = open_key(run_key, false, &rc);
        if (!key) return rc == ERROR_FILE_NOT_FOUND;
        rc = RegDeleteValueW(key.get(), value_name.c_str());
        return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
    }
    if (executable.empty()) return false;
    UniqueKey key = open_key(run_key, true);
    if (!key) return false;
    const std::wstring command = L"\"" + executable.wstring() + L"\"";
    const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    if (RegSetValueExW(key.get(), value_name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(command.c_str()), bytes) != ERROR_SUCCESS) {
        return false;
    }
    // An entry the user switched off in the task manager stays off whatever the Run
    // value says; asking for launch at login clears that mark.
    if (UniqueKey approved = open_key(approved_key, false)) {
        RegDeleteValueW(approved.get(), value_name.c_str());
    }
    return true;
}

}  // namespace nivro::platform
