/*
 * Reads the SID of the user this process runs as, and builds security attributes whose DACL holds
 * a single allow entry for a given SID. UserSid links the two: it owns its bytes, so nothing
 * points into the token's data afterwards. Each Win32 failure ends in nullopt or in valid() being
 * false.
 */
#include "platform/user_sid_win32.h"

#include <sddl.h>

#include "platform/handle_win32.h"

namespace nivro::platform {

std::optional<UserSid> current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    UniqueHandle token = own_handle(raw);
    DWORD size = 0;
    // With no buffer this call only reports the size needed.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return std::nullopt;
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    if (!IsValidSid(sid)) return std::nullopt;
    UserSid out;
    auto* first = static_cast<unsigned char*>(sid);
    out.bytes.assign(first, first + GetLengthSid(sid));
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return std::nullopt;
    out.text = text;
    // The string was allocated by the conversion and is freed with LocalFree.
    LocalFree(text);
    return out;
}

OwnerOnlySecurity::OwnerOnlySecurity(UserSid sid) : sid_(std::move(sid)) {
    // ACCESS_ALLOWED_ACE already counts the SID's first DWORD, hence the subtraction: a 28-byte
    // SID needs 8 + 12 - 4 + 28 = 44 bytes.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid_.get());
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    valid_ = InitializeAcl(acl, acl_size, ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid_.get()) &&
             InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
    attributes_.nLength = sizeof(attributes_);
    // These pointers lead into this object's own members, so it must stay where it is.
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

}  // namespace nivro::platform
