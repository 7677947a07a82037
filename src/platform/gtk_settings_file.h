// The program's own GTK settings file: gtk-3.0/settings.ini in a folder of
// the program's (installed with it) that says to prefer the dark theme. GTK
// reads it as the first of the system's settings files when it makes its
// settings, so the theme is loaded once, dark, instead of light and then
// again dark once the program asked for it. Every settings file read after
// it (the other system folders', the user's own) still overrides it.
#pragma once

#include <filesystem>

namespace lorvane::platform {

// The folder beside an installed or a built program: <exe>/../share/lorvane/xdg.
std::filesystem::path own_gtk_settings_folder();

// Before gtk_init, on the only thread: puts `folder` first in GLib's list
// of system config folders when it holds the file, and gives XDG_CONFIG_DIRS
// back the value it had, so no thread, web process or program opening a link
// sees the folder. GLib reads the variable once, so nothing may have asked it
// for the system's config folders yet.
void offer_gtk_settings_file(const std::filesystem::path& folder);

// Right after gtk_init: has GTK make its settings (reading the file).
void settle_gtk_settings();

// Whether GTK's settings were made with the file; without it, the program
// asks GTK for the dark theme itself.
bool gtk_settings_file_read();

}  // namespace lorvane::platform
