// Finishing a move to another homeserver at sign-in, with two federated
// loopback homeservers; and the register body of a move.
#include <gtest/gtest.h>

#include "api.h"
#include "client/account_keys.h"
#include "client/contacts.h"
#include "client/moving.h"
#include "client/session.h"
#include "client/store.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"
#include "support/session_federated.h"

namespace lorvane {
namespace {

// The next entry of `a`'s own chain, moving it to `home` under `handle`.
SignedEnvelope move_entry(AccountState& a, const std::string& home, const std::string& handle) {
  // Sequence numbers start at zero, so the number of steps is the next one: after three entries
  // comes 3. With the hash of the last state as "prev", the entry fits only this end of the chain
  // and must be appended before anything else is.
  auto own = fetch_own_chain(a).value();
  // Home and handle change in one entry, so the chain has no state with the new home and the old
  // handle.
  JsonValue ops = JsonValue::array(
      {json_object({{"op", json_text("set-home")}, {"home", json_text(home)}}),
       json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle)}})});
  return sign_object("chain-entry",
                     json_object({{"id", json_text(a.id)},
                                  {"seq", json_uint(own.steps.size())},
                                  {"prev", json_bytes32(own.steps.back().state.hash)},
                                  {"ts", json_uint(server_now())},
                                  {"ops", std::move(ops)}}),
                     a.device)
      .value();
}

TEST(MoveRequest, ListsOutgoingContactsAndLiveGroups) {
  SigningKey device = SigningKey::generate();
  const std::string id = "gv:abcdefghijklmnopqrstuvwx";
  // No server is started for this test: the request body is built from local state alone.
  AccountState a = new_account_state(
      testing::fresh_dir("req"), new_api_session("http://127.0.0.1:1"), "old.test", id,
      "me.old.test", device, new_mls_identity(id, device, std::nullopt).value());
  // Added out of order on purpose, as the record must list them sorted. Contacts and requests we
  // sent go along; requests waiting for our answer and blocked accounts don't.
  a.peers["gv:dddddddddddddddddddddddd"] = {"d", std::nullopt, ContactState::contact};
  a.peers["gv:aaaaaaaaaaaaaaaaaaaaaaaa"] = {"a", std::nullopt, ContactState::pending_out};
  a.peers["gv:bbbbbbbbbbbbbbbbbbbbbbbb"] = {"b", std::nullopt, ContactState::pending_in};
  a.peers["gv:cccccccccccccccccccccccc"] = {"c", std::nullopt, ContactState::blocked};
  // Of these, only the first belongs in the record: the second has been left, and the third has no
  // group at all.
  Chat live, left, plain;
  live.group = lv::Bytes{2};
  left.group = lv::Bytes{1};
  left.left = true;
  a.chats["g:2"] = live;
  a.chats["g:1"] = left;
  a.chats["d:x"] = plain;
  // A chat with a "d:" key counts too once it has a group; the choice goes by the group, not by
  // the key.
  Chat first;
  first.group = lv::Bytes{3};
  a.chats["d:a"] = first;

  for (bool check : {true, false}) {
    auto body = build_move_request(a, {}, "new.test", "", check);
    ASSERT_TRUE(body.ok()) << body.error().text();
    // The field is there only for a check, and left out otherwise rather than sent as false.
    EXPECT_EQ(json_get(*body, "check") != nullptr, check);
    EXPECT_EQ(json_get_text(*body, "invite").value(), "");
    auto move = read_signed_envelope(*json_get(*body, "move"));
    ASSERT_TRUE(move.ok());
    // The lists are inside the signed bytes, so the record is read from the envelope only after
    // its signature is verified.
    EXPECT_TRUE(verify_signed(*move, "move", device.public_key()).ok());
    JsonValue record = parse_json_bytes(move->b).value();
    EXPECT_EQ(
        json_texts(*json_get_array(record, "contacts").value()),
        (std::vector<std::string>{"gv:aaaaaaaaaaaaaaaaaaaaaaaa", "gv:dddddddddddddddddddddddd"}));
    const JsonArray* groups = json_get_array(record, "groups").value();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ(json_bytes((*groups)[0]), (lv::Bytes{3}));  // "d:a" sorts before "g:2"
    EXPECT_EQ(json_bytes((*groups)[1]), (lv::Bytes{2}));
    EXPECT_EQ(json_get_bytes(record, "head").value(), lv::Bytes(32, 0));
    EXPECT_EQ(json_get_text(record, "server").value(), "new.test");
  }
}

