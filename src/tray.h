// The tray's rules the shell keeps apart from any tray toolkit: the unread
// line's text, the page's `tray_unread` and what each menu entry does.
#pragma once

#include <cstdint>
#include <string>

#include "core_ref.h"
#include "state.h"

namespace lorvane::shell {

// The menu entries' ids, in menu order (separators aside).
inline constexpr const char* kTrayOpen = "open";
inline constexpr const char* kTrayUnread = "unread";
inline constexpr const char* kTrayDnd = "dnd";
inline constexpr const char* kTrayQuit = "quit";

// "No unread messages", "1 unread message", "{n} unread messages".
std::string unread_text(uint64_t count);

// `tray_unread` with its arguments: `count` a non-negative integer.
lv::Result<Json> tray_unread(TrayState& tray, const Json& args);

}  // namespace lorvane::shell
