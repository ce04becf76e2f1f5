#pragma once

#include <sys/types.h>

#include <string>

namespace nivro::e2e {

// The tray as a StatusNotifier host sees it: the item that process `pid` registered
// with the watcher on the session bus, and its menu.
bool tray_item_registered(pid_t pid);

// Whether someone owns `name` on the session bus.
bool session_bus_has(const std::string& name);

// Activates the menu item labelled `label` as a host does on a click. Empty on
// success, else what went wrong.
std::string click_tray_menu_item(pid_t pid, const std::string& label);

}  // namespace nivro::e2e
