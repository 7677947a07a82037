/*
 * Gives the program its file reads and writes, one spelling for paths, and the XDG folders. What
 * may well be absent comes back as nullopt or falls through to a default, so callers can tell it
 * from a failure. Paths are compared by the text of their components, so both sides need to pass
 * through canonical_path first.
 */
#include "platform/fs.h"

#include <glib.h>

#include <cstdlib>

#include "lv/file.h"

namespace lorvane::platform {

lv::Result<std::optional<std::string>> read_file(const fs::path& path) {
  auto bytes = lv::read_file(path);
  if (!bytes.ok()) {
    if (lv::is_not_found(bytes.error())) return std::optional<std::string>();
    return std::move(bytes).error();
  }
  return std::optional<std::string>(lv::to_string(*bytes));
}

lv::Status write_file_atomic(const fs::path& path, std::string_view contents) {
  fs::path tmp = path;
  tmp += ".tmp";
  return lv::write_file_replacing(path, tmp, lv::view(contents));
}

fs::path canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // Follows links in the leading part that exists and merely tidies the rest, so a file not
  // created yet still gets a path.
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) c = abs.lexically_normal();
  // "a/b/" and "a/b" name one folder.
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Compares whole components: /a/bc isn't in /a/b, since "bc" differs from "b", and /a isn't in
// /a/b because it runs out first.
bool path_within(const fs::path& dir, const fs::path& ancestor) {
  auto d = dir.begin(), a = ancestor.begin();
  for (; a != ancestor.end(); ++a, ++d) {
    if (a->empty()) continue;
    if (d == dir.end() || *d != *a) return false;
  }
  return true;
}

lv::Result<fs::path> app_data_dir(std::string_view identifier) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (data_home && *data_home == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/')
      return lv::err("no home folder: neither XDG_DATA_HOME nor HOME is set");
    base = fs::path(home) / ".local" / "share";
  }
  return base / std::string(identifier);
}

std::optional<fs::path> downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

std::optional<fs::path> runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || *dir != '/') return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return fs::path(dir);
}

}  // namespace lorvane::platform
