#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/private_file.h"

namespace nivro::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// Full access for the current user and SYSTEM, nothing inherited from the folder: the
// counterpart of mode 0600. Empty when the user cannot be had.
std::unique_ptr<void, LocalFreer> owner_only_descriptor() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
    std::unique_ptr<void, HandleCloser> token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return nullptr;
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return nullptr;
    wchar_t* sid_text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid_text)) return nullptr;
    std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid_text + L")(A;;FA;;;SY)";
    LocalFree(sid_text);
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
    if (raw == INVALID_HANDLE_VALUE) return false;
    std::unique_ptr<void, HandleCloser> file(raw);
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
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
