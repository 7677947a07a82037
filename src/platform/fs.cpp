#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <glib.h>

namespace lorvane::platform {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

lv::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lv::err(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

lv::Result<std::optional<std::string>> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return lv::err(errno_text(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return lv::err(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

lv::Status write_file_atomic(const fs::path& path, std::string_view contents) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lv::err(errno_text(errno));
  lv::Status st = write_all(fd, contents);
  if (st.ok() && ::fsync(fd) != 0) st = lv::err(errno_text(errno));
  if (::close(fd) != 0 && st.ok()) st = lv::err(errno_text(errno));
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = lv::err(errno_text(errno));
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename itself lives in the folder; flush it too.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

fs::path canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) c = abs.lexically_normal();
  // "a/b/" and "a/b" name one folder.
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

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
    if (!home || *home != '/') return lv::err("no home folder: neither XDG_DATA_HOME nor HOME is set");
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
