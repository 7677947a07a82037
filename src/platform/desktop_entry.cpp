/*
 * Makes a program the user's handler of the lorvane: scheme. register_url_scheme() looks for an
 * installed entry with the Exec line it would write itself; if there is one, the user's copy is
 * removed and the installed entry becomes the default, otherwise an own entry is written and made
 * the default. Writing and comparing both quote through exec_argument(), so the two lines can be
 * compared byte for byte.
 */
#include "platform/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/fs.h"

namespace lorvane::platform {

namespace {

fs::path data_home() {
  const char* x = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset.
  if (x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".local" / "share";
}

// One argument of Exec: in double quotes with ", `, $ and \ escaped, "%"
// doubled; then the file format's own escape of "\" on top.
std::string exec_argument(const std::string& arg) {
  // For /opt/a$b this pass gives "/opt/a\$b" and the next one "/opt/a\\$b"; 5% becomes "5%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The first entry of that name in the system's data folders.
std::optional<fs::path> installed_entry(const std::string& name) {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  // For "/a:/b" the colon is at 2, then at the end, 5, which moves `at` to 6 and ends the loop.
  for (size_t at = 0; at <= list.size();) {
    size_t colon = std::min(list.find(':', at), list.size());
    fs::path candidate = fs::path(list.substr(at, colon - at)) / "applications" / name;
    at = colon + 1;
    std::error_code ec;
    // Empty and relative items are skipped, and the error code turns an unreadable folder into a
    // mere non-match instead of an exception.
    if (candidate.is_absolute() && fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Whether the entry's Exec line is the one this program would write.
bool same_program(const fs::path& entry, const std::string& exe) {
  auto text = read_file(entry);
  // A failed read and an empty result both mean no match, so the caller falls back to writing its
  // own entry.
  if (!text || !*text) return false;
  // The newlines at both ends make this match a whole line, not the start of a longer one.
  std::string want = "\nExec=" + exec_argument(exe) + " %u\n";
  return (*text)->find(want) != std::string::npos;
}

lv::Status set_default_handler(const fs::path& file) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return lv::err("GIO can't read " + file.string());
  GError* e = nullptr;
  bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/lorvane", &e);
  // Released before the result is looked at, so the error path needs no cleanup of it.
  g_object_unref(info);
  if (!ok) {
    std::string text = e ? e->message : "GIO refused the default handler";
    if (e) g_error_free(e);
    return lv::err(text);
  }
  return {};
}

}  // namespace

std::string own_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  // An empty path makes register_url_scheme() refuse, rather than write an entry that runs
  // nothing.
  return ec ? std::string() : p.string();
}

std::string desktop_entry_text(const std::string& exe, EntryForm form) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lorvane\n";
  if (form == EntryForm::menu) {
    text +=
        "GenericName=Messenger\n"
        "Comment=Encrypted chats and voice calls on Gostavel\n"
        "Icon=app.lorvane.desktop\n"
        "Categories=Network;InstantMessaging;Chat;\n"
        "Keywords=chat;messenger;encrypted;calls;\n"
        "StartupNotify=true\n";
  } else {
    text += "Comment=Lorvane notification links\n";
  }
  // same_program() searches for this line with exactly this ending, so a change to one must be
  // made in the other.
  text += "Exec=" + exec_argument(exe) +
          " %u\n"
          "Terminal=false\n";
  if (form == EntryForm::handler) text += "NoDisplay=true\n";
  return text + "MimeType=x-scheme-handler/lorvane;\n";
}

lv::Status register_url_scheme(const std::string& identifier, const std::string& exe) {
  if (exe.empty()) return lv::err("the program's own path is unknown");
  fs::path dir = data_home() / "applications";
  fs::path file = dir / (identifier + ".desktop");
  std::error_code ec;
  if (auto installed = installed_entry(identifier + ".desktop");
      installed && same_program(*installed, exe)) {
    // A file that isn't there sets no error, so the usual case of no own entry passes.
    fs::remove(file, ec);
    if (ec) return lv::err("couldn't remove " + file.string() + ": " + ec.message());
    return set_default_handler(*installed);
  }
  fs::create_directories(dir, ec);
  if (ec) return lv::err("couldn't create " + dir.string() + ": " + ec.message());
  // Written before the next step, because GIO loads the entry from this path.
  LV_CHECK(write_file_atomic(file, desktop_entry_text(exe)));
  return set_default_handler(file);
}

}  // namespace lorvane::platform
