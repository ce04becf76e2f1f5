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
    HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    UniqueHandle file = own_handle(raw);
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
