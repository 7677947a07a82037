// The account key on the homeserver: obtaining it, reading the account data
// sealed under it, and the wrapped copies of it ("account/keys") that the
// owner can open again with the recovery code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account.h"
#include "client/mod.h"
#include "json.h"
#include "lv/result.h"

namespace lorvane {

// The key this device holds; or, when the homeserver holds no copy at all, a
// new one kept and saved; else the error that it lives on other devices.
lv::Result<Key16> fetch_account_keys(AccountState& account);
// Replaces the held account data and version with the homeserver's (without
// saving). Does nothing without an account key or when nothing is stored.
lv::Status fetch_account_data(AccountState& account);

// ---- Wrapped copies of the account key

struct Argon2Settings {
  Key16 salt{};
  uint64_t m = 0, t = 0, p = 0;  // checked by the key derivation, not here
  friend bool operator==(const Argon2Settings&, const Argon2Settings&) = default;
};

struct KeyWrap {
  std::string via;  // "recovery", "recovery-next" or "passphrase"
  lv::Bytes ct;     // nonce || sealed 16-byte key || tag
  std::optional<Argon2Settings> argon2;
  std::optional<Key32> commit;
  friend bool operator==(const KeyWrap&, const KeyWrap&) = default;
};

// Canonical ["gostavel account key", account id, via(, commit)].
lv::Bytes account_key_wrap_aad(std::string_view account_id, std::string_view via,
                               const std::optional<Key32>& commit);
JsonValue write_key_wrap(const KeyWrap& wrap);
lv::Result<KeyWrap> parse_key_wrap(const JsonValue& value);
lv::Result<Key16> unwrap_account_key(const KeyWrap& wrap, std::string_view account_id,
                                     const Key16& wrap_key);

// HKDF-Expand(seed, "account wrap", 16).
Key16 recovery_wrap_key(const RecoverySeed& seed);
// Seals a "recovery" copy of `key` and stores it on the homeserver; nothing
// changes locally.
lv::Status wrap_account_key_for_recovery(const AccountState& account, const RecoverySeed& seed,
                                         const Key16& key);
// A new random account key, kept only once its recovery copy is stored.
lv::Status create_account_key(AccountState& account, const RecoverySeed& seed);

}  // namespace lorvane
