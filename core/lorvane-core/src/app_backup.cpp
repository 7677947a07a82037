/*
 * Answers three commands about the backup passphrase: suggesting one, estimating its strength, and
 * replacing the homeserver's copy of the account key with one wrapped under a new passphrase. The
 * change makes all its local checks before it derives a key or calls the server.
 */
#include "app_backup.h"

#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "api.h"
#include "client/backup.h"
#include "json.h"

namespace lorvane {
namespace {

// Until the command table's readers are shared.
// A view into the arguments, so a passphrase is not copied around.
lv::Result<std::string_view> required_text(const nlohmann::json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    // The view points into `args`, which must outlive it. A value that isn't text counts as
    // missing; an empty text passes.
    if (it != args.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return lv::err("missing argument " + json_quoted(key));
}

}  // namespace

lv::Result<nlohmann::json> suggest_passphrase_command(Client&, const nlohmann::json&) {
  return nlohmann::json(suggest_passphrase());
}

lv::Result<nlohmann::json> passphrase_strength_command(Client& client, const nlohmann::json& args) {
  std::string_view passphrase = LV_TRY(required_text(args, "passphrase"));
  // Works without an account too; the handle is then an empty text.
  std::vector<std::string> inputs{client.account_state ? client.account_state->handle : std::string()};
  return nlohmann::json(estimate_passphrase_strength(passphrase, inputs));
}

lv::Result<nlohmann::json> change_backup_passphrase_command(Client& client, const nlohmann::json& args) {
  if (!client.account_state) return lv::err("not signed in");
  AccountState& account = *client.account_state;
  std::string_view passphrase = LV_TRY(required_text(args, "passphrase"));
  std::vector<std::string> inputs{account.handle};
  // Measured here whatever the caller asked for before, with the own handle as input to the
  // estimate.
  if (estimate_passphrase_strength(passphrase, inputs) < kStrongPassphrase)
    return lv::err("that passphrase is too easy to guess");
  if (!account.account_key) return lv::err("no account key on this device");

  Argon2Settings settings = new_passphrase_settings();
  Key16 key = LV_TRY(derive_backup_key(settings, passphrase));
  auto copy = wrap_account_key_with_passphrase(account.id, key, *account.account_key, settings);
  // Wiped before the result is looked at, so the derived key is also erased when wrapping failed.
  lv::wipe(key.data(), key.size());
  if (!copy.ok()) return std::move(copy).error();
  // The homeserver keeps one copy per via: this one takes the old one's place.
  LV_TRY(call_client_api(account.session, "POST", "account/keys",
                         build_one_member_object("set", write_key_wrap(*copy))));
  return nlohmann::json(nullptr);
}

}  // namespace lorvane
