/*
 * Both JSON files are read through read_settings, which turns a missing or malformed file into an
 * empty object, so callers handle only absent keys. Saving a setting reads the whole object,
 * changes one key and replaces the file. The version record must be read before it is overwritten,
 * since the comparison needs the old value.
 */
#include "settings.h"

#include "platform/fs.h"

namespace lorvane::shell {

Json read_settings(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text || !*text) return Json::object();
  Json j = Json::parse(**text, nullptr, /*allow_exceptions=*/false);
  // A parse error yields a discarded value, which isn't an object either, so this also catches bad
  // syntax.
  if (!j.is_object()) return Json::object();
  return j;
}

bool setting_or(const Json& settings, const std::string& key, bool fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

lv::Status save_setting(const std::filesystem::path& path, const std::string& key, bool value) {
  Json j = read_settings(path);
  j[key] = value;
  // Written to a sibling and renamed: a crash mid-write must not empty the file.
  return platform::write_file_atomic(path, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

VersionStart read_version_start(const std::filesystem::path& path, const std::string& running,
                                bool profile_existed) {
  VersionStart out;
  Json record = read_settings(path);
  auto it = record.find("version");
  if (it != record.end() && it->is_string() && !it->get<std::string>().empty()) {
    out.previous = it->get<std::string>();
    // Any difference counts, a downgrade too: a record of "1.2" with "1.1" running gives true.
    out.updated = out.previous != running;
  } else {
    out.updated = profile_existed;
  }
  return out;
}

lv::Status record_version_start(const std::filesystem::path& path, const std::string& running,
                                const VersionStart& start) {
  // With no record `previous` is empty, so a first install is written too.
  if (start.previous == running) return {};
  return platform::write_file_atomic(path, Json{{"version", running}}.dump());
}

VersionStart note_version_start(const std::filesystem::path& path, const std::string& running,
                                bool profile_existed, lv::Status* saved) {
  VersionStart out = read_version_start(path, running, profile_existed);
  lv::Status st = record_version_start(path, running, out);
  if (saved) *saved = std::move(st);
  return out;
}

}  // namespace lorvane::shell
