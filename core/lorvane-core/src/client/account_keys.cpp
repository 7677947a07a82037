/*
 * Holds the path of the 16-byte account key between this device and the homeserver, where it is
 * stored only wrapped under a key derived from the recovery seed. Account data is opened with that
 * key, and settings and nicknames go back through write_account_data. Functions that store a
 * wrapped copy build it with recovery_key_copy and post it to "account/keys". A key kept for later
 * needs store_pending_key_copy once the homeserver can be reached.
 */
#include "client/account_keys.h"

#include "api.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "lv/crypto.h"
#include "text.h"

namespace lorvane {

lv::Result<Key16> fetch_account_keys(AccountState& a) {
  if (a.account_key) return *a.account_key;
  JsonValue reply = LV_TRY(call_client_api(a.session, "GET", "account/keys"));
  const JsonArray* items = LV_TRY(json_get_array(reply, "items"));
  // A copy under any "via" stops this, not just a recovery one: data sealed under the existing key
  // wouldn't open with a second, random one.
  if (!items->empty()) {
    return lv::err(
        "your account key is on your other devices. Link this device from one of them, or enter "
        "your recovery code.");
  }
  Key16 key{};
  lv::random_fill(key);
  a.account_key = key;
  // What the caller seals under it goes to the homeserver: the key must not
  // be lost after that.
  LV_CHECK(save_before_request(a));
  return key;
}

lv::Status fetch_account_data(AccountState& a) {
  if (!a.account_key) return {};
  JsonValue reply = LV_TRY(call_client_api(a.session, "GET", "account/data"));
  uint64_t version = LV_TRY(json_get_uint(reply, "version"));
  if (version == 0) return {};
  lv::Bytes ct = LV_TRY(json_get_bytes(reply, "ct"));
  // The version is part of the associated data, so a ciphertext served under another version
  // number than its own fails to open.
  auto plain =
      open_account_data(*a.account_key, lv::view(account_data_aad(a.id, version)), lv::view(ct));
  if (!plain.ok()) {
    return std::move(plain).error().wrap(
        "your homeserver served account data that doesn't decrypt");
  }
  // Parsed in full before anything is assigned, so a bad record leaves the held data and its
  // version as a matching pair.
  AccountData record = LV_TRY(read_account_data(lv::view(*plain)));
  a.account = std::move(record);
  a.account_version = version;
  return {};
}

lv::Result<JsonValue> recovery_key_copy(const AccountIdentity& a, const RecoverySeed& seed,
                                        const Key16& key) {
  Key16 wrap_key = recovery_wrap_key(seed);
  KeyWrap w;
  w.via = "recovery";
  w.commit = recovery_commitment(seed, 1);
  std::array<uint8_t, kSealNonceSize> nonce{};
  lv::random_fill(nonce);
  auto sealed = seal_account_data(wrap_key, nonce,
                                  lv::view(account_key_wrap_aad(a.id, w.via, w.commit)), key);
  // Wiped before the seal's result is checked, because LV_TRY returns early on failure and would
  // skip it.
  lv::wipe(wrap_key.data(), wrap_key.size());
  w.ct = LV_TRY(std::move(sealed));
  return write_key_wrap(w);
}

lv::Status wrap_account_key_for_recovery(const AccountIdentity& a, const RecoverySeed& seed,
                                         const Key16& key) {
  JsonValue copy = LV_TRY(recovery_key_copy(a, seed, key));
  LV_TRY(call_client_api(a.session, "POST", "account/keys",
                         build_one_member_object("set", std::move(copy))));
  return {};
}

// Key and copy are set together, and only after sealing succeeds, so a held key never lacks its
// pending copy here. Nothing is saved to disk; that is left to the caller.
lv::Status keep_account_key_for_later(AccountState& a, const RecoverySeed& seed) {
  Key16 key{};
  lv::random_fill(key);
  auto copy = recovery_key_copy(a, seed, key);
  if (copy.ok()) {
    a.pending_key_copy = std::move(*copy);
    a.account_key = key;
  }
  lv::wipe(key.data(), key.size());
  if (!copy.ok()) return std::move(copy).error();
  return {};
}

lv::Status store_pending_key_copy(AccountState& a) {
  if (!a.pending_key_copy) return {};
  // Sends a clone and forgets the original only after the request succeeds, so a failed call can
  // be repeated with the same copy.
  LV_TRY(call_client_api(a.session, "POST", "account/keys",
                         build_one_member_object("set", clone_json_value(*a.pending_key_copy))));
  a.pending_key_copy.reset();
  return {};
}

lv::Status create_account_key(AccountIdentity& a, const RecoverySeed& seed) {
  Key16 key{};
  lv::random_fill(key);
  // If the homeserver stores the copy but the reply is lost, no key is held here;
  // load_account_keys with the same seed can still fetch it.
  lv::Status stored = wrap_account_key_for_recovery(a, seed, key);
  if (stored.ok()) a.account_key = key;
  lv::wipe(key.data(), key.size());
  return stored;
}

lv::Status rewrap_under_recovery(AccountIdentity& a, const RecoverySeed& seed) {
  if (!a.account_key) return lv::err("no account key");
  // The new copy is stored before "recovery-next" is removed; the other way round, a failure in
  // between could leave no copy for this seed.
  LV_CHECK(wrap_account_key_for_recovery(a, seed, *a.account_key));
  LV_TRY(call_client_api(a.session, "POST", "account/keys",
                         build_one_member_object("remove", json_text("recovery-next"))));
  return {};
}

lv::Status load_account_keys(AccountIdentity& a, const RecoverySeed& seed) {
  Key16 wrap_key = recovery_wrap_key(seed);
  const Key32 commit = recovery_commitment(seed, 1);
  // Clears the wrap key on every return below, including the early ones inside LV_TRY.
  struct Wipe {
    Key16& k;
    ~Wipe() { lv::wipe(k.data(), k.size()); }
  } wipe{wrap_key};

  JsonValue reply = LV_TRY(call_client_api(a.session, "GET", "account/keys"));
  const JsonArray* items = LV_TRY(json_get_array(reply, "items"));
  std::vector<KeyWrap> copies;
  // Every item is parsed before one is tried, so a single malformed record fails the whole call,
  // whatever its "via".
  for (const JsonValue& item : *items) copies.push_back(LV_TRY(parse_key_wrap(item)));

  bool failed = false, other_seed = false;
  for (const KeyWrap& copy : copies) {
    const bool recovery = copy.via == "recovery" || copy.via == "recovery-next";
    if (!recovery) continue;
    // A copy without a commit can't be matched to a seed beforehand, so it is simply tried.
    if (copy.commit && *copy.commit != commit) {
      other_seed = other_seed || copy.via == "recovery";
      continue;
    }
    auto key = unwrap_account_key(copy, a.id, wrap_key);
    if (!key.ok()) {
      failed = true;
      continue;
    }
    a.account_key = *key;
    // The result is ignored because the key is already held; a failed rewrap must not turn a
    // successful load into an error.
    if (copy.via == "recovery-next" || !copy.commit) (void)rewrap_under_recovery(a, seed);
    return {};
  }
  if (failed)
    return lv::err("your homeserver served an account key that doesn't match your recovery code");
  if (other_seed)
    return lv::err(
        "your account data is locked under another recovery code than this one, and can't be "
        "opened with it");
  return create_account_key(a, seed);
}

lv::Status protect_account_key(AccountState& a, std::string_view words) {
  lv::Secret entropy = LV_TRY(parse_recovery_words(words));
  RecoverySeed seed = derive_recovery_seed(lv::view(entropy));
  OwnChain own = LV_TRY(fetch_own_chain(a));
  // The emptiness test must come first, since back() on an empty vector is undefined. Checking
  // against the newest state keeps the key from being wrapped under valid words of another
  // account.
  if (own.steps.empty() || !find_recovery_key_index(seed, own.steps.back().state))
    return lv::err("those words don't match this account's recovery code");
  // Called for its effect: it leaves the key in a.account_key, which rewrap_under_recovery
  // requires.
  LV_TRY(fetch_account_keys(a));
  return rewrap_under_recovery(a, seed);
}

// ---- Settings and nicknames

lv::Status set_settings(AccountState& a, JsonValue settings) {
  if (!settings.is_map()) return lv::err("settings are an object");
  LV_CHECK_CTX("those settings can't be kept", check_json_depth(settings, kSettingsDepth));
  AccountData next = clone_account_data(a.account);
  next.settings = std::move(settings);
  return write_account_data(a, next);
}

lv::Result<std::string> nickname_account(std::string_view chat) {
  if (chat.size() < 2 || !chat.starts_with("d:")) return lv::err("nicknames are for contacts");
  return std::string(chat.substr(2));
}

lv::Result<std::string> check_nickname(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  size_t chars = 0;
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "é" is C3 A9: C3 & C0 is
  // C0 and counts, A9 & C0 is 80 and doesn't, giving 1.
  for (unsigned char c : trimmed)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars > 64) return lv::err("a nickname is at most 64 characters");
  return std::string(trimmed);
}

lv::Status set_nickname(AccountState& a, std::string_view account_id, std::string_view name) {
  std::string nickname = LV_TRY(check_nickname(name));
  AccountData next = clone_account_data(a.account);
  // A name of spaces only arrives here empty after trimming. Erasing a nickname that isn't there
  // is harmless, but the write still follows.
  if (nickname.empty()) {
    next.nicknames.erase(std::string(account_id));
  } else {
    next.nicknames[std::string(account_id)] = std::move(nickname);
  }
  return write_account_data(a, next);
}

}  // namespace lorvane
