// The shell's own settings file ("shell.json"): keep running, do not disturb;
// and the record of the last version that ran the profile ("version.json").
#pragma once

#include <filesystem>
#include <string>

#include "core_ref.h"
#include "lv/result.h"

namespace lorvane::shell {

// The file's object; an empty one when it is missing, unreadable or not an object.
Json read_settings(const std::filesystem::path& path);
// Rewrites the object as read with one key set (compact, keys in byte order).
lv::Status save_setting(const std::filesystem::path& path, const std::string& key, bool value);
// The boolean under `key`, or `fallback` when absent or not a boolean.
bool setting_or(const Json& settings, const std::string& key, bool fallback);

// What a start knows of the version that ran the profile before it.
struct VersionStart {
  bool updated = false;  // another version ran this profile before this start
  std::string previous;  // that version; empty when it left no record
};

// Reads the record at `path`. A profile that was there without a record was
// run by a release from before the record, so that counts as an update too;
// with no record and no profile this is a first install.
VersionStart read_version_start(const std::filesystem::path& path, const std::string& running,
                                bool profile_existed);
// Records `running` at `path` when the start read there says another version
// (or none) ran before. The write waits for the disk, so the shell does it
// off the main thread.
lv::Status record_version_start(const std::filesystem::path& path, const std::string& running,
                                const VersionStart& start);
// Both at once. A record that can't be written is reported in `saved`, the
// answer stands.
VersionStart note_version_start(const std::filesystem::path& path, const std::string& running,
                                bool profile_existed, lv::Status* saved = nullptr);

}  // namespace lorvane::shell
