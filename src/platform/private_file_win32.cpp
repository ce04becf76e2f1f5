#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/handle_win32.h"
#include "platform/private_file.h"
#include "platform/user_sid_win32.h"

namespace nivro::platform {
namespace {

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// Full access for the current user and SYSTEM, nothing inherited from the folder: the
// counterpart of mode 0600. Empty when the user cannot be had.
std::unique_ptr<void, LocalFreer> owner_only_descriptor() {
    auto user = current_user_sid();
    if (!user) return nullptr;
    const std::wstring sddl = L"D:P(A;;FA;;;" + user->text + L")(A;;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return std::unique_ptr<void, LocalFreer>(descriptor);
}

}  // namespace

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto descriptor = owner_only_descriptor();
    if (!descriptor) return false;
    // Given at creation so the content is never readable by others, not even for a moment.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    constexpr DWORD access = GENERIC_WRITE | WRITE_DAC;
    constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    UniqueHandle file = own_handle(CreateFileW(path.c_str(), access, sharing, &attributes,
                                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD opened = GetLastError();
    bool existed = file && opened == ERROR_ALREADY_EXISTS;
    if (!file && opened == ERROR_ACCESS_DENIED) {
        // Another account's owner-only file, left by an earlier user of the same program
        // folder. Where this user may delete it, a new one takes its place; DeleteFileW
        // removes a link rather than its target, and CREATE_NEW without following a
        // reparse point makes only a new file.
        if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
            file = own_handle(CreateFileW(path.c_str(), access, sharing, &attributes, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
        }
    }
    if (!file) return false;
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return false;
    if (existed) {
        // An existing file keeps its access list on open: narrow it before it is truncated.
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) return false;
        if (SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS) {
            return false;
        }
    }
    if (!SetEndOfFile(file.get())) return false;
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return CloseHandle(file.release()) != FALSE;
}

}  // namespace nivro::platform
