// The account key on the homeserver: obtaining it, reading the account data
// sealed under it, and storing a wrapped copy of it ("account/keys") that the
// owner can open again with the recovery code.
#pragma once

#include <string>
#include <string_view>

#include "account.h"
#include "client/mod.h"
#include "json.h"
#include "lv/result.h"

namespace lorvane {

// The key this device holds; or, when the homeserver holds no copy at all, a
// new one kept (on disk at once); else the error that it lives on other devices.
lv::Result<Key16> fetch_account_keys(AccountState& account);
// Replaces the held account data and version with the homeserver's (without
// saving). Does nothing without an account key or when nothing is stored.
lv::Status fetch_account_data(AccountState& account);

// Seals a "recovery" copy of `key` and stores it on the homeserver; nothing
// changes locally.
lv::Status wrap_account_key_for_recovery(const AccountIdentity& account, const RecoverySeed& seed,
                                         const Key16& key);
// A new random account key, kept only once its recovery copy is stored.
lv::Status create_account_key(AccountIdentity& account, const RecoverySeed& seed);
// The sealed "recovery" copy of `key` (a key wrap record), not stored anywhere.
lv::Result<JsonValue> recovery_key_copy(const AccountIdentity& account, const RecoverySeed& seed,
                                        const Key16& key);
// A new random account key, held with its recovery copy kept for the
// homeserver (`pending_key_copy`), when the seed exists now and the server
// can't be reached: the copy is stored by store_pending_key_copy.
lv::Status keep_account_key_for_later(AccountState& account, const RecoverySeed& seed);
// Stores the kept recovery copy, if any, and forgets it.
lv::Status store_pending_key_copy(AccountState& account);

// Takes the account key from the homeserver's recovery copies for this seed
// ("recovery", or "recovery-next", with its commit or none): the first that
// opens is held, and replaced at once by a fresh "recovery" copy when it was
// a "recovery-next" one or had no commit. Without any recovery copy a new
// key is made and its copy stored; a candidate that doesn't open, or copies
// under another seed only, fail without making one.
lv::Status load_account_keys(AccountIdentity& account, const RecoverySeed& seed);
// Stores a fresh "recovery" copy of the held key and drops "recovery-next".
lv::Status rewrap_under_recovery(AccountIdentity& account, const RecoverySeed& seed);
// protect_account_key {words}: the words must be this account's recovery
// code (any key index up to the next unused one); then the key is wrapped
// under it.
lv::Status protect_account_key(AccountState& account, std::string_view words);

// ---- Settings and nicknames (through the account data's write loop)

// "settings are an object" for anything else; the object replaces the old
// settings whole.
lv::Status set_settings(AccountState& account, JsonValue settings);
// The chat must be a direct one ("nicknames are for contacts", checked before
// the account: see nickname_account). The name is trimmed; more than 64
// characters are refused before any request; an empty one removes it.
lv::Result<std::string> nickname_account(std::string_view chat);
lv::Result<std::string> check_nickname(std::string_view name);
lv::Status set_nickname(AccountState& account, std::string_view account_id, std::string_view name);

}  // namespace lorvane
