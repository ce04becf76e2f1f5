#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivro::shell {

// What the page may ask of the desktop beyond its own window. Called on the window's thread.
class DesktopServices {
  public:
    virtual ~DesktopServices() = default;
    // Shows a desktop notification; silently nothing where the desktop has none.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // From now on the page is told of each start of a process of one of these image names;
    // an empty list or `on` false ends the watch.
    virtual void watch_games(std::vector<std::string> images, bool on) = 0;
};

// What a notification's text may hold: this many characters each.
inline constexpr std::size_t max_notification_chars = 200;

// Runs the page's operation `op` ("notify" with {"title", "body"}, "watch_games" with
// {"procs", "on"}) with its arguments; other members are ignored. The refusal's text when
// `op` is not one of them or its arguments are not as stated; nothing runs then.
std::optional<std::string> desktop_operation(DesktopServices& services, std::string_view op,
                                             const nlohmann::json& args);

// Notification text as plain text: control characters other than a line break become
// spaces, and white space at the ends goes.
std::string plain_notification_text(std::string_view text);

}  // namespace nivro::shell
