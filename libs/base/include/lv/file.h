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
// Whether a replacement flushes the folder itself, or leaves that to its
// caller, which replaces several files of one folder and flushes the folder
// once after the last of them (sync_folder). Until then the file's content
// is on disk but its new name may not be: after a crash the name holds the
// old or the new content, either of them whole.
enum class FolderSync : uint8_t { now, by_caller };
Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                            const std::function<Status(const FileSink&)>& produce,
                            FolderSync folder = FolderSync::now);

// Flushes the folder holding `file`, so that a rename in it is durable.
Status sync_folder(const std::filesystem::path& file);

}  // namespace lv
