#include "app_config.h"

namespace lorvane::shell {

std::string content_security_policy(const std::string& inline_script_hashes) {
  std::string script = "script-src 'self'";
  if (!inline_script_hashes.empty()) script += " " + inline_script_hashes;
  return "default-src 'self'; " + script +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' data: blob:;"
         " font-src 'self' data:; connect-src 'self' ws: wss:; worker-src 'self' blob:;"
         " frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

AppContext build_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.config.product_name = "Lorvane";
  ctx.config.version = "0.1.1-rc.6";
  ctx.config.identifier = "app.lorvane.desktop";
  ctx.config.main = WindowConfig{"main", "index.html", "Lorvane", 1000, 680, 720, 460};
  ctx.config.updater_endpoint = "https://releases.lorvane.app/lorvane/releases/latest.json";
  // Release signing key (minisign public-key file, base64); set by the release process.
  ctx.config.updater_pubkey = "";
  ctx.package = PackageInfo{"Lorvane", "0.1.1-rc.6", "Lorvane Labs", "Lorvane desktop client",
                            "lorvane-chat"};
  ctx.permissions = Permissions::page_grants();
  ctx.assets = &assets;
  ctx.content_security_policy = content_security_policy(assets.inline_script_hashes());
  return ctx;
}

}  // namespace lorvane::shell
