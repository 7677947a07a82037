// Whole-file reads and crash-safe replacement: the new content goes to a
// sibling, is flushed, and is renamed over the old file, so a crash at any
// moment leaves either the old or the new version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lv {

// File-system errors are tagged "io" and carry the std::error_code.
inline constexpr const char* kIoError = "io";
Error os_error(int code);
bool is_not_found(const Error& e);

Result<Bytes> read_file(const std::filesystem::path& path);

// Writes `bytes` to `tmp` (owner-only), flushes it, renames it over `path` and
// flushes the folder. On failure before the rename the sibling is removed.
Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                            ByteView bytes);
// The same for content made in pieces: `produce` hands each piece, in
// order, to the writer it is given.
using FileSink = std::function<Status(ByteView)>;
Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                            const std::function<Status(const FileSink&)>& produce);

// Flushes the folder holding `file`, so that a rename in it is durable.
Status sync_folder(const std::filesystem::path& file);

// The same replacement in two steps, for several files that the disk writes
// out at once: start_replacing writes the sibling and hands its pages to the
// disk without waiting for them; finish_replacing waits for them (fsync),
// renames the sibling over the file and flushes the folder, unless its
// caller flushes it once after several files (FolderSync::by_caller, then
// sync_folder). Until then the file's content is on disk but its new name
// may not be: after a crash the name holds the old or the new content,
// either of them whole. A replacement dropped unfinished removes its
// sibling.
enum class FolderSync : uint8_t { now, by_caller };
class PendingReplacement {
 public:
  PendingReplacement() = default;
  PendingReplacement(PendingReplacement&& o) noexcept;
  PendingReplacement& operator=(PendingReplacement&& o) noexcept;
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;
  ~PendingReplacement() { abandon(); }

 private:
  friend Status start_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                const std::function<Status(const FileSink&)>& produce,
                                PendingReplacement& out);
  friend Status finish_replacing(PendingReplacement& pending, FolderSync folder);
  void abandon();

  std::filesystem::path path_, tmp_;
  int fd_ = -1;
};
Status start_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                       const std::function<Status(const FileSink&)>& produce,
                       PendingReplacement& out);
Status finish_replacing(PendingReplacement& pending, FolderSync folder = FolderSync::now);

}  // namespace lv
