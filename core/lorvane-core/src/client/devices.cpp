/*
 * Manages which devices belong to an account, by signed entries on its chain, and brings new
 * devices in by linking or recovery. In linking, begin_link on the new device posts a proof and
 * stores its keys in link.json; start_approval and finish_approval on a signed-in device check
 * that proof, append the device and send it a sealed bundle. confirm_link sits between them when a
 * code is needed, and finish_link turns the stored record into an account. recover_account does
 * without another device: the recovery words sign an entry that replaces the old ones.
 */
#include "client/devices.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "account.h"
#include "api.h"
#include "client/account_keys.h"
#include "client/backup.h"
#include "client/contacts.h"
#include "client/handles.h"
#include "client/history.h"
#include "client/media.h"
#include "client/store.h"
#include "hpke/hpke.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform.h"
#include "signed.h"
#include "text.h"

namespace lorvane {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the chain

lv::Status append_chain_entry(AccountState& account, const ChainState& last, JsonValue ops) {
  // seq and prev tie the entry to the state passed in, so callers fetch the chain right before:
  // after an entry with seq 4 this one is 5 and carries the hash of 4.
  const uint64_t seq = last.seq + 1;
  // Never before the entry it follows: another device's clock may run ahead.
  const uint64_t ts = std::max(server_now(), last.ts);
  // Both numbers go into the signed body as JSON integers, so they are held to the largest one
  // allowed before anything is signed.
  if (seq > static_cast<uint64_t>(kJsonMaxInteger) || ts > static_cast<uint64_t>(kJsonMaxInteger))
    return lv::err("the account chain can't take another entry");
  JsonValue body = json_object({{"id", json_text(account.id)},
                                {"seq", json_uint(seq)},
                                {"prev", json_bytes32(last.hash)},
                                {"ts", json_uint(ts)},
                                {"ops", std::move(ops)}});
  SignedEnvelope entry = LV_TRY(sign_object("chain-entry", body, account.device));
  LV_TRY(call_client_api(account.session, "POST", "chain/append",
                         build_one_member_object("entry", envelope_to_json(entry))));
  // Reached only when the homeserver took the entry. The account's own id is marked for a device
  // sync and the time of the last sync set back to 0, because the device list just changed.
  account.runtime.device_sync_due.insert(account.id);
  account.runtime.last_device_sync = 0;
  return {};
}

lv::Result<std::vector<DeviceEntry>> list_account_devices(AccountState& account) {
  FetchedChain chain = LV_TRY(fetch_account_chain(account, account.id, "", false));
  std::vector<DeviceEntry> out;
  // The chain may hold a device without a name; it is listed as "Device" so that the entry still
  // has something to show.
  for (const auto& [key, name] : chain.state.devices)
    out.push_back(
        {key, name.empty() ? std::string("Device") : name, key == account.device.public_key()});
  return out;
}

nlohmann::json device_entry_view(const DeviceEntry& entry) {
  // The 32-byte key becomes 64 hex characters, since the view is JSON text and can't carry raw
  // bytes.
  return {{"key", lv::hex_encode(lv::ByteView(entry.key.data(), entry.key.size()))},
          {"name", entry.name},
          {"this_device", entry.this_device}};
}

lv::Status remove_device(AccountState& account, const Key32& key) {
  // Refused before a request is made: the entry would be signed by the very key it removes.
  if (key == account.device.public_key()) return lv::err("this device can't remove itself");
  FetchedChain chain = LV_TRY(fetch_account_chain(account, account.id, "", false));
  // Without this, an entry for an unknown key would be signed and posted to the chain.
  if (!chain.state.devices.contains(key)) return lv::err("that device isn't on this account");
  JsonValue ops = JsonValue::array();
  ops.push_element(json_object({{"op", json_text("remove-device")}, {"key", json_bytes32(key)}}));
  return append_chain_entry(account, chain.state, std::move(ops));
}

// ---------------------------------------------------------------- linking: the new device

namespace {

bool holds_account(const Client& client) {
  std::error_code ec;
  // A profile that is on disk but not loaded counts too, so that linking or recovery doesn't write
  // over it. The error_code form keeps the file check from throwing.
  return client.account_state || fs::exists(client.profile_dir / "state.json", ec);
}

fs::path link_file(const Client& client) { return client.profile_dir / "link.json"; }

lv::Result<JsonValue> read_link_file(const Client& client) {
  auto bytes = decrypt_profile_file(link_file(client));
  // A missing file and one that can't be decrypted give the same answer: to the callers neither is
  // a sign-in they can go on with.
  if (!bytes.ok()) return lv::err("no sign-in in progress");
  auto parsed = parse_json_bytes(*bytes);
  // The decrypted bytes hold the device seed and the HPKE private key, so they are cleared once
  // parsed, also when parsing fails.
  lv::wipe(bytes->data(), bytes->size());
  return parsed;
}

lv::Result<SigningKey> link_device_key(const JsonValue& record) {
  lv::Secret seed = lv::to_secret(lv::view(LV_TRY(json_get_bytes(record, "device"))));
  // The seed must be exactly 32 bytes before a signing key is made from it; a damaged record ends
  // here.
  if (seed.size() != 32) return lv::err("bad device key");
  return SigningKey::from_seed(lv::view(seed));
}

// The server document's name and the account id the handle resolves to.
struct ResolvedAccount {
  std::string server_name, id;
};
lv::Result<ResolvedAccount> resolve_on_server(const ApiSession& session,
                                              const std::string& handle) {
  JsonValue doc = LV_TRY_CTX("fetching the server document", fetch_server_document(session));
  ResolvedAccount out;
  out.server_name = LV_TRY(json_get_text(doc, "name"));
  JsonValue resolved =
      LV_TRY_CTX("no account " + handle + " on " + out.server_name,
                 call_client_api(session, "GET", "resolve/" + escape_url_component(handle)));
  out.id = LV_TRY(json_get_text(resolved, "id"));
  // The id is the server's answer and goes on into signed bodies and request paths, so its form is
  // checked before it is used.
  if (!is_account_id(out.id)) return lv::err(json_quoted(out.id) + " isn't an account id");
  return out;
}

lv::Status post_link_proof(const ApiSession& session, const SigningKey& device,
                           const JsonValue& body) {
  // The proof is signed with the new device's own key, which isn't on the chain yet. It shows that
  // the sender holds that key; whether the key is the expected one is for check_link_proof to
  // decide.
  SignedEnvelope proof = LV_TRY(sign_object("link-proof", body, device));
  LV_TRY(call_client_api(session, "POST", "link/proof",
                         build_one_member_object("proof", envelope_to_json(proof))));
  return {};
}

}  // namespace

lv::Result<std::string> normalize_link_handle(std::string_view typed) {
  // " @@Ann.Example " becomes "ann.example": outer white space goes first, then each leading "@",
  // then case.
  std::string_view t = trim_white_space(typed);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::string handle = to_lower(t);
  // The handle goes into a request path: only a domain name passes.
  if (!is_handle_domain(handle)) return lv::err("@" + handle + " isn't a handle");
  return handle;
}

lv::Result<LinkAddress> begin_link(Client& client, std::string_view server,
                                   std::string_view typed_handle) {
  if (holds_account(client)) return lv::err("there's already an account here");
  std::string handle = LV_TRY(normalize_link_handle(typed_handle));
  ApiSession session = new_api_session(server);
  ResolvedAccount account = LV_TRY(resolve_on_server(session, handle));

  // Each call makes a new signing key and a new HPKE pair, so an address shown by an earlier
  // attempt doesn't fit the new record.
  SigningKey device = SigningKey::generate();
  lv::Secret ikm(32);
  lv::random_fill(ikm);
  auto pair = hpke::derive_key_pair(hpke::kXWing, lv::view(ikm));
  if (!pair.ok()) return std::move(pair).error().wrap("hpke key");

  // This first proof has no code. If the approving side asked for one, check_link_proof treats the
  // proof as not yet confirmed until confirm_link posts another. It is posted before the record is
  // written, so a refused request leaves no link.json behind.
  LV_CHECK(post_link_proof(session, device,
                           json_object({{"id", json_text(account.id)},
                                        {"hpke", JsonValue::bytes(pair->public_key)},
                                        {"ts", json_uint(server_now())}})));

  std::error_code ec;
  fs::create_directories(client.profile_dir, ec);
  if (ec)
    return lv::Error::tagged(kIoError, ec.message(), ec)
        .wrap("creating " + client.profile_dir.string());
  // The keys are stored because finish_link may run in a later process, and the device must come
  // back with the same key that was approved. hpke_pub is kept as well so that confirm_link can
  // repeat it.
  JsonValue record = json_object(
      {{"url", json_text(session.server())},
       {"server", json_text(account.server_name)},
       {"id", json_text(account.id)},
       {"handle", json_text(handle)},
       {"device", JsonValue::bytes(lv::Bytes(device.seed().begin(), device.seed().end()))},
       {"hpke_pub", JsonValue::bytes(pair->public_key)},
       {"hpke_priv",
        JsonValue::bytes(lv::Bytes(pair->private_key.begin(), pair->private_key.end()))}});
  std::string text = LV_TRY(write_json_text(record));
  lv::Status written = encrypt_profile_file(link_file(client), lv::view(text));
  // Cleared before the result is looked at, so that a failed write doesn't leave the private keys
  // in this buffer.
  lv::wipe(text.data(), text.size());
  LV_CHECK(written);
  auto address = pending_link_address(record);
  if (!address) return lv::err("couldn't make the link address");
  return std::move(*address);
}

std::optional<LinkAddress> pending_link(const Client& client) {
  auto record = read_link_file(client);
  if (!record.ok()) return std::nullopt;
  // confirm_link and finish_link both need these two fields, so a record without them is not
  // offered as a sign-in to resume.
  for (const char* key : {"url", "id"})
    if (!json_get_text(*record, key).ok()) return std::nullopt;
  return pending_link_address(*record);
}

// Removes only the local record and makes no request; the proof already posted is not withdrawn.
// The result is dropped, so having nothing to cancel is no error.
void cancel_link(const Client& client) { (void)remove_profile_file(link_file(client)); }

lv::Status confirm_link(const Client& client, std::string_view typed) {
  JsonValue record = LV_TRY(read_link_file(client));
  SigningKey device = LV_TRY(link_device_key(record));
  std::string code = normalize_link_code(typed);
  // The length is counted on the normalized code, not on what was typed: "ABCD-1234" has nine
  // characters with its dash.
  if (code.size() != 8) return lv::err("the confirmation code has 8 characters, like ABCD-1234");
  std::string id = LV_TRY(json_get_text(record, "id"));
  std::string url = LV_TRY(json_get_text(record, "url"));
  JsonValue body = json_object(
      {{"id", json_text(id)}, {"code", json_text(code)}, {"ts", json_uint(server_now())}});
  // The same public key has to go into this proof too: when the address carried a hash,
  // check_link_proof refuses a proof whose HPKE key is missing or different.
  if (const JsonValue* h = json_get(record, "hpke_pub")) {
    if (auto hpke = json_bytes(*h)) body.push_member("hpke", JsonValue::bytes(std::move(*hpke)));
  }
  return post_link_proof(new_api_session(url), device, body);
}

lv::Result<bool> finish_link(Client& client) {
  JsonValue record = LV_TRY(read_link_file(client));
  SigningKey device = LV_TRY(link_device_key(record));
  std::string id = LV_TRY(json_get_text(record, "id"));
  std::string url = LV_TRY(json_get_text(record, "url"));
  std::string server = LV_TRY(json_get_text(record, "server"));
  std::string handle = LV_TRY(json_get_text(record, "handle"));

  // Built before the account state, because the device key is moved away in the next statement.
  MlsIdentity mls = LV_TRY(new_mls_identity(id, device, std::nullopt));
  AccountState fresh = new_account_state(client.profile_dir, new_api_session(url), server, id,
                                         handle, std::move(device), std::move(mls));
  if (auto signed_in = ensure_session(fresh); !signed_in.ok()) {
    // A 403 is taken as "not approved yet": the result is false and link.json stays, so the caller
    // can ask again later. Other failures are returned as errors.
    if (const ApiError* api = api_error_of(signed_in.error()); api && api->status == 403)
      return false;
    return std::move(signed_in).error();
  }
  if (const JsonValue* secret = json_get(record, "hpke_priv")) {
    if (auto bytes = json_bytes(*secret)) {
      // The private half of the key to which send_link_bundle seals the bundle; without it this
      // device couldn't open what the approving device sends.
      fresh.link_secret = lv::to_secret(lv::view(*bytes));
      lv::wipe(bytes->data(), bytes->size());
    }
  }
  LV_CHECK(upload_key_packages(fresh, true));
  LV_CHECK(fetch_contacts(fresh));
  // The link record holds the device key until the profile does.
  LV_CHECK(save_profile_state(fresh));
  // Dropped only after the save. A failure in an earlier step leaves the record, and finish_link
  // can be run again with the same device key.
  cancel_link(client);
  client.account_state = std::move(fresh);
  client.pending_approval.reset();
  return true;
}

// ---------------------------------------------------------------- linking: approving

lv::Result<TypedLinkAddress> read_link_address(std::string_view typed) {
  std::string_view text = trim_white_space(typed);
  TypedLinkAddress out;
  std::string_view address = text;
  // The server is what follows the last "@". An "@" at the very end names no server: it stays in
  // the address and is dropped with the other separators below.
  if (size_t at = text.rfind('@'); at != std::string_view::npos && at + 1 < text.size()) {
    out.server = to_lower(trim_white_space(text.substr(at + 1)));
    address = text.substr(0, at);
  }
  std::string lower = to_lower(address);
  // The prefix has to go before decoding, because l, i, n and k are base32 letters themselves and
  // would be read as data. Both forms are five characters long with their separator.
  if (lower.size() > 4 && (lower.starts_with("link-") || lower.starts_with("link ")))
    lower.erase(0, 5);
  std::string symbols;
  // Dashes, spaces and other separators are skipped, so an address may be typed in groups.
  for (char c : lower)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) symbols += c;
  auto bytes = lv::base32_decode(symbols);
  if (!bytes) return lv::err("that doesn't look like a link code");
  // 32 bytes (52 symbols) are the device key alone; 64 bytes (103 symbols) are that key followed
  // by the SHA-256 of the device's HPKE public key.
  if (bytes->size() != 32 && bytes->size() != 64)
    return lv::err("that link code is the wrong length");
  std::copy_n(bytes->begin(), 32, out.device.begin());
  if (bytes->size() == 64) {
    Key32 hash{};
    std::copy_n(bytes->begin() + 32, 32, hash.begin());
    out.hpke_hash = hash;
  }
  return out;
}

