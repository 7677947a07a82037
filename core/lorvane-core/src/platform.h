// Profile files on disk: the process-wide registry of profile keys and the
// reading and writing of files that are sealed ("LVP1") under those keys.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lv/bytes.h"
#include "lv/file.h"
#include "lv/result.h"

namespace lorvane {

// Kind of every error these operations make. File-system errors carry their
// std::error_code as payload, so callers can tell a missing file apart.
inline constexpr const char* kIoError = lv::kIoError;
using lv::is_not_found;

// How a keyed folder treats a file that is not sealed. Once a folder has a
// key, a plain file in it is refused: otherwise anyone who can write the
// folder could slip in state of their choosing. A key that was only just made
// for a folder that still holds plain files from before may accept them until
// they have been rewritten sealed.
enum class PlainFiles { refuse, accept };

// Registers (or, with no key, forgets) the 32-byte key of a profile folder.
// Folders are compared component by component; registering a folder again
// replaces its entry.
void set_profile_key(const std::filesystem::path& folder, std::optional<lv::Secret> key,
                     PlainFiles plain = PlainFiles::refuse);

// The key of the registered folder with the most components that contains
// `file`; none when no registered folder does.
std::optional<lv::Secret> profile_key_for(const std::filesystem::path& file);

// Reads a profile file: a sealed file is opened with its folder's key, a plain
// file is returned as it is (see PlainFiles).
lv::Result<lv::Bytes> decrypt_profile_file(const std::filesystem::path& path);

// Replaces a profile file with `content`, sealed when its folder has a key.
// The bytes go to a sibling ".tmp" file that is synced and renamed over the
// old one, so a crash leaves either the old or the new file.
lv::Status encrypt_profile_file(const std::filesystem::path& path, lv::ByteView content);
// The same for the concatenation of `parts` (made neither sealed nor plain).
lv::Status encrypt_profile_file(const std::filesystem::path& path,
                                std::span<const lv::ByteView> parts);
// The first step of the same for a file written beside others (see
// lv::start_replacing); lv::finish_replacing ends it.
lv::Status start_encrypting_profile_file(const std::filesystem::path& path,
                                         std::span<const lv::ByteView> parts,
                                         lv::PendingReplacement& out);

// The step of decrypt_profile_file after reading: `bytes` are the whole file
// found at `path`.
lv::Result<lv::Bytes> open_profile_bytes(const std::filesystem::path& path, lv::ByteView bytes);

// The sibling a profile file is written to before the move: the name with its
// extension replaced by "tmp".
std::filesystem::path profile_temp_path(const std::filesystem::path& path);

// Writes `bytes` to `path` through a synced sibling and a rename, then syncs
// the folder. The sibling is created readable by the owner only.
lv::Status replace_file(const std::filesystem::path& path, lv::ByteView bytes);

// Path components as the registry compares them: a drive prefix ("C:"), the
// root, and each name, with "\" and "/" both separating and empty names
// dropped.
std::vector<std::string> path_components(std::string_view path);

}  // namespace lorvane
