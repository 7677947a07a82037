// The application's compiled-in description: identity, the main window, the
// page origin and its content-security policy, and the updater settings.
#pragma once

#include <string>

#include "assets.h"
#include "permissions.h"

namespace lorvane::shell {

// The page's own origin; every window loads from it and keeps its storage there.
inline constexpr const char* kScheme = "lorvane-app";
inline constexpr const char* kOrigin = "lorvane-app://app";

struct WindowConfig {
  std::string label;
  std::string page;  // a path inside the own origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main;
  std::string updater_endpoint;
  std::string updater_pubkey;
};

struct PackageInfo {
  std::string name, version, authors, description, package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Permissions permissions;
  const AssetTable* assets = nullptr;
  std::string content_security_policy;
};

AppContext build_context(const AssetTable& assets);

// This build's version ("0.1.1-rc.6"), without building the context.
const char* program_version();

// The policy sent with every page: scripts, styles, fonts and pictures from
// the own origin only (data and blob pictures are the page's own), the
// stream's WebSocket, no frames, plugins or form posts.
std::string content_security_policy(const std::string& inline_script_hashes);

}  // namespace lorvane::shell
