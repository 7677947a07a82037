// The backup passphrase commands: suggesting a passphrase, rating one, and
// storing a new passphrase copy of the account key on the homeserver.
#pragma once

#include <nlohmann/json.hpp>

#include "client/mod.h"
#include "lv/result.h"

namespace lorvane {

// {} -> six words of the passphrase list. Needs no account.
lv::Result<nlohmann::json> suggest_passphrase_row(Client& client, const nlohmann::json& args);
// {passphrase*} -> 0..4, with the own handle (or one empty text without an
// account) as the user's own words.
lv::Result<nlohmann::json> passphrase_strength_row(Client& client, const nlohmann::json& args);
// {passphrase*} -> null once the homeserver holds the new copy. A weak
// passphrase, or a device without the account key, is refused before any
// request; nothing local changes either way.
lv::Result<nlohmann::json> change_backup_passphrase_row(Client& client, const nlohmann::json& args);

}  // namespace lorvane