lv::Result<std::string> start_approval(Client& client, std::string_view typed,
                                       std::string_view name, bool scanned) {
  TypedLinkAddress address = LV_TRY(read_link_address(typed));
  if (!client.account_state) return lv::err("not signed in");
  AccountState& account = *client.account_state;
  // Checked only when the address names a server. The two devices would otherwise wait for each
  // other on different servers.
  if (address.server && *address.server != account.server)
    return lv::err("that device is signing in through " + *address.server +
                   ", but your account is on " + account.server);
  FetchedChain chain = LV_TRY(fetch_account_chain(account, account.id, "", false));
  if (chain.state.devices.contains(address.device))
    return lv::err("that device is already signed in");
  // Nothing is sent yet: the approval lives in the client until finish_approval, and starting
  // another replaces it.
  PendingApproval pending;
  pending.device = address.device;
  pending.hpke_hash = address.hpke_hash;
  pending.name = std::string(trim_white_space(name));
  // A scanned address with a hash needs no code, and the empty string tells check_link_proof to
  // skip that step. A typed address, or one without the hash, gets a code that the person enters
  // on the new device.
  pending.code = scanned && address.hpke_hash ? std::string() : new_link_code();
  client.pending_approval = pending;
  return pending.code;
}

lv::Result<bool> finish_approval(Client& client) {
  if (!client.pending_approval) return lv::err("no approval in progress");
  if (!client.account_state) return lv::err("not signed in");
  AccountState& account = *client.account_state;
  const PendingApproval pending = *client.pending_approval;

  auto reply = call_client_api(account.session, "GET",
                               "link/proof/" + lv::base64url_encode(lv::ByteView(
                                                   pending.device.data(), pending.device.size())));
  if (!reply.ok()) {
    // A 404 means there is no proof from that device yet. Like an unconfirmed proof it gives
    // false, so the caller can simply ask again.
    if (const ApiError* api = api_error_of(reply.error()); api && api->status == 404) return false;
    return std::move(reply).error();
  }
  CheckedProof proof = LV_TRY(check_link_proof(*reply, pending, account.id));
  if (!proof.confirmed) return false;  // not confirmed on the new device yet

  FetchedChain chain = LV_TRY(fetch_account_chain(account, account.id, "", false));
  // If an earlier call added the device but the bundle then failed, the key is already listed.
  // Skipping the entry lets a repeated call send just the bundle.
  if (!chain.state.devices.contains(pending.device)) {
    JsonValue ops = JsonValue::array();
    ops.push_element(
        json_object({{"op", json_text("add-device")},
                     {"key", json_bytes32(pending.device)},
                     {"name", json_text(pending.name.empty() ? "New device" : pending.name)}}));
    LV_CHECK(append_chain_entry(account, chain.state, std::move(ops)));
  }
  // Only a key whose hash came with the address the person gave goes into
  // the seal: with the older short address the device is added but gets no
  // bundle.
  if (pending.hpke_hash) LV_CHECK(send_link_bundle(account, lv::view(*proof.hpke), pending.device));
  return true;
}

