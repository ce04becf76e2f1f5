#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace nivro::platform {

// The current user's security identifier, as bytes and as "S-1-5-...".
struct UserSid {
    std::vector<unsigned char> bytes;
    std::wstring text;
    PSID get() { return bytes.data(); }
};
std::optional<UserSid> current_user_sid();

// A security descriptor whose DACL grants full access to one SID and nobody else.
class OwnerOnlySecurity {
public:
    explicit OwnerOnlySecurity(UserSid sid);
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    bool valid() const { return valid_; }
    SECURITY_ATTRIBUTES* attributes() { return valid_ ? &attributes_ : nullptr; }

private:
    UserSid sid_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

}  // namespace nivro::platform