TEST(FinishMove, CompletesAtSignIn) {
  testing::FederatedPair pair("old.test", "new.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  TestHomeserver& new_hs = pair.second;
  testing::Registered& alice = *pair.alice;
  testing::Registered& bob = *pair.bob;
  AccountState& a = alice.account();
  // Exists only in the local state. It gives the finished move a group chat in which to leave its
  // system line.
  Chat group;
  group.kind = ChatKind::group;
  group.group = lv::Bytes{4, 4};
  a.chats["g:x"] = group;

  // What move_to does before it hands over: remember the move, then let the
  // old home record it.
  auto entry = move_entry(a, "new.test", "alice.new.test");
  // Fetched while the old home still serves the account; the pending move carries these copies to
  // the new one.
  auto keys = call_client_api(a.session, "GET", "account/keys");
  ASSERT_TRUE(keys.ok());
  a.pending_move = PendingMove{new_hs.url(), "new.test",           "alice.new.test",
                               "welcome",    hash_envelope(entry), clone_json_value(*keys)};
  // Saved before the append: if the program stopped between the two, the old home would have the
  // move and the profile wouldn't know of it.
  ASSERT_TRUE(save_profile_state(a).ok());
  ASSERT_TRUE(call_client_api(a.session, "POST", "chain/append",
                              build_one_member_object("entry", envelope_to_json(entry)))
                  .ok());

  // Account data the old home held at some version starts over at the new one.
  a.account.nicknames["gv:eeeeeeeeeeeeeeeeeeeeeeee"] = "Eve";
  // A version that means something only at the old home. Finishing the move has to store the data
  // anew, which makes it version 1 below.
  a.account_version = 3;

  // Drops what the setup raised, so that the check for alerts covers the finishing alone.
  a.runtime.events.clear();
  ASSERT_TRUE(ensure_session(a).ok());
  EXPECT_FALSE(a.pending_move);
  EXPECT_EQ(a.account_version, 1u);
  // Emptied so that the nickname can only come back from the new home's copy.
  a.account.nicknames.clear();
  ASSERT_TRUE(fetch_account_data(a).ok());
  EXPECT_EQ(a.account.nicknames["gv:eeeeeeeeeeeeeeeeeeeeeeee"], "Eve");
  EXPECT_EQ(a.server, "new.test");
  EXPECT_EQ(a.handle, "alice.new.test");
  // The session itself must point at the new address, not only the account's server name, or later
  // calls would still go to the old home.
  EXPECT_EQ(a.session.server(), new_hs.url());
  EXPECT_TRUE(a.session.token());
  EXPECT_TRUE(a.runtime.device_sync_due.count(a.id));
  for (const auto& e : a.runtime.events) EXPECT_FALSE(std::holds_alternative<EvAccountAlert>(e));
  ASSERT_FALSE(a.chats["g:x"].messages.empty());
  EXPECT_EQ(a.chats["g:x"].messages.back().body, "You moved to new.test.");
  EXPECT_TRUE(a.chats["g:x"].messages.back().system);

  // The new home serves the account: the key copies arrived, key packages
  // were stocked there, and the saved profile names it.
  auto copies = call_client_api(a.session, "GET", "account/keys");
  ASSERT_TRUE(copies.ok()) << copies.error().text();
  // Compares the number of key copies with what was fetched from the old home before the move.
  EXPECT_EQ(json_get_array(*copies, "items").value()->size(),
            json_get_array(*keys, "items").value()->size());
  auto kps = claim_key_packages(bob.account(), a.id, {}, std::nullopt);
  ASSERT_TRUE(kps.ok()) << kps.error().text();
  EXPECT_EQ(kps->size(), 1u);
  // Read back from disk, as a restart must find the new home and no move to finish.
  auto loaded = load_profile_state(alice.client.profile_dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->server, "new.test");
  EXPECT_FALSE(loaded->pending_move);

  // Nothing left to finish: a plain sign-in.
  ASSERT_TRUE(ensure_session(a).ok());
}

// A new home that hands a sign-in challenge to anyone, whatever it holds,
// and refuses the register as an account it has already: the move stays
// half done, with the account where it was.
TEST(FinishMove, ANewHomeMustSignTheDeviceInToCountAsHoldingTheAccount) {
  TestHomeserver old_hs("old.test");
  ASSERT_TRUE(old_hs.ok()) << old_hs.error();
  testing::FakeServer pretender(
      [](const testing::FakeRequest& r) -> testing::FakeReply {
        if (r.op() == "register") return testing::api_error_reply(409, "account-exists");
        // A well-formed challenge with a nonce and the current time, so the pretender gives itself
        // away only at the next step, where "auth/session" falls through to the 404.
        if (r.op() == "auth/challenge")
          return testing::json_reply(json_object(
              {{"nonce", JsonValue::bytes(lv::Bytes(32, 7))}, {"now", json_uint(server_now())}}));
        return testing::api_error_reply(404, "unknown-account");
      },
      "pretender.test");
  auto alice = testing::register_on(old_hs.url(), "alice");
  ASSERT_TRUE(alice.client.account_state);
  AccountState& a = alice.account();

  auto entry = move_entry(a, "pretender.test", "alice.pretender.test");
  // No key copies are carried here, as the move never gets as far as the new home taking the
  // account.
  a.pending_move = PendingMove{pretender.url(),      "pretender.test", "alice.pretender.test", "",
                               hash_envelope(entry), std::nullopt};
  ASSERT_TRUE(save_profile_state(a).ok());
  // The old home really records the entry. Without it the move could be dropped as never made, and
  // the half-done state wouldn't be reached.
  ASSERT_TRUE(call_client_api(a.session, "POST", "chain/append",
                              build_one_member_object("entry", envelope_to_json(entry)))
                  .ok());

  // Called directly, not through ensure_session, so the test sees the error itself and not the
  // alarm made from it.
  auto finished = finish_move(a);
  ASSERT_FALSE(finished.ok());
  EXPECT_NE(finished.error().text().find("is half done"), std::string::npos)
      << finished.error().text();
  // The move stays pending, and both the server name and the session's address still point at the
  // old home, so the account can go on working there.
  EXPECT_TRUE(a.pending_move);
  EXPECT_EQ(a.server, "old.test");
  EXPECT_EQ(a.session.server(), old_hs.url());
  // The profile on disk must agree, or a restart would take the account to a home that doesn't
  // hold it.
  auto loaded = load_profile_state(alice.client.profile_dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->server, "old.test");
  EXPECT_TRUE(loaded->pending_move);
  // Shows that the client did answer the challenge after the 409, and took the refusal of that
  // sign-in as proof that the account isn't held there.
  EXPECT_EQ(pretender.requests_to("auth/session").size(), 1u);
}

}  // namespace
}  // namespace lorvane
