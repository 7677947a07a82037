#include "platform/gtk_settings_file.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "platform/desktop_entry.h"

namespace lorvane::platform {

namespace fs = std::filesystem;

namespace {

// Whether the folder was put first in GLib's list of system config folders,
// and whether GTK's settings were then made from it.
struct Offered {
  bool pending = false;
  bool read = false;
};

Offered& offered() {
  static Offered o;
  return o;
}

}  // namespace

fs::path own_gtk_settings_folder() {
  std::string exe = own_executable();
  if (exe.empty()) return {};
  return fs::path(exe).parent_path().parent_path() / "share" / "lorvane" / "xdg";
}

void offer_gtk_settings_file(const fs::path& folder) {
  Offered& o = offered();
  std::error_code ec;
  if (o.pending || folder.empty() || !fs::is_regular_file(folder / "gtk-3.0" / "settings.ini", ec))
    return;
  const char* was = std::getenv("XDG_CONFIG_DIRS");
  const std::optional<std::string> before = was ? std::optional<std::string>(was) : std::nullopt;
  // Unset or empty means /etc/xdg: it stays in the list after the folder.
  std::string rest = was && *was ? std::string(was) : std::string("/etc/xdg");
  ::setenv("XDG_CONFIG_DIRS", (folder.string() + ":" + rest).c_str(), 1);
  // GLib reads the variable once and keeps the list for the process's life;
  // reading it now, while this is the only thread, lets the variable go back
  // at once, before any thread or child process could see it.
  const gchar* const* dirs = g_get_system_config_dirs();
  // Asked before: the list stays without the folder, and the program asks
  // for the dark theme itself.
  const bool first = dirs && dirs[0] && folder == fs::path(dirs[0]);
  if (before)
    ::setenv("XDG_CONFIG_DIRS", before->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_DIRS");
  o.pending = first;
}

void settle_gtk_settings() {
  Offered& o = offered();
  if (!o.pending) return;
  // gtk_init may have made them already; this makes them if it didn't.
  o.read = gtk_settings_get_default() != nullptr;
  o.pending = false;
}

bool gtk_settings_file_read() { return offered().read; }

}  // namespace lorvane::platform
