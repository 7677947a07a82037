// The tray on AppIndicator (StatusNotifierItem with its menu over D-Bus).
// Built only when a StatusNotifierWatcher with a registered host is on the
// session bus: without one nothing would show the icon, and the window must
// then close for real.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "lv/bytes.h"
#include "lv/result.h"
#include "state.h"

namespace lorvane::platform {

struct TrayIcon {
  lv::Bytes png;                   // the application's icon
  std::filesystem::path icon_dir;  // where the indicator is told to load it from
};

// The menu "Open Lorvane", "No unread messages" (passive), separator, "Do
// not disturb" (check, marked with `dnd`), separator, "Quit Lorvane";
// `on_menu` gets the chosen entry's id on the main thread. Secondary
// activation of the icon opens the window. Answers the unread and dnd items.
lv::Result<std::pair<std::shared_ptr<shell::TrayItem>, std::shared_ptr<shell::TrayItem>>>
build_indicator_tray(const TrayIcon& icon, bool dnd,
                     const std::function<void(const std::string& id)>& on_menu);

// Every window's icon, from PNG bytes; false when they aren't a picture.
bool set_default_window_icon(const lv::Bytes& png);

}  // namespace lorvane::platform
