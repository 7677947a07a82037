/*
 * Fills an AppContext with the program's compiled-in values: names, version, window size, updater
 * settings, permission grants and the content-security policy. build_context calls the other
 * functions here and reads the asset table, since the policy has to name the hashes of the inline
 * scripts.
 */
#include "app_config.h"

#include "build_config.h"
#include "lv/codec.h"

namespace lorvane::shell {

std::string content_security_policy(const std::string& inline_script_hashes) {
  std::string script = "script-src 'self'";
  // With no hashes the directive stays at 'self', and the browser then refuses inline scripts.
  if (!inline_script_hashes.empty()) script += " " + inline_script_hashes;
  return "default-src 'self'; " + script +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' data: "
         "blob:;"
         " font-src 'self' data:; connect-src 'self' ws: wss:; worker-src 'self' blob:;"
         " frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

const char* program_version() { return LORVANE_VERSION; }

// The array's last byte is left out, so a one-byte array gives an empty key.
std::string release_key_file() {
  // The file may lack its final newline or hold nothing (a build without a key).
  return std::string(reinterpret_cast<const char*>(kReleaseKeyFile), sizeof kReleaseKeyFile - 1);
}

AppContext build_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.config.product_name = "Lorvane";
  ctx.config.version = program_version();
  ctx.config.identifier = "app.lorvane.desktop";
  ctx.config.main = WindowConfig{"main", "index.html", "Lorvane", 1000, 680, 720, 460};
  ctx.config.updater_endpoint = LORVANE_RELEASE_ENDPOINT;
  // The release key in the configuration's form: the base64 of its key file.
  std::string key = release_key_file();
  ctx.config.updater_pubkey = key.empty()
                                  ? ""
                                  : lv::base64_encode(lv::ByteView(
                                        reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  ctx.package = PackageInfo{"Lorvane", program_version(), "Lorvane Labs", "Lorvane desktop client",
                            "lorvane-chat"};
  ctx.permissions = Permissions::page_grants();
  // Only the address is kept, so the table has to outlive the context.
  ctx.assets = &assets;
  ctx.content_security_policy = content_security_policy(assets.inline_script_hashes());
  return ctx;
}

}  // namespace lorvane::shell
