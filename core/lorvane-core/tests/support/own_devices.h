// Further devices of a registered account for the integration tests: an
// entry signed by the account's device appended to its own chain, and a
// second device on that chain, signed in, with key packages on the server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "api.h"
#include "client/mod.h"
#include "client/session.h"
#include "json.h"
#include "signed.h"

namespace lorvane::testing {

// Appends an entry of `ops` signed by the account's device to its own chain;
// the held copy follows, as after an append by the device code.
inline void append_own_entry(AccountState& a, std::vector<JsonValue> ops) {
  auto chain = fetch_account_chain(a, a.id, "", false);
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  JsonValue body = json_object({{"id", json_text(a.id)},
                                {"seq", json_uint(chain->state.seq + 1)},
                                {"prev", json_bytes32(chain->state.hash)},
                                {"ts", json_uint(std::max(server_now(), chain->state.ts))},
                                {"ops", JsonValue::array(std::move(ops))}});
  SignedEnvelope entry = sign_object("chain-entry", body, a.device).value();
  auto posted = call_client_api(a.session, "POST", "chain/append",
                                build_one_member_object("entry", envelope_to_json(entry)));
  ASSERT_TRUE(posted.ok()) << posted.error().text();
  ASSERT_TRUE(fetch_account_chain(a, a.id, "", false).ok());
}

inline void append_own_entry(AccountState& a, JsonValue op) {
  std::vector<JsonValue> ops;
  ops.push_back(std::move(op));
  append_own_entry(a, std::move(ops));
}

// Another device of `a`'s account in the profile folder `dir`: added to the
// chain, signed in, its key packages uploaded, knowing the same contacts.
inline std::unique_ptr<Client> second_device(AccountState& a, const std::filesystem::path& dir) {
  SigningKey key = SigningKey::generate();
  append_own_entry(a, json_object({{"op", json_text("add-device")},
                                   {"key", json_bytes32(key.public_key())},
                                   {"name", json_text("second")}}));
  auto client = std::make_unique<Client>(dir);
  client->account_state =
      new_account_state(client->profile_dir, new_api_session(a.session.server()), a.server, a.id,
                        a.handle, key, new_mls_identity(a.id, key, std::nullopt).value());
  EXPECT_TRUE(ensure_session(*client->account_state).ok());
  EXPECT_TRUE(upload_key_packages(*client->account_state, false).ok());
  client->account_state->peers = a.peers;
  return client;
}

}  // namespace lorvane::testing
