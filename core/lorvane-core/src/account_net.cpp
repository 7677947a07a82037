/*
 * Gets this device its account key and uses it to read the account data that the homeserver stores
 * sealed. The key comes from the held state or is drawn at random. The copy uploaded here is
 * itself sealed, under a key derived from the recovery seed. Sealing and opening a copy both build
 * their associated data with account_key_wrap_aad, so the two sides must agree on the account id,
 * via and commitment byte for byte.
 */
#include "account_net.h"

#include "api.h"
#include "client/store.h"
#include "lv/crypto.h"

namespace lorvane {

lv::Result<Key16> fetch_account_keys(AccountState& a) {
  if (a.account_key) return *a.account_key;
  JsonValue reply = LV_TRY(call_client_api(a.session, "GET", "account/keys"));
  const JsonArray* items = LV_TRY(json_get_array(reply, "items"));
  // Any stored copy means the account already has a key. A second one made here could not open
  // what was sealed under the first.
  if (!items->empty()) {
    return lv::err(
        "your account key is on your other devices. Link this device from one of them, or enter "
        "your recovery code.");
  }
  Key16 key{};
  lv::random_fill(key);
  a.account_key = key;
  LV_CHECK(save_profile_state(a));
  return key;
}

lv::Status fetch_account_data(AccountState& a) {
  if (!a.account_key) return {};
  JsonValue reply = LV_TRY(call_client_api(a.session, "GET", "account/data"));
  uint64_t version = LV_TRY(json_get_uint(reply, "version"));
  // At version 0 the function ends before "ct" is read, so such a reply needs no ciphertext.
  if (version == 0) return {};
  lv::Bytes ct = LV_TRY(json_get_bytes(reply, "ct"));
  // The version is part of the associated data: an older ciphertext served under a newer version
  // number doesn't open.
  auto plain = open_account_data(*a.account_key, lv::view(account_data_aad(a.id, version)), lv::view(ct));
  if (!plain.ok()) {
    return std::move(plain).error().wrap("your homeserver served account data that doesn't decrypt");
  }
  AccountData record = LV_TRY(read_account_data(lv::view(*plain)));
  // Both fields change only after decryption and parsing have succeeded, so on any failure the old
  // record keeps its matching version.
  a.account = std::move(record);
  a.account_version = version;
  return {};
}

lv::Bytes account_key_wrap_aad(std::string_view account_id, std::string_view via,
                               const std::optional<Key32>& commit) {
  JsonValue a = JsonValue::array(
      {json_text("gostavel account key"), json_text(account_id), json_text(via)});
  // With a commitment the array has four elements, without one three, so dropping the commitment
  // from a sealed copy makes it fail to open.
  if (commit) a.push_element(json_bytes32(*commit));
  lv::Bytes out;
  (void)write_json(a, out);  // texts and bytes only: cannot fail
  return out;
}

JsonValue write_key_wrap(const KeyWrap& w) {
  JsonValue o = json_object({{"via", JsonValue::text(w.via)}, {"ct", JsonValue::bytes(w.ct)}});
  if (w.argon2) {
    o.push_member("argon2", json_object({{"salt", json_bytes16(w.argon2->salt)},
                                         {"m", json_uint(w.argon2->m)},
                                         {"t", json_uint(w.argon2->t)},
                                         {"p", json_uint(w.argon2->p)}}));
  }
  if (w.commit) o.push_member("commit", json_bytes32(*w.commit));
  return o;
}

lv::Result<KeyWrap> parse_key_wrap(const JsonValue& v) {
  KeyWrap w;
  // A missing commitment is fine, but one that is present and malformed fails the whole parse
  // instead of being treated as missing.
  if (const JsonValue* c = json_get(v, "commit")) {
    auto b = json_bytes(*c);
    auto key = b ? bytes_to_key32(std::move(*b)) : std::nullopt;
    if (!key) return lv::err("commit isn't a hash");
    w.commit = *key;
  }
  w.via = LV_TRY(json_get_text(v, "via"));
  w.ct = LV_TRY(json_get_bytes(v, "ct"));
  if (const JsonValue* a = json_get(v, "argon2")) {
    Argon2Settings s;
    auto salt = bytes_to_key16(LV_TRY(json_get_bytes(*a, "salt")));
    if (!salt) return lv::err("bad salt");
    s.salt = *salt;
    s.m = LV_TRY(json_get_uint(*a, "m"));
    s.t = LV_TRY(json_get_uint(*a, "t"));
    s.p = LV_TRY(json_get_uint(*a, "p"));
    w.argon2 = s;
  }
  return w;
}

lv::Result<Key16> unwrap_account_key(const KeyWrap& w, std::string_view account_id,
                                     const Key16& wrap_key) {
  // Built from the wrap's own via and commit, so a change to either after sealing shows up as a
  // failed open.
  lv::Bytes aad = account_key_wrap_aad(account_id, w.via, w.commit);
  lv::Bytes plain = LV_TRY(open_account_data(wrap_key, lv::view(aad), lv::view(w.ct)));
  auto key = bytes_to_key16(std::move(plain));
  if (!key) return lv::err("the account key isn't 16 bytes");
  return *key;
}

Key16 recovery_wrap_key(const RecoverySeed& seed) {
  // A 32-byte key and 16 bytes of output are always within HKDF's range.
  lv::Secret okm = lv::hkdf_expand(lv::Hash::Sha256, seed.bytes(), lv::view("account wrap"), 16).value();
  Key16 key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  return key;
}

lv::Status wrap_account_key_for_recovery(const AccountState& a, const RecoverySeed& seed,
                                         const Key16& key) {
  Key16 wrap_key = recovery_wrap_key(seed);
  KeyWrap w;
  w.via = "recovery";
  w.commit = recovery_commitment(seed, 1);
  std::array<uint8_t, kSealNonceSize> nonce{};
  lv::random_fill(nonce);
  auto sealed = seal_account_data(wrap_key, nonce, lv::view(account_key_wrap_aad(a.id, w.via, w.commit)), key);
  // Wiped before the seal result is looked at, so the early return on a failed seal also leaves no
  // wrapping key behind.
  lv::wipe(wrap_key.data(), wrap_key.size());
  w.ct = LV_TRY(std::move(sealed));
  LV_TRY(call_client_api(a.session, "POST", "account/keys",
                         build_one_member_object("set", write_key_wrap(w))));
  return {};
}

lv::Status create_account_key(AccountState& a, const RecoverySeed& seed) {
  Key16 key{};
  lv::random_fill(key);
  lv::Status stored = wrap_account_key_for_recovery(a, seed, key);
  // Set only after the upload succeeded; on failure the account state is untouched. Nothing here
  // saves the profile, so that is left to the caller.
  if (stored.ok()) a.account_key = key;
  lv::wipe(key.data(), key.size());
  return stored;
}

}  // namespace lorvane
