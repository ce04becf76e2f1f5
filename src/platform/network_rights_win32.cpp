#include "platform/network_rights.h"

#include <windows.h>

#include "platform/handle_win32.h"

namespace nivro::platform {

namespace {

// An elevated administrator or LocalSystem: the tokens that may create a TUN adapter.
bool process_elevated() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueHandle token = own_handle(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
        return false;
    return elevation.TokenIsElevated != 0;
}

}  // namespace

bool file_has_network_admin(const std::filesystem::path&) {
    return false;  // Windows has no rights that go with a file
}

bool engine_has_network_rights(const std::filesystem::path&) {
    return process_elevated();
}

RightsGrant grant_network_rights(const std::filesystem::path&, const std::filesystem::path&,
                                 std::chrono::milliseconds) {
    return RightsGrant{RightsGrant::Outcome::unavailable, {}};
}

}  // namespace nivro::platform
