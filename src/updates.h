// Updates from signed releases: `update_check` reads the release manifest,
// `update_install` downloads and verifies the installer and keeps it,
// `restart` installs what is kept (or only restarts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.h"
#include "core_ref.h"
#include "minisign.h"
#include "platform/http_fetch.h"
#include "platform/packages.h"

namespace lorvane::shell {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::optional<std::vector<std::string>> pre;
};
Version parse_version(std::string_view text);
// Semantic Versioning precedence: strictly newer.
bool newer_than(const Version& a, const Version& b);

// "linux-x86_64-deb" for "deb"; "" for "unsupported".
std::string platform_key(const std::string& kind);

// What the release manifest says of this installation.
// NOLINTNEXTLINE(bugprone-exception-escape): json's destructor allocates the stack it frees with
struct ManifestView {
  std::string version;          // "" when missing or not a text
  Json notes;                   // null when missing
  const Json* entry = nullptr;  // platforms[key], when present
};
ManifestView read_manifest(const Json& manifest, const std::string& key);

// A platform entry: {"url": https address, "signature": base64 of the
// minisign signature file}.
struct ReleaseFile {
  std::string url;
  MinisignSignature signature;
};
lv::Result<ReleaseFile> read_release_entry(const Json& entry);

// The trusted comment a release's signature must carry: it binds the file to
// the offered version and this platform, so an older signed installer can't
// be offered as newer nor one platform's as another's.
std::string release_comment(const std::string& version, const std::string& key);

struct UpdateSettings {
  std::string endpoint;
  bool insecure = false;  // dangerousInsecureTransportProtocol
  std::string pubkey;     // base64 of a minisign public-key file; "" refuses installs
  std::string current;    // this program's version
  std::optional<std::filesystem::path> ca_file;  // tests only
};

class Updater {
 public:
  struct Hooks {
    std::function<lv::Result<long>(const platform::HttpFetch&)> fetch = platform::http_fetch;
    std::function<void(const Json& progress)> progress;
    // Restarts the program as it is (nothing pending).
    std::function<void()> restart;
    // Starts the installed program by path once the package manager is done.
    std::function<void()> start_installed;
    // Where the installer is written before it goes to the package manager.
    std::filesystem::path scratch = std::filesystem::temp_directory_path();
    // Called once the installer file is written, before it is checked again.
    std::function<void(const std::filesystem::path&)> written;
  };
  Updater(UpdateSettings settings, platform::PackageManager& packages, Hooks hooks);

  // `update_check`, `update_install`, `restart`.
  static std::span<const ShellCommand<Updater>> commands();

  lv::Result<Json> check();
  lv::Result<Json> install();
  lv::Result<Json> restart();
  bool pending();

 private:
  // NOLINTNEXTLINE(bugprone-exception-escape): as ManifestView
  struct Manifest {
    Json doc;
    std::string kind, key;
  };
  lv::Result<Manifest> fetch_manifest();
  lv::Result<Json> install_inner();
  lv::Result<Json> restart_inner();

  struct Pending {
    std::string version;
    lv::Bytes bytes;
    MinisignSignature signature;
  };
  UpdateSettings settings_;
  platform::PackageManager& packages_;
  Hooks hooks_;
  std::mutex m_;
  std::optional<Pending> pending_;
};

// Largest manifest and installer read.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
inline constexpr size_t kMaxInstallerBytes = size_t{1} << 30;

}  // namespace lorvane::shell
