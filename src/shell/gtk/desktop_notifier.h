#pragma once

#include <functional>
#include <string>

namespace nivro::shell {

// Desktop notifications through the notification service on the session bus. Where the
// desktop has none, nothing is shown and nothing is said: a notification is a courtesy.
class DesktopNotifier {
  public:
    // `app_id` names the desktop entry and the icon.
    DesktopNotifier(std::string app_name, std::string app_id);
    // Plain text; returns at once, the service is asked in the background.
    void show(const std::string& title, const std::string& body) const;
    // Tells `answer`, on the main loop's thread, whether the session has a notification
    // service: one that runs, or one the bus would start when asked.
    static void find_service(std::function<void(bool)> answer);

  private:
    std::string app_name_;
    std::string app_id_;
};

// `text` for a body that the service reads as markup: &, < and > escaped.
std::string escape_notification_markup(const std::string& text);

}  // namespace nivro::shell
