#include "client/account_keys.h"

#include "api.h"
#include "client/store.h"
#include "lv/crypto.h"

namespace lorvane {

lv::Result<Key16> fetch_account_keys(AccountState& a) {
  if (a.account_key) return *a.account_key;
  JsonValue reply = LV_TRY(call_client_api(a.session, "GET", "account/keys"));
  const JsonArray* items = LV_TRY(json_get_array(reply, "items"));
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
  if (version == 0) return {};
  lv::Bytes ct = LV_TRY(json_get_bytes(reply, "ct"));
  auto plain = open_account_data(*a.account_key, lv::view(account_data_aad(a.id, version)), lv::view(ct));
  if (!plain.ok()) {
    return std::move(plain).error().wrap("your homeserver served account data that doesn't decrypt");
  }
  AccountData record = LV_TRY(read_account_data(lv::view(*plain)));
  a.account = std::move(record);
  a.account_version = version;
  return {};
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
  if (stored.ok()) a.account_key = key;
  lv::wipe(key.data(), key.size());
  return stored;
}

}  // namespace lorvane
