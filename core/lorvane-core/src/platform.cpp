#include "platform.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>

#include "lv/crypto.h"
#include "lv/file.h"

namespace lorvane {
namespace {

constexpr std::string_view kMagic = "LVP1";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = kMagic.size() + kNonceSize;  // 16

lv::Error io_error(std::string message) { return lv::Error::tagged(kIoError, std::move(message)); }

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
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

}  // namespace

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

namespace {

// A plain file in a folder whose key is set counts as damaged, unless the key
// was just made for a folder that still holds plain files.
bool plain_refused(const std::filesystem::path& path) {
  auto found = lookup(path);
  return found && found->plain == PlainFiles::refuse;
}

}  // namespace

lv::Result<lv::Bytes> open_profile_bytes(const std::filesystem::path& path, lv::ByteView bytes) {
  if (!sealed(bytes)) {
    if (plain_refused(path))
      return io_error("this profile is encrypted, but one of its files isn't");
    return lv::to_bytes(bytes);
  }
  auto found = lookup(path);
  if (!found) return io_error("this profile is encrypted, and its key isn't available");
  if (bytes.size() < kHeaderSize + kTagSize) return io_error("a profile file is truncated");
  auto plain = lv::aes_gcm_open(view(found->key), bytes.subspan(kMagic.size(), kNonceSize),
                                name_of(path), bytes.subspan(kHeaderSize), kTagSize);
  if (!plain.ok()) return io_error("a profile file doesn't decrypt with this profile's key");
  return std::move(plain).value();
}

lv::Result<lv::Bytes> decrypt_profile_file(const std::filesystem::path& path) {
  lv::Bytes bytes = LV_TRY(lv::read_file(path));
  // A plain file is handed on as read, so no copy of it is left behind.
  if (!sealed(bytes) && !plain_refused(path)) return bytes;
  auto out = open_profile_bytes(path, bytes);
  lv::wipe(bytes.data(), bytes.size());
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
  return lv::write_file_replacing(path, profile_temp_path(path), bytes);
}

lv::Status encrypt_profile_file(const std::filesystem::path& path, lv::ByteView content) {
  return encrypt_profile_file(path, std::span<const lv::ByteView>(&content, 1));
}

namespace {

// The sealed bytes of the last file written on this thread, kept for the
// next one: a large file written on every save would otherwise have fresh
// pages faulted in, and zeroed, each time. Only ciphertext is ever held.
struct SealBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;

  std::span<uint8_t> take(size_t size) {
    if (size > capacity) {
      bytes.reset();
      bytes.reset(new uint8_t[size]);  // left unfilled: the seal writes every byte
      capacity = size;
    }
    return {bytes.get(), size};
  }
  // One grown past 256 MiB is let go rather than kept.
  void settle() {
    if (capacity > (size_t{256} << 20)) {
      bytes.reset();
      capacity = 0;
    }
  }
};

}  // namespace

lv::Status encrypt_profile_file(const std::filesystem::path& path,
                                std::span<const lv::ByteView> parts) {
  auto found = lookup(path);
  if (!found) return lv::write_file_replacing(path, profile_temp_path(path), parts);
  size_t size = 0;
  for (lv::ByteView p : parts) size += p.size();
  // One buffer: "LVP1", the nonce, then the ciphertext and tag sealed in place.
  thread_local SealBuffer buffer;
  std::span<uint8_t> out = buffer.take(kHeaderSize + size + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::span<uint8_t> nonce(out.data() + kMagic.size(), kNonceSize);
  lv::random_fill(nonce);
  auto sealed = lv::aes_gcm_seal_parts_into(view(found->key), nonce, name_of(path), parts,
                                            out.subspan(kHeaderSize), kTagSize);
  lv::Status written = sealed.ok() ? replace_file(path, out) : io_error("encrypting a profile file");
  buffer.settle();
  return written;
}

}  // namespace lorvane
