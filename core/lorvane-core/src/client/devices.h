// The own account's devices: the list its chain gives, removing one, the one
// way this device adds an entry to that chain, linking a new device (the new
// device's side, kept in "link.json", and the approving device's side with
// the link bundle it seals for the new one) and taking the account over with
// the recovery words.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "client/session.h"
#include "identity.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

// ---- The chain and the device list

// Signs an entry with `ops` after `last` (the own chain's current state, just
// fetched) and posts it to "chain/append". The homeserver's refusal is
// returned unchanged; on success the own account is due for the next device
// pass. Nothing is stored: the next fetch reads the chain back.
lv::Status append_chain_entry(AccountState& account, const ChainState& last, JsonValue ops);

struct DeviceEntry {
  Key32 key{};
  std::string name;  // "Device" for a device the chain names with nothing
  bool this_device = false;
};
// The current devices of the own chain in ascending key order.
lv::Result<std::vector<DeviceEntry>> list_account_devices(AccountState& account);
nlohmann::json device_entry_view(const DeviceEntry& entry);

// A "remove-device" entry for another current device of the account. "this
// device can't remove itself" comes before any request; "that device isn't
// on this account" for a key the chain doesn't list now.
lv::Status remove_device(AccountState& account, const Key32& key);

// ---- Linking: the new device

// The handle as typed, trimmed, without leading at signs, lower-cased, and
// fit for a request path ("@{} isn't a handle" otherwise).
lv::Result<std::string> normalize_link_handle(std::string_view typed);

// Makes the device key and the HPKE key pair, leaves the first link proof on
// the homeserver and only then writes "link.json". "there's already an
// account here" before any request.
lv::Result<LinkAddress> begin_link(Client& client, std::string_view server,
                                   std::string_view handle);
// The address of the pending link, or none (no or unreadable "link.json").
std::optional<LinkAddress> pending_link(const Client& client);
// Forgets the pending link; the proof on the homeserver stays.
void cancel_link(const Client& client);
// Leaves the second link proof, carrying the typed confirmation code.
lv::Status confirm_link(const Client& client, std::string_view code);
// False while the homeserver refuses this device's sign-in (403: not on the
// account yet). Once it is signed in, the new client is set up, saved and
// installed in `client`, "link.json" is gone, and the answer is true.
lv::Result<bool> finish_link(Client& client);

// ---- Linking: approving a new device

// A link address as typed or scanned: the new device's key, the hash of its
// HPKE key (64-byte form only) and the server part, when there is one.
struct TypedLinkAddress {
  Key32 device{};
  std::optional<Key32> hpke_hash;
  std::optional<std::string> server;
};
// "that doesn't look like a link code"; "that link code is the wrong length".
lv::Result<TypedLinkAddress> read_link_address(std::string_view text);

// Checks the address against this account and makes the pending approval;
// the confirmation code to show, or the empty text when none is needed.
lv::Result<std::string> start_approval(Client& client, std::string_view address,
                                       std::string_view name, bool scanned);
// False while the new device hasn't finished its part; true once it is on
// the chain and its link bundle is sent. Repeating it after a failure never
// adds the device twice.
lv::Result<bool> finish_approval(Client& client);

// A "link/proof/{}" reply checked against the pending approval: false for
// confirmed while a code is expected and the proof carries none yet; the
// HPKE key the proof names (checked against the address's hash when it had
// one).
struct CheckedProof {
  bool confirmed = false;
  std::optional<lv::Bytes> hpke;
};
lv::Result<CheckedProof> check_link_proof(const JsonValue& reply, const PendingApproval& pending,
                                          std::string_view account_id);

// The opened link bundle: a "link-bundle" envelope signed by its `k`, whose
// body names this account and this device. Whether `k` is a current device
// of the account is the caller's to check, against the chain fetched fresh.
struct SignedLinkBundle {
  Key32 signer{};
  JsonValue body;
};
lv::Result<SignedLinkBundle> read_signed_link_bundle(lv::ByteView plain,
                                                     std::string_view account_id,
                                                     const Key32& device);

// The record type of the signed link bundle inside the HPKE seal.
inline constexpr std::string_view kLinkBundleType = "link-bundle";
// The 20-byte HPKE info of link bundles.
inline constexpr std::string_view kLinkBundleInfo = "gostavel link bundle";

// Seals the account key, contacts, groups and history for the new device
// `device` whose HPKE public key is `hpke_public`, signed by this device, and
// sends it to the account's devices.
lv::Status send_link_bundle(AccountState& account, lv::ByteView hpke_public, const Key32& device);

// ---- Recovery

// Takes the account over on an empty profile folder: a recovery-signed entry
// that removes the devices of the fork step and adds this one, then the new
// client signed in, with its account key, contacts and (when the account has
// one) its history backup. Installed in `client` on success.
lv::Status recover_account(Client& client, std::string_view server, std::string_view handle,
                           std::string_view words);

}  // namespace lorvane
