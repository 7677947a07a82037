#include "platform.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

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

// Sealed pieces on their way from the thread that seals a large file to the
// one that writes it, in a few slots of memory the writing thread keeps:
// sealing and writing overlap, where one after the other they would add up.
class PieceQueue {
 public:
  static constexpr size_t kPiece = size_t{256} << 10;
  static constexpr size_t kSlots = 4;

  explicit PieceQueue(uint8_t* slots) : slots_(slots) {}

  // The sealing side: the next free slot (kPiece bytes), none once the
  // writer has given up; then the slot handed over with `size` bytes in it.
  uint8_t* free_slot() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ < kSlots || stopped_; });
    return stopped_ ? nullptr : slots_ + ((head_ + count_) % kSlots) * kPiece;
  }
  void hand_over(size_t size) {
    std::lock_guard lock(mutex_);
    sizes_[(head_ + count_) % kSlots] = size;
    ++count_;
    changed_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  // The writing side: the oldest full slot, none after the last one; then
  // that slot let go.
  std::optional<lv::ByteView> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ > 0 || done_; });
    if (count_ == 0) return std::nullopt;
    return lv::ByteView(slots_ + head_ * kPiece, sizes_[head_]);
  }
  void release() {
    std::lock_guard lock(mutex_);
    head_ = (head_ + 1) % kSlots;
    --count_;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  uint8_t* slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<size_t, kSlots> sizes_{};
  size_t head_ = 0, count_ = 0;
  bool done_ = false, stopped_ = false;
};

// Seals `parts` and then the tag into the queue's slots, on its own thread.
lv::Status seal_into_queue(lv::AesGcmSealing& sealing, std::span<const lv::ByteView> parts,
                           PieceQueue& queue) {
  const lv::Error stopped = lv::err("the file's writer stopped");
  uint8_t* slot = queue.free_slot();
  if (!slot) return stopped;
  size_t filled = 0;
  for (lv::ByteView part : parts) {
    while (!part.empty()) {
      const size_t take = std::min(part.size(), PieceQueue::kPiece - filled);
      LV_CHECK(sealing.update(part.first(take), slot + filled));
      filled += take;
      part = part.subspan(take);
      if (filled == PieceQueue::kPiece) {
        queue.hand_over(filled);
        filled = 0;
        if (!(slot = queue.free_slot())) return stopped;
      }
    }
  }
  if (filled + kTagSize > PieceQueue::kPiece) {
    queue.hand_over(filled);
    filled = 0;
    if (!(slot = queue.free_slot())) return stopped;
  }
  LV_CHECK(sealing.finish(slot + filled, kTagSize));
  queue.hand_over(filled + kTagSize);
  return {};
}

// Below this a file is sealed into one buffer: a thread costs more than the
// overlap gains.
constexpr size_t kSealAlongside = size_t{1} << 20;

// Seals `parts` for `path` (or leaves them plain) and hands the bytes to
// `write` (the sibling's path, the producer of the file's content).
template <class Write>
lv::Status seal_profile_file(const std::filesystem::path& path, std::span<const lv::ByteView> parts,
                             Write write) {
  auto found = lookup(path);
  const std::filesystem::path tmp = profile_temp_path(path);
  if (!found) {
    return write(tmp, [&](const lv::FileSink& sink) -> lv::Status {
      for (lv::ByteView part : parts) LV_CHECK(sink(part));
      return {};
    });
  }
  size_t size = 0;
  for (lv::ByteView part : parts) size += part.size();
  // "LVP1", the nonce, then the ciphertext and tag.
  std::array<uint8_t, kHeaderSize> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  std::span<uint8_t> nonce(header.data() + kMagic.size(), kNonceSize);
  lv::random_fill(nonce);
  auto sealing = lv::AesGcmSealing::start(view(found->key), nonce, name_of(path));
  if (!sealing.ok()) return io_error("encrypting a profile file");

  if (size < kSealAlongside) {
    lv::Bytes sealed(size + kTagSize);
    size_t at = 0;
    lv::Status s;
    for (lv::ByteView part : parts) {
      if (s.ok()) s = sealing->update(part, sealed.data() + at);
      at += part.size();
    }
    if (s.ok()) s = sealing->finish(sealed.data() + size, kTagSize);
    if (!s.ok()) return io_error("encrypting a profile file");
    return write(tmp, [&](const lv::FileSink& sink) -> lv::Status {
      LV_CHECK(sink(lv::ByteView(header.data(), header.size())));
      return sink(lv::view(sealed));
    });
  }

  // A large file is sealed on a thread of its own into slots this thread
  // keeps (faulted in once, never zero-filled), and written as it comes.
  thread_local std::unique_ptr<uint8_t[]> slots;
  if (!slots) slots.reset(new uint8_t[PieceQueue::kSlots * PieceQueue::kPiece]);
  lv::Status sealed;
  return write(tmp, [&](const lv::FileSink& sink) -> lv::Status {
    LV_CHECK(sink(lv::ByteView(header.data(), header.size())));
    PieceQueue queue(slots.get());
    std::thread sealer([&] {
      sealed = seal_into_queue(*sealing, parts, queue);
      queue.finish();
    });
    lv::Status wrote;
    while (auto piece = queue.next()) {
      if (wrote.ok()) wrote = sink(*piece);
      if (!wrote.ok()) queue.stop();
      queue.release();
    }
    sealer.join();
    if (!wrote.ok()) return wrote;
    if (!sealed.ok()) return io_error("encrypting a profile file");
    return {};
  });
}

}  // namespace

lv::Status encrypt_profile_file(const std::filesystem::path& path,
                                std::span<const lv::ByteView> parts) {
  return seal_profile_file(path, parts, [&](const std::filesystem::path& tmp, const auto& produce) {
    return lv::write_file_replacing(path, tmp, produce);
  });
}

lv::Status start_encrypting_profile_file(const std::filesystem::path& path,
                                         std::span<const lv::ByteView> parts,
                                         lv::PendingReplacement& out) {
  return seal_profile_file(path, parts, [&](const std::filesystem::path& tmp, const auto& produce) {
    return lv::start_replacing(path, tmp, produce, out);
  });
}

}  // namespace lorvane