lv::Result<CheckedProof> check_link_proof(const JsonValue& reply, const PendingApproval& pending,
                                          std::string_view account_id) {
  const JsonValue* proof_value = json_get(reply, "proof");
  if (!proof_value) return lv::err("proof");
  SignedEnvelope proof = LV_TRY(read_signed_envelope(*proof_value));
  if (!proof.k) return lv::err("signed: k isn't a public key");
  // The signature is checked with the key the envelope itself names, which shows only that the
  // sender holds that key. The next line ties it to the address the person gave.
  LV_CHECK(verify_signed(proof, "link-proof", *proof.k));
  if (*proof.k != pending.device) return lv::err("the proof isn't from the device being approved");
  JsonValue body = LV_TRY(parse_json_bytes(proof.b));
  std::string id = LV_TRY(json_get_text(body, "id"));
  if (id != account_id) return lv::err("the proof is for another account");

  CheckedProof out;
  if (const JsonValue* h = json_get(body, "hpke")) out.hpke = json_bytes(*h);
  // When the approval has a hash, a successful return always has out.hpke set. finish_approval
  // relies on this when it dereferences the key for the bundle.
  if (pending.hpke_hash) {
    if (!out.hpke || lv::sha256(lv::view(*out.hpke)) !=
                         lv::Bytes(pending.hpke_hash->begin(), pending.hpke_hash->end()))
      return lv::err("the key the new device left on the server doesn't match its link code");
  }
  out.confirmed = true;
  // A missing code and a wrong one differ: without a code the proof is merely unconfirmed and
  // polling goes on, while a wrong code is an error the person has to see.
  if (!pending.code.empty()) {
    const JsonValue* code = json_get(body, "code");
    if (!code || !code->is_text()) {
      out.confirmed = false;
    } else if (normalize_link_code(code->as_text()) != normalize_link_code(pending.code)) {
      return lv::err("the code typed on the new device doesn't match " + pending.code +
                     "; check it and try again there");
    }
  }
  return out;
}

