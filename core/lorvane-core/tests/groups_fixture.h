// Accounts for the group tests: signed account chains built entry by entry
// and held in an account state as if fetched fresh, so the device checks run
// without a homeserver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "account.h"
#include "api.h"
#include "client/chats.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "identity.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "signed.h"
#include "support/seeded_keys.h"

namespace lorvane::testing {

// One account's chain, built entry by entry.
struct TestChain {
  std::vector<SignedEnvelope> entries;
  std::string id;
  std::string handle;
  Key32 hash{};

  TestChain(const SigningKey& device, std::string handle_text, uint64_t ts) : handle(handle_text) {
    RecoverySeed seed = derive_recovery_seed(lv::Bytes(16, 0x42));
    JsonValue ops = JsonValue::array(
        {json_object({{"op", json_text("add-device")},
                      {"key", json_bytes32(device.public_key())},
                      {"name", json_text("first")}}),
         json_object({{"op", json_text("set-home")}, {"home", json_text("hs.test")}}),
         json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle_text)}}),
         json_object({{"op", json_text("set-recovery")},
                      {"next", json_bytes32(recovery_commitment(seed, 1))}})});
    push(sign_object(
             "chain-entry",
             json_object({{"seq", json_uint(0)}, {"ts", json_uint(ts)}, {"ops", std::move(ops)}}),
             device)
             .value());
  }

  void push(const SignedEnvelope& e) {
    if (entries.empty()) id = account_id_for(lv::view(envelope_json_text(e)));
    entries.push_back(e);
    hash = hash_envelope(e);
  }
  TestChain& step(const SigningKey& signer, const char* op, const SigningKey& device, uint64_t ts) {
    JsonValue o = json_object({{"op", json_text(op)}, {"key", json_bytes32(device.public_key())}});
    if (std::string(op) == "add-device") o.push_member("name", json_text("another"));
    push(sign_object("chain-entry",
                     json_object({{"id", json_text(id)},
                                  {"seq", json_uint(entries.size())},
                                  {"prev", json_bytes32(hash)},
                                  {"ts", json_uint(ts)},
                                  {"ops", JsonValue::array({std::move(o)})}}),
                     signer)
             .value());
    return *this;
  }
  TestChain& add(const SigningKey& signer, const SigningKey& device, uint64_t ts) {
    return step(signer, "add-device", device, ts);
  }
  TestChain& remove(const SigningKey& signer, const SigningKey& device, uint64_t ts) {
    return step(signer, "remove-device", device, ts);
  }
};

// Holds the chain as fetched fresh just now, so no check fetches it again.
inline void hold_chain(AccountState& a, const TestChain& chain) {
  a.known_accounts[chain.id].chain = clone_signed_envelopes(chain.entries);
  a.known_accounts[chain.id].checked = {
      {validate_steps(chain.entries).value(), std::numeric_limits<uint64_t>::max()}};
  a.known_accounts[chain.id].handle = chain.handle;
}

// An account state for `me` whose homeserver is an address nobody listens on
// (a check that has to fetch fails at once).
inline AccountState state_for(const TestChain& me, const SigningKey& device,
                              const std::filesystem::path& dir = {}) {
  AccountState a =
      new_account_state(dir, new_api_session("http://127.0.0.1:9"), "hs.test", me.id, me.handle,
                        device, new_mls_identity(me.id, device, std::nullopt).value());
  hold_chain(a, me);
  return a;
}

// ---- Through the loopback homeserver

// The deliveries of one MLS kind in the account's inbox; acknowledges the
// whole inbox.
inline std::vector<JsonValue> take_deliveries(AccountState& a, std::string_view mls) {
  JsonValue inbox = call_client_api(a.session, "GET", "inbox").value();
  std::vector<JsonValue> out;
  std::string last;
  for (const JsonValue& item : *json_get_array(inbox, "items").value()) {
    last = json_get_text(item, "cursor").value();
    const JsonValue* d = json_get(item, "delivery");
    if (d && json_get_text(*d, "mls").value_or("") == mls) out.push_back(clone_json_value(*d));
  }
  if (!last.empty()) {
    EXPECT_TRUE(call_client_api(a.session, "POST", "inbox/ack",
                                build_one_member_object("upto", json_text(last)))
                    .ok());
  }
  return out;
}

// The hub's time for a commit, from its signed receipt.
inline uint64_t receipt_time(const JsonValue& delivery) {
  SignedEnvelope receipt = read_signed_envelope(*json_get(delivery, "receipt")).value();
  return json_get_uint(parse_json_bytes(receipt.b).value(), "ts").value();
}

inline uint64_t epoch_of(AccountState& a, lv::ByteView group) {
  return load_mls_group(*a.mls_identity.storage, group).value().epoch().value;
}

// Whether the group holds a commit of this device's not merged yet.
inline bool has_pending(AccountState& a, const lv::Bytes& group) {
  return load_mls_group(*a.mls_identity.storage, group).value().pending_commit().has_value();
}

// A group of this account alone, registered at its own homeserver as hub,
// with its chat (named `name`). A non-zero `hub_epoch` makes the hub's epoch
// disagree with the group's on purpose.
struct HubGroup {
  lv::Bytes id;
  std::string chat;
  GroupExtension ext;
};

inline HubGroup make_hub_group(AccountState& a, std::string name = {}, uint64_t hub_epoch = 0) {
  HubGroup g{lv::random_bytes(32), "", {}};
  g.chat = "g:" + lv::base64url_encode(g.id);
  g.ext.kind = "group";
  g.ext.hub = a.server;
  g.ext.admins = {a.id};
  g.ext.since = {{a.id, 0}};
  Key32 hub = create_mls_group(a.mls_identity, g.id, g.ext).value();
  JsonValue body = json_object({{"group", JsonValue::bytes(g.id)},
                                {"kind", json_text("group")},
                                {"epoch-key", json_bytes32(hub)}});
  if (hub_epoch) body.push_member("epoch", json_uint(hub_epoch));
  auto created = call_client_api(a.session, "POST", "groups/create", body);
  EXPECT_TRUE(created.ok()) << created.error().text();
  Chat chat;
  chat.kind = ChatKind::group;
  chat.group = g.id;
  chat.name = std::move(name);
  insert_chat(a.chats, g.chat, std::move(chat));
  return g;
}

}  // namespace lorvane::testing
