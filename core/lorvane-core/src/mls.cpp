/*
 * Keeps MLS group state in a lock-guarded key-value store, moves that store to and from a JSON
 * text, and builds on it what an account's device needs to join and read groups. An identity ties
 * the store to the device's signing key and a credential; key packages are made from that identity
 * and stored in the same place, and groups are loaded from it by id. The credential is a small
 * JSON array written in new_mls_identity and read back in parse_member_credential, so the two must
 * change together. Fixed choices of cipher suite, leaf capabilities, lifetime and group policy sit
 * in small functions between them.
 */
#include "mls.h"

#include "api.h"
#include "lv/codec.h"
#include "mls/key_package.h"

namespace lorvane {

// ---- Storage

uint64_t MlsStorage::fresh_stamp() {
  // One counter serves every store in the process, so two stores never get the same stamp. Relaxed
  // order is enough because only uniqueness matters; no other memory is published through the
  // counter.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::optional<lv::Bytes> MlsStorage::get(const lv::Bytes& key) const {
  std::shared_lock lock(mutex_);
  const Map& m = store_.entries();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  // Returns a copy, since a reference into the map could dangle once the lock is released.
  return it->second;
}

void MlsStorage::put(const lv::Bytes& key, const lv::Bytes& value) {
  std::unique_lock lock(mutex_);
  // Called with the exclusive lock already held, as in erase and replace; a new method that
  // mutates the entries must keep to this.
  changed();
  store_.put(lv::view(key), lv::view(value));
}

void MlsStorage::erase(const lv::Bytes& key) {
  std::unique_lock lock(mutex_);
  changed();
  store_.erase(lv::view(key));
}

size_t MlsStorage::size() const {
  std::shared_lock lock(mutex_);
  return store_.entries().size();
}

MlsStorage::Map MlsStorage::snapshot() const {
  std::shared_lock lock(mutex_);
  return store_.entries();
}

void MlsStorage::replace(Map entries) {
  std::unique_lock lock(mutex_);
  changed();
  store_.replace(std::move(entries));
}

lv::Secret dump_mls_state(const MlsStorage& storage) {
  // Written directly: the canonical form of an array of base64url texts is
  // just the texts quoted (the alphabet needs no escaping). The text is
  // built under the read lock so the entries are not copied first, into a
  // buffer sized up front so that no copy of the keys is left behind.
  return storage.read([](const mls::Storage& s) {
    // Length of unpadded base64url: four characters per three bytes, and a remainder of one or two
    // bytes takes two or three more. For n = 32 that is 10 * 4 + 3 = 43.
    auto b64 = [](size_t n) { return n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0); };
    size_t size = 2;
    // The 8 is seven characters of brackets, quotes and inner comma plus the comma between pairs.
    // The first pair has no such comma, so a non-empty store reserves one byte too many: a 32-byte
    // key with a 3-byte value reserves 2 + 8 + 43 + 4 = 57 and writes 56.
    for (const auto& [k, v] : s.entries()) size += 8 + b64(k.size()) + b64(v.size());
    lv::Secret out;
    out.reserve(size);
    auto text = [&](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
    out.push_back('[');
    bool first = true;
    for (const auto& [k, v] : s.entries()) {
      if (!first) out.push_back(',');
      first = false;
      text("[\"");
      lv::base64url_append(lv::view(k), out);
      text("\",\"");
      lv::base64url_append(lv::view(v), out);
      text("\"]");
    }
    out.push_back(']');
    return out;
  });
}

lv::Status load_mls_state(MlsStorage& storage, lv::ByteView bytes) {
  // The texts are the group secrets in base64url: wiped once read.
  JsonValue doc = LV_TRY(parse_secret_json_bytes(bytes));
  WipeJsonOnExit wipe_doc{doc};
  if (!doc.is_array()) return lv::err("bad MLS state file");
  MlsStorage::Map fresh;
  for (const JsonValue& e : doc.as_array()) {
    const JsonArray* pair = e.if_array();
    // An element that isn't a decodable pair is skipped and doesn't fail the load.
    if (!pair || pair->size() != 2) continue;
    auto k = json_bytes((*pair)[0]);
    auto v = json_bytes((*pair)[1]);
    if (!k || !v) continue;
    // If a key occurs twice, the later pair wins.
    fresh[std::move(*k)] = std::move(*v);
  }
  // Swapped in only after the whole document was read, so an error return leaves the storage as it
  // was.
  storage.replace(std::move(fresh));
  return {};
}

// ---- Identity and groups

lv::Result<MlsIdentity> new_mls_identity(const std::string& account_id, const SigningKey& device,
                                         std::optional<lv::ByteView> stored) {
  MlsIdentity m;
  m.storage = std::make_shared<MlsStorage>();
  if (stored) LV_CHECK(load_mls_state(*m.storage, *stored));
  m.signer = device;
  m.credential_identity = LV_TRY(write_json_text(
      JsonValue::array({JsonValue::text(account_id), json_bytes32(device.public_key())})));
  return m;
}

lv::Result<mls::Group> load_mls_group(const MlsStorage& storage, lv::ByteView group_id) {
  auto g = storage.read([&](const mls::Storage& s) { return mls::load_group(s, group_id); });
  if (!g) {
    // A missing group gets its own error kind, so callers can tell it from a group that exists but
    // fails to load.
    if (g.error().is(mls::kNoGroup)) return lv::Error::tagged(kUnknownGroup, "unknown group");
    return lv::err(g.error().text()).wrap("load group");
  }
  return std::move(g).value();
}

bool holds_mls_group(const MlsStorage& storage, lv::ByteView group_id) {
  return storage.read([&](const mls::Storage& s) { return mls::has_group(s, group_id); });
}

// ---- Profile

const mls::CipherSuite& mls_suite() {
  // Built once, on first use. The lookup result is dereferenced directly, so kCipherSuite must be
  // a suite that find knows.
  static const mls::CipherSuite suite = *mls::CipherSuite::find(kCipherSuite);
  return suite;
}

mls::Capabilities leaf_capabilities() {
  mls::Capabilities c;
  c.versions = {mls::ProtocolVersion::mls10};
  c.cipher_suites = {kCipherSuite};
  c.extensions = {kGroupExtensionType};
  c.credentials = {mls::credential_type::kBasic};
  return c;
}

mls::Lifetime leaf_lifetime(uint64_t now) {
  // The subtraction is unsigned, so a clock reading at or below kLifetimeBefore gives 0 instead of
  // wrapping to a huge start time.
  return mls::Lifetime{now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
}

mls::GroupPolicy group_policy() {
  mls::GroupPolicy p;
  p.encrypt_handshake = true;
  p.refuse_public_message = true;
  p.refuse_external_senders = true;
  p.refuse_psk_proposals = true;
  p.ratchet_tree_in_welcome = true;
  p.padding_block = 0;
  p.past_epochs = 0;
  p.resumption_psks = 0;
  p.ratchet.out_of_order_tolerance = 5;
  p.ratchet.maximum_forward_distance = 1000;
  return p;
}

mls::Credential identity_credential(const MlsIdentity& mls) {
  return mls::BasicCredential{lv::to_bytes(mls.credential_identity)};
}

mls::SignatureKeyPair identity_signer(const MlsIdentity& mls) {
  const Key32& pk = mls.signer.public_key();
  return mls::SignatureKeyPair{mls.signer.seed(), lv::Bytes(pk.begin(), pk.end())};
}

// ---- Key packages

lv::Result<std::vector<lv::Bytes>> generate_key_package(const MlsIdentity& mls, size_t count,
                                                        bool last_resort) {
  if (!mls.storage) return lv::err("key package: no MLS storage");
  if (mls.signature_scheme != kEd25519Scheme)
    return lv::err("key package: the signature scheme isn't Ed25519");
  const mls::CipherSuite& cs = mls_suite();
  mls::SignatureKeyPair signer = identity_signer(mls);
  mls::KeyPackageOptions opts;
  opts.credential = identity_credential(mls);
  opts.capabilities = leaf_capabilities();
  opts.last_resort = last_resort;
  std::vector<lv::Bytes> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    opts.lifetime = leaf_lifetime(server_now());
    mls::KeyPackageBundle bundle =
        LV_TRY_CTX("key package", mls::generate_key_package(cs, signer, opts));
    // Encoded before anything is stored, so a package that can't be encoded leaves nothing behind
    // in the storage.
    lv::Bytes encoded = LV_TRY_CTX("key package", mls::encode(bundle.key_package));
    auto stored =
        mls.storage->write([&](mls::Storage& s) { return mls::store_key_package(s, cs, bundle); });
    // A package reaches the result only once it is stored. A failure ends the whole call: if the
    // third of three fails, the first two stay in the storage but aren't returned.
    if (!stored) return std::move(stored).error().wrap("key package");
    out.push_back(std::move(encoded));
  }
  return out;
}

// ---- Members

lv::Result<MemberDevice> parse_member_credential(const mls::Credential& credential) {
  const auto* basic = credential.get_if<mls::BasicCredential>();
  if (!basic) {
    std::string type =
        credential.tag() == mls::credential_type::kX509 ? "X509" : std::to_string(credential.tag());
    return lv::err("not a Basic credential: " + type).wrap("credential");
  }
  JsonValue id = LV_TRY(parse_json_bytes(lv::view(basic->identity)));
  const JsonArray* arr = id.if_array();
  if (!arr || arr->size() != 2 || !(*arr)[0].is_text()) return lv::err("bad credential identity");
  auto key = json_bytes((*arr)[1]);
  if (!key) return lv::err("bad credential key");
  // Fails unless the decoded key is exactly 32 bytes long.
  auto key32 = bytes_to_key32(std::move(*key));
  if (!key32) return lv::err("could not convert slice to array");
  return MemberDevice{(*arr)[0].as_text(), *key32};
}

lv::Result<MemberDevice> parse_member_credential(const mls::Member& member) {
  return parse_member_credential(member.credential);
}

std::vector<MemberDevice> group_member_devices(const mls::Group& group) {
  std::vector<MemberDevice> out;
  // Members whose credential doesn't parse are left out, so the result can be shorter than the
  // group and a position in it is not a member index.
  for (const mls::Member& m : group.members())
    if (auto d = parse_member_credential(m)) out.push_back(std::move(*d));
  return out;
}

lv::Result<std::vector<MemberDevice>> list_group_members(const MlsStorage& storage,
                                                         lv::ByteView group_id) {
  mls::Group g = LV_TRY(load_mls_group(storage, group_id));
  return group_member_devices(g);
}

// ---- Hub key

lv::Result<SigningKey> derive_hub_key(const mls::Group& group) {
  // The MLS exporter gives the same bytes to every member in the same epoch, so all derive the
  // same key without sending it, and a new epoch yields a new one. The label, the group id and the
  // length all feed the derivation; changing any of them gives a key that other members won't
  // match.
  lv::Secret seed =
      LV_TRY_CTX("exporter", group.export_secret("gostavel hub", lv::view(group.group_id()), 32));
  return LV_TRY_CTX("exporter", SigningKey::from_seed(lv::view(seed)));
}

}  // namespace lorvane
