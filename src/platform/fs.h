// File and folder services: crash-safe writes, path spelling, XDG folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lv/result.h"

namespace lorvane::platform {

namespace fs = std::filesystem;

// The whole file, or nullopt when it does not exist; other failures are errors.
lv::Result<std::optional<std::string>> read_file(const fs::path& path);

// Writes a sibling "<name>.tmp", flushes it to disk, renames it over `path`
// and flushes the folder, so a crash leaves either the old or the new file.
lv::Status write_file_atomic(const fs::path& path, std::string_view contents);

// One spelling per folder: absolute, "." and ".." resolved, symbolic links
// followed where the path exists, no trailing separator.
fs::path canonical_path(const fs::path& path);

// True when `dir` is `ancestor` or lies inside it (both canonical).
bool path_within(const fs::path& dir, const fs::path& ancestor);

// $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier.
lv::Result<fs::path> app_data_dir(std::string_view identifier);
// The user's Downloads folder from the XDG user dirs, when known.
std::optional<fs::path> downloads_dir();
// $XDG_RUNTIME_DIR, when set and usable.
std::optional<fs::path> runtime_dir();

}  // namespace lorvane::platform