lv::Result<SignedLinkBundle> read_signed_link_bundle(lv::ByteView plain,
                                                     std::string_view account_id,
                                                     const Key32& device) {
  JsonValue value = LV_TRY(parse_json_bytes(plain));
  SignedEnvelope envelope = LV_TRY(read_signed_envelope(value));
  if (!envelope.k) return lv::err("a link bundle without its signer's key");
  // This proves that the named key signed the bundle, not that the key belongs to the account. The
  // signer is returned so that the caller can look for it among the devices on the account's
  // chain.
  LV_CHECK(verify_signed(envelope, kLinkBundleType, *envelope.k));
  SignedLinkBundle out;
  out.signer = *envelope.k;
  out.body = LV_TRY(parse_json_bytes(envelope.b));
  std::string id = LV_TRY(json_get_text(out.body, "id"));
  if (id != account_id) return lv::err("a link bundle for another account");
  // The signed body names its recipient, so a bundle made for one device can't be passed off to
  // another device of the same account.
  lv::Bytes named = LV_TRY(json_get_bytes(out.body, "device"));
  if (named.size() != device.size() || !std::equal(named.begin(), named.end(), device.begin()))
    return lv::err("a link bundle for another device");
  return out;
}

lv::Status send_link_bundle(AccountState& account, lv::ByteView hpke_public, const Key32& device) {
  Key16 key = LV_TRY(fetch_account_keys(account));
  JsonValue contacts = JsonValue::array();
  // Pending and blocked entries stay out; only established contacts are handed over.
  for (const auto& [id, contact] : account.peers)
    if (contact.state == ContactState::contact) contacts.push_element(json_text(id));
  JsonValue groups = JsonValue::array();
  // A direct chat that has no group yet and a chat this account has left are both skipped.
  for (const auto& [id, chat] : account.chats)
    if (chat.group && !chat.left) groups.push_element(JsonValue::bytes(*chat.group));
  JsonValue body =
      json_object({{"id", json_text(account.id)},
                   {"device", json_bytes32(device)},
                   {"contacts", std::move(contacts)},
                   {"groups", std::move(groups)},
                   {"account-key", JsonValue::bytes(lv::Bytes(key.begin(), key.end()))}});
  lv::wipe(key.data(), key.size());
  std::string history = build_history_snapshot(account);
  // A snapshot with fewer than two line ends isn't uploaded, and the bundle then has no history
  // member. The upload comes before signing because its references are part of the signed body.
  if (std::count(history.begin(), history.end(), '\n') >= 2) {
    std::vector<JsonValue> refs =
        LV_TRY(upload_media(account, lv::view(history), "history.jsonl", "application/jsonl"));
    body.push_member("history", JsonValue::array(std::move(refs)));
  }
  // Signed by this device, so that the new device takes the bundle only from
  // a device its account's chain lists: anyone could seal to its key.
  SignedEnvelope bundle = LV_TRY(sign_object(kLinkBundleType, body, account.device));
  std::string plain = envelope_json_text(bundle);
  // The info text and the account id are bound into the seal: opening it takes the same two values
  // as well as the private key.
  auto sealed = hpke::seal_base(hpke::kXWing, hpke_public, lv::view(kLinkBundleInfo),
                                lv::view(account.id), lv::view(plain));
  lv::wipe(plain.data(), plain.size());
  if (!sealed.ok()) return std::move(sealed).error().wrap("sealing the link bundle");
  // The encapsulated key comes first and the ciphertext follows with no separator. The reader
  // splits at the fixed length that enc has for this suite.
  lv::Bytes data = std::move(sealed->enc);
  data.insert(data.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());

  // The delivery is addressed to the account, not to one device; the device member inside the
  // sealed body says which one it is for.
  JsonValue to = JsonValue::array();
  to.push_element(json_text(account.id));
  JsonValue deliveries = JsonValue::array();
  deliveries.push_element(json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                       {"kind", json_text("link")},
                                       {"to", std::move(to)},
                                       {"data", JsonValue::bytes(std::move(data))}}));
  JsonValue reply =
      LV_TRY(call_client_api(account.session, "POST", "send",
                             build_one_member_object("deliveries", std::move(deliveries))));
  const JsonArray* results = LV_TRY(json_get_array(reply, "results"));
  // A request that succeeds can still report a delivery that failed. One delivery was posted, so
  // the first result is the one that counts.
  if (results->empty())
    return lv::err("the link bundle wasn't sent: the homeserver answered without a result");
  std::string status = LV_TRY(json_get_text(results->front(), "status"));
  if (status != "sent") {
    const JsonValue* error = json_get(results->front(), "error");
    return lv::err("the link bundle wasn't sent: " +
                   (error && error->is_text() ? error->as_text() : std::string()));
  }
  return {};
}

