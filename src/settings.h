// The shell's own settings file ("shell.json"): keep running, do not disturb.
#pragma once

#include <filesystem>
#include <string>

#include "core_api.h"
#include "lv/result.h"

namespace lorvane::shell {

// The file's object; an empty one when it is missing, unreadable or not an object.
Json read_settings(const std::filesystem::path& path);
// Rewrites the object as read with one key set (compact, keys in byte order).
lv::Status save_setting(const std::filesystem::path& path, const std::string& key, bool value);
// The boolean under `key`, or `fallback` when absent or not a boolean.
bool setting_or(const Json& settings, const std::string& key, bool fallback);

}  // namespace lorvane::shell
