#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "lv/crypto.h"

namespace lorvane {
namespace {

constexpr std::string_view kMagic = "LVP1";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = kMagic.size() + kNonceSize;  // 16

lv::Error io_error(std::string message) { return lv::Error::tagged(kIoError, std::move(message)); }

lv::Error os_error(int code) {
  std::error_code ec(code, std::generic_category());
  return lv::Error::tagged(kIoError, ec.message(), ec);
}

struct Entry {
  std::vector<std::string> folder;
  lv::Secret key;
  PlainFiles plain;
};

struct Registry {
  std::mutex mu;
  std::vector<Entry> entries;  // in the order they were added
};

Registry& registry() {
  static Registry r;
  return r;
}

bool is_prefix(const std::vector<std::string>& folder, const std::vector<std::string>& file) {
  if (folder.size() > file.size()) return false;
  for (size_t i = 0; i < folder.size(); ++i)
    if (folder[i] != file[i]) return false;
  return true;
}

struct Found {
  lv::Secret key;
  PlainFiles plain;
};

std::optional<Found> lookup(const std::filesystem::path& file) {
  auto parts = path_components(file.native());
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const Entry* best = nullptr;
  for (const Entry& e : r.entries)
    if (is_prefix(e.folder, parts) && (!best || e.folder.size() > best->folder.size())) best = &e;
  if (!best) return std::nullopt;
  return Found{best->key, best->plain};
}

// The file's name as associated data: a sealed file moved to another name no
// longer opens.
lv::Bytes name_of(const std::filesystem::path& path) {
  return lv::to_bytes(std::string_view(path.filename().native()));
}

bool sealed(lv::ByteView bytes) {
  return bytes.size() >= kMagic.size() &&
         std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

lv::Status write_all(int fd, lv::ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

lv::Status sync_folder(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0 && saved != EINVAL) return os_error(saved);
  return {};
}

}  // namespace

bool is_not_found(const lv::Error& e) {
  auto* ec = e.payload<std::error_code>();
  return e.is(kIoError) && ec && *ec == std::errc::no_such_file_or_directory;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  size_t i = 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    out.emplace_back(path.substr(0, 2));
    i = 2;
  }
  if (i < path.size() && sep(path[i])) {
    // Two leading separators begin a UNC name (\\server\share).
    bool unc = i == 0 && path.size() > 1 && sep(path[1]);
    out.emplace_back(unc ? "//" : "/");
    while (i < path.size() && sep(path[i])) ++i;
  }
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !sep(path[j])) ++j;
    out.emplace_back(path.substr(i, j - i));
    while (j < path.size() && sep(path[j])) ++j;
    i = j;
  }
  return out;
}

void set_profile_key(const std::filesystem::path& folder, std::optional<lv::Secret> key,
                     PlainFiles plain) {
  auto parts = path_components(folder.native());
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.entries, [&](const Entry& e) { return e.folder == parts; });
  if (key) r.entries.push_back(Entry{std::move(parts), std::move(*key), plain});
}

std::optional<lv::Secret> profile_key_for(const std::filesystem::path& file) {
  auto found = lookup(file);
  if (!found) return std::nullopt;
  return std::move(found->key);
}

lv::Result<lv::Bytes> open_profile_bytes(const std::filesystem::path& path, lv::ByteView bytes) {
  auto found = lookup(path);
  if (!sealed(bytes)) {
    if (found && found->plain == PlainFiles::refuse)
      return io_error("this profile is encrypted, but one of its files isn't");
    return lv::to_bytes(bytes);
  }
  if (!found) return io_error("this profile is encrypted, and its key isn't available");
  if (bytes.size() < kHeaderSize + kTagSize) return io_error("a profile file is truncated");
  auto plain = lv::aes_gcm_open(view(found->key), bytes.subspan(kMagic.size(), kNonceSize),
                                name_of(path), bytes.subspan(kHeaderSize), kTagSize);
  if (!plain.ok()) return io_error("a profile file doesn't decrypt with this profile's key");
  return std::move(plain).value();
}

lv::Result<lv::Bytes> decrypt_profile_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  lv::Bytes bytes;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return os_error(saved);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  auto out = open_profile_bytes(path, bytes);
  if (sealed(bytes)) lv::wipe(bytes.data(), bytes.size());
  return out;
}

std::filesystem::path profile_temp_path(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  // A file that already ends in ".tmp" keeps its extension and gains one, so
  // it is never written in place.
  if (name.extension() == ".tmp")
    name += ".tmp";
  else
    name.replace_extension("tmp");
  return path.parent_path() / name;
}

lv::Status replace_file(const std::filesystem::path& path, lv::ByteView bytes) {
  std::filesystem::path tmp = profile_temp_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  lv::Status wrote = write_all(fd, bytes);
  if (wrote.ok() && ::fsync(fd) != 0) wrote = os_error(errno);
  if (::close(fd) != 0 && wrote.ok()) wrote = os_error(errno);
  if (!wrote.ok()) return wrote;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  return sync_folder(path);
}

lv::Status encrypt_profile_file(const std::filesystem::path& path, lv::ByteView content) {
  auto found = lookup(path);
  if (!found) return replace_file(path, content);
  lv::Bytes nonce = lv::random_bytes(kNonceSize);
  auto ct = lv::aes_gcm_seal(view(found->key), nonce, name_of(path), content, kTagSize);
  if (!ct.ok()) return io_error("encrypting a profile file");
  lv::Bytes out = lv::concat({lv::view(kMagic), nonce, *ct});
  return replace_file(path, out);
}

}  // namespace lorvane
