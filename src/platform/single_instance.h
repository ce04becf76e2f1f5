#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nivro::platform {

// What a second start passes to the running instance.
struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// One instance per user, named after the application identifier.
class InstanceGuard {
public:
    enum class Role { primary, handed_over, failed };

    // Becomes the primary instance, or hands `mine` to the running one.
    static InstanceGuard claim(const std::string& app_id, const Handover& mine);

    InstanceGuard(InstanceGuard&&) noexcept;
    InstanceGuard& operator=(InstanceGuard&&) noexcept;
    ~InstanceGuard();

    Role role() const { return role_; }

    // Primary only: calls `on_handover` for each later start, on a background thread.
    void listen(std::function<void(Handover)> on_handover);

    struct Native;

private:
    InstanceGuard(Role role, std::unique_ptr<Native> native);
    Role role_;
    std::unique_ptr<Native> native_;
};

}  // namespace nivro::platform
