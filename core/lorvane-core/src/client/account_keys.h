// The account key on the homeserver: obtaining it, reading the account data
// sealed under it, and storing a wrapped copy of it ("account/keys") that the
// owner can open again with the recovery code.
#pragma once

#include "account.h"
#include "client/mod.h"
#include "lv/result.h"

namespace lorvane {

// The key this device holds; or, when the homeserver holds no copy at all, a
// new one kept and saved; else the error that it lives on other devices.
lv::Result<Key16> fetch_account_keys(AccountState& account);
// Replaces the held account data and version with the homeserver's (without
// saving). Does nothing without an account key or when nothing is stored.
lv::Status fetch_account_data(AccountState& account);

// Seals a "recovery" copy of `key` and stores it on the homeserver; nothing
// changes locally.
lv::Status wrap_account_key_for_recovery(const AccountState& account, const RecoverySeed& seed,
                                         const Key16& key);
// A new random account key, kept only once its recovery copy is stored.
lv::Status create_account_key(AccountState& account, const RecoverySeed& seed);

}  // namespace lorvane
