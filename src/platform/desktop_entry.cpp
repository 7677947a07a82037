#include "platform/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/fs.h"

namespace lorvane::platform {

namespace {

fs::path data_home() {
  const char* x = std::getenv("XDG_DATA_HOME");
  if (x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".local" / "share";
}

// One argument of Exec: in double quotes with ", `, $ and \ escaped, "%"
// doubled; then the file format's own escape of "\" on top.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::string own_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string desktop_entry_text(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lorvane\n"
         "Comment=Lorvane notification links\n"
         "Exec=" + exec_argument(exe) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/lorvane;\n";
}

lv::Status register_url_scheme(const std::string& identifier, const std::string& exe) {
  if (exe.empty()) return lv::err("the program's own path is unknown");
  fs::path dir = data_home() / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return lv::err("couldn't create " + dir.string() + ": " + ec.message());
  fs::path file = dir / (identifier + ".desktop");
  LV_CHECK(write_file_atomic(file, desktop_entry_text(exe)));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return lv::err("GIO can't read " + file.string());
  GError* e = nullptr;
  bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/lorvane", &e);
  g_object_unref(info);
  if (!ok) {
    std::string text = e ? e->message : "GIO refused the default handler";
    if (e) g_error_free(e);
    return lv::err(text);
  }
  return {};
}

}  // namespace lorvane::platform
