/*
 * Rates a backup passphrase and swaps the account key's passphrase copy for one made with a new
 * passphrase. The change runs as a chain: estimate, derive, wrap, upload. Each step returns its
 * error at once, so the upload is reached only with a finished copy, and no account field is
 * written here.
 */
#include "app/backup.h"

#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "api.h"
#include "app.h"
#include "client/backup.h"
#include "json.h"

namespace lorvane {
lv::Result<nlohmann::json> suggest_passphrase_row(Client&, const nlohmann::json&) {
  return nlohmann::json(suggest_passphrase());
}

lv::Result<nlohmann::json> passphrase_strength_row(Client& client, const nlohmann::json& args) {
  std::string_view passphrase = LV_TRY(required_string_arg(args, "passphrase"));
  std::vector<std::string> inputs{client.account_state ? client.account_state->handle
                                                       : std::string()};
  return nlohmann::json(estimate_passphrase_strength(passphrase, inputs));
}

lv::Result<nlohmann::json> change_backup_passphrase_row(Client& client,
                                                        const nlohmann::json& args) {
  AccountState& account = *LV_TRY(signed_in(client));
  std::string_view passphrase = LV_TRY(required_string_arg(args, "passphrase"));
  std::vector<std::string> inputs{account.handle};
  // Rated against the handle, as in passphrase_strength_row, so a signed-in user meets the same
  // score there and here.
  if (estimate_passphrase_strength(passphrase, inputs) < kStrongPassphrase)
    return lv::err("that passphrase is too easy to guess");
  if (!account.account_key) return lv::err("no account key on this device");

  // The same settings go into the derivation and the wrapped copy, which belong together.
  Argon2Settings settings = new_passphrase_settings();
  Key16 key = LV_TRY(derive_backup_key(settings, passphrase));
  auto copy = wrap_account_key_with_passphrase(account.id, key, *account.account_key, settings);
  // Wiped before the result is looked at, so the derived key is cleared on the failure path too.
  lv::wipe(key.data(), key.size());
  if (!copy.ok()) return std::move(copy).error();
  // The homeserver keeps one copy per via: this one takes the old one's place.
  LV_TRY(call_client_api(account.session, "POST", "account/keys",
                         build_one_member_object("set", write_key_wrap(*copy))));
  return nlohmann::json(nullptr);
}

}  // namespace lorvane
