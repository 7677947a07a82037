// The shell's managed state: the open profiles and the shell settings.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_ref.h"
#include "guarded.h"

namespace lorvane::shell {

namespace fs = std::filesystem;

using ClientCell = Guarded<ClientPtr>;

// How a profile's files are protected.
enum class KeyState {
  keychain,     // sealed with its key from the credential store
  unencrypted,  // no key could be kept: the files are stored in clear
  unavailable,  // an existing profile whose key can't be had: left closed
};

struct ProfileSlot {
  fs::path dir;  // canonical
  std::shared_ptr<ClientCell> client;
  KeyState key = KeyState::keychain;
};

struct AppState {
  fs::path base;  // canonical
  Guarded<std::vector<ProfileSlot>> profiles;
  Guarded<size_t> active{0};
  Guarded<std::optional<size_t>> pending_add;
  Guarded<std::map<std::string, std::string>> chat_windows;
};

// A tray menu item the shell keeps to change its text or check mark.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void set_text(const std::string& text) = 0;
  virtual void set_checked(bool on) = 0;
};

struct TrayState {
  fs::path settings_path;
  Guarded<std::shared_ptr<TrayItem>> unread_item;
  Guarded<std::shared_ptr<TrayItem>> dnd_item;
  std::atomic<bool> keep_running{true};
  std::atomic<bool> dnd{false};
};

// Whether the tray icon exists; false when its lock is broken.
inline bool tray_exists(TrayState& t) {
  auto l = t.unread_item.lock();
  return !l.poisoned() && *l != nullptr;
}

}  // namespace lorvane::shell
