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

// The variable's value before offer_gtk_settings_file (nullopt: unset), kept
// until settle_gtk_settings gives it back.
struct Offered {
  std::optional<std::string> before;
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
  if (was) o.before = std::string(was);
  // Unset or empty means /etc/xdg: it stays in the list after the folder.
  std::string rest = was && *was ? std::string(was) : std::string("/etc/xdg");
  ::setenv("XDG_CONFIG_DIRS", (folder.string() + ":" + rest).c_str(), 1);
  o.pending = true;
}

void settle_gtk_settings() {
  Offered& o = offered();
  if (!o.pending) return;
  // gtk_init may have made them already; this makes them if it didn't.
  o.read = gtk_settings_get_default() != nullptr;
  if (o.before)
    ::setenv("XDG_CONFIG_DIRS", o.before->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_DIRS");
  o.pending = false;
}

bool gtk_settings_file_read() { return offered().read; }

}  // namespace lorvane::platform