// ---------------------------------------------------------------- recovery

lv::Status recover_account(Client& client, std::string_view server, std::string_view typed_handle,
                           std::string_view words) {
  // Everything that can be refused without the network comes first: an account already here, words
  // that don't parse, a handle that isn't a domain name. The client itself is changed only at the
  // end, once the new state is saved.
  if (holds_account(client)) return lv::err("there's already an account here");
  lv::Secret entropy = LV_TRY(parse_recovery_words(words));
  RecoverySeed seed = derive_recovery_seed(lv::view(entropy));
  std::string handle = LV_TRY(normalize_link_handle(typed_handle));
  ApiSession session = new_api_session(server);
  ResolvedAccount resolved = LV_TRY(resolve_on_server(session, handle));

  // There is no account state to fetch through yet, so the chain is requested directly and its
  // entries are read and validated here.
  JsonValue reply =
      LV_TRY(call_client_api(session, "GET", "chain/" + escape_url_component(resolved.id)));
  const JsonArray* items = LV_TRY(json_get_array(reply, "entries"));
  std::vector<SignedEnvelope> entries = LV_TRY(read_signed_envelopes(*items));
  std::vector<ChainStep> steps = LV_TRY(validate_steps(entries));
  // The served chain must be the account the handle named, or the recovery
  // entry would be signed for someone else's chain.
  if (steps.back().state.id != resolved.id)
    return lv::err("chain doesn't belong to " + resolved.id);

  // The recovery entry continues from the fork point, which need not be the newest step: seq and
  // prev below come from that state.
  const size_t fork = find_recovery_fork_point(steps, server_now());
  const ChainState& at = steps[fork].state;
  // Finds which of the keys derived from the words this state expects; no match means the words
  // belong to another account or are out of date.
  auto index = find_recovery_key_index(seed, at);
  if (!index) return lv::err("those words don't match this account's recovery code");
  // A recovery that undoes a move takes the account back to the home and
  // handle it had before the move: that server has to take the entry, and
  // it is where this device then lives.
  if (at.home != resolved.server_name)
    return lv::err("after recovering, your account lives on " + at.home + ": recover it there");
  SigningKey recovery_key = derive_identity_key(seed, *index);

  SigningKey device = new_device_key();
  JsonValue ops = JsonValue::array();
  ops.push_element(json_object({{"op", json_text("add-device")},
                                {"key", json_bytes32(device.public_key())},
                                {"name", json_text("Recovered device")}}));
  // The devices listed at the fork point are the ones to remove. The new key was generated just
  // now, so it isn't among them.
  remove_device_ops(ops.as_array(), at.devices);
  // Commits to the key after the one in use: recovering with index 0 names key 1 as next, so the
  // same words can serve for another recovery.
  ops.push_element(json_object({{"op", json_text("set-recovery")},
                                {"next", json_bytes32(recovery_commitment(seed, *index + 1))}}));
  JsonValue body = json_object({{"id", json_text(resolved.id)},
                                {"seq", json_uint(at.seq + 1)},
                                {"prev", json_bytes32(at.hash)},
                                {"ts", json_uint(std::max(server_now(), at.ts))},
                                {"ops", std::move(ops)}});
  // Signed with the recovery key, since the new device isn't on the chain yet; the entry goes to
  // "recover" instead of "chain/append".
  SignedEnvelope entry = LV_TRY(sign_object("chain-entry", body, recovery_key));
  LV_TRY(call_client_api(session, "POST", "recover",
                         build_one_member_object("entry", envelope_to_json(entry))));

  // The homeserver has accepted the entry by now. If a later step fails, the client takes no
  // account, but the change to the chain remains.
  MlsIdentity mls = LV_TRY(new_mls_identity(resolved.id, device, std::nullopt));
  AccountState fresh =
      new_account_state(client.profile_dir, std::move(session), resolved.server_name, resolved.id,
                        at.handle.empty() ? handle : at.handle, std::move(device), std::move(mls));
  LV_CHECK(ensure_session(fresh));
  LV_CHECK(upload_key_packages(fresh, true));
  LV_CHECK(fetch_contacts(fresh));
  LV_CHECK(load_account_keys(fresh, seed));
  (void)fetch_account_data(fresh);
  if (fresh.account.backup) {
    auto restored = restore_from_backup(fresh, std::nullopt);
    // A failed restore doesn't stop the recovery: the person gets a notice and the account is
    // still taken. This device claims the backup only after a restore that worked.
    if (!restored.ok()) {
      fresh.runtime.events.push_back(EvAccountAlert{
          "notice", "Couldn't restore your backup: " + restored.error().text(), "", "history"});
    } else {
      fresh.runtime.events.push_back(EvAccountAlert{
          "notice", "Restored " + std::to_string(*restored) + " messages from your backup.", "",
          "history"});
      LV_CHECK(claim_backup_device(fresh));
    }
  }
  // The client takes the account only once it is on disk.
  LV_CHECK(save_profile_state(fresh));
  client.account_state = std::move(fresh);
  client.pending_approval.reset();
  return {};
}

}  // namespace lorvane
