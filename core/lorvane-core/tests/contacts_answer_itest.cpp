// Answering and ending contact requests across two federated loopback
// homeservers: decline, cancel and the lists both sides keep, a block that a
// new request doesn't undo, and the map rebuilt from the homeserver's list.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api.h"
#include "app.h"
#include "client/contacts.h"
#include "client/store.h"
#include "client/sync.h"
#include "eventually.h"
#include "platform.h"
#include "signed.h"
#include "support/session_federated.h"

namespace lorvane {
namespace {

using nlohmann::json;
using testing::FederatedPair;
using testing::invite_of;
using testing::Registered;

// Syncs until `done` holds, collecting the updates seen on the way.
template <class Pred>
std::vector<json> sync_until(Registered& r, Pred done) {
  // Holds the updates of the passes in order. The loop tests `done` before the first sync, so a
  // condition that already holds costs no sync. Running out of the 60 seconds ends the loop
  // without a failure, so the caller has to check its condition afterwards.
  std::vector<json> seen;
  for (const lv_testing::Deadline deadline(std::chrono::seconds(60));
       !done() && !deadline.passed();) {
    // A failed sync marks the test as failed but doesn't end the loop, and later passes can still
    // meet the condition.
    auto synced = sync_client(r.client);
    EXPECT_TRUE(synced.ok()) << synced.error().text();
    if (synced.ok()) seen.insert(seen.end(), synced->begin(), synced->end());
    // This second call of `done` skips the sleep after the last pass. A predicate that counts its
    // calls therefore goes up twice in each pass.
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return seen;
}

// The homeserver's list of `r`'s contacts as {id: state}.
std::map<std::string, std::string> server_list(Registered& r) {
  std::map<std::string, std::string> out;
  auto reply = call_client_api(r.account().session, "GET", "contacts");
  EXPECT_TRUE(reply.ok());
  // An empty map after a failed call looks the same as an empty list. The expectation above is
  // what tells the two apart.
  if (!reply.ok()) return out;
  for (const JsonValue& item : *json_get_array(*reply, "items").value())
    out[json_get_text(item, "id").value()] = json_get_text(item, "state").value();
  return out;
}

// Starting point of most tests here: Alice has added Bob with his invite, and Bob has synced until
// she is in his map. If the pair failed to start, the ids stay empty, so a test asserts
// `pair.ok()` before it uses them.
struct Requested {
  FederatedPair pair{"a.test", "b.test"};
  std::string alice_id, bob_id;
  Requested() {
    if (!pair.ok()) return;
    alice_id = pair.alice->account().id;
    bob_id = pair.bob->account().id;
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and can't
    // be used in a constructor.
    auto added = dispatch_command(pair.alice->client, "add", {{"code", invite_of(*pair.bob)}});
    EXPECT_TRUE(added.ok()) << added.error().text();
    sync_until(*pair.bob, [&] { return pair.bob->account().peers.count(alice_id) > 0; });
  }
};

TEST(ContactAnswers, DeclineEndsTheRequestOnBothSides) {
  Requested r;
  ASSERT_TRUE(r.pair.ok()) << r.pair.error();
  Registered& alice = *r.pair.alice;
  Registered& bob = *r.pair.bob;
  ASSERT_TRUE(bob.account().peers.count(r.alice_id));
  // The kept request is what a decline needs: with it cleared, as further down, the same command
  // is refused.
  ASSERT_TRUE(bob.account().peers.at(r.alice_id).request);

  // The wrong side, or the wrong command for the state, is refused.
  auto not_theirs = dispatch_command(alice.client, "decline", {{"chat", "d:" + r.bob_id}});
  // Alice's entry for Bob is the outgoing side of the request, so only cancelling fits it. Bob's
  // is the incoming side, so the next command fails the other way round.
  ASSERT_FALSE(not_theirs.ok());
  EXPECT_EQ(not_theirs.error().text(), "no pending request from " + bob.account().handle);
  auto not_mine = dispatch_command(bob.client, "cancel_request", {{"chat", "d:" + r.alice_id}});
  ASSERT_FALSE(not_mine.ok());
  EXPECT_EQ(not_mine.error().text(), "no pending request to " + alice.account().handle);
  // No group was made in this test, yet the error has to be about the kind of chat and not about
  // an unknown one.
  auto group = dispatch_command(bob.client, "decline", {{"chat", "g:AAAA"}});
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().text(), "that's not a chat with one contact");

  // A device that never saw the request can't name it.
  Contact kept = bob.account().peers.at(r.alice_id);
  // The copy above is put back after the refusal, or the real decline below would be refused as
  // well.
  bob.account().peers.at(r.alice_id).request.reset();
  auto blind = dispatch_command(bob.client, "decline", {{"chat", "d:" + r.alice_id}});
  ASSERT_FALSE(blind.ok());
  EXPECT_EQ(blind.error().text(),
            "this device didn't see the request; decline it on the device that did");
  bob.account().peers.at(r.alice_id) = kept;

  auto declined = dispatch_command(bob.client, "decline", {{"chat", "d:" + r.alice_id}});
  ASSERT_TRUE(declined.ok()) << declined.error().text();
  EXPECT_FALSE(bob.account().peers.count(r.alice_id));
  // Reads the profile from disk again, since the entry could be gone from memory and still come
  // back at the next start.
  EXPECT_FALSE(load_profile_state(bob.account().profile_dir)->peers.count(r.alice_id));
  EXPECT_TRUE(server_list(bob).empty());

  // Alice learns of the decline through her own sync, and the alert is among the updates collected
  // on the way. Other updates may come with it, so one match is enough.
  std::vector<json> seen =
      sync_until(alice, [&] { return !alice.account().peers.count(r.bob_id); });
  EXPECT_FALSE(alice.account().peers.count(r.bob_id));
  bool alerted = false;
  for (const json& u : seen)
    alerted |=
        u.value("kind", "") == "account-alert" &&
        u.value("text", "") == "@" + bob.account().handle + " declined your contact request.";
  EXPECT_TRUE(alerted);
}

TEST(ContactAnswers, CancelWithdrawsTheRequest) {
  Requested r;
  ASSERT_TRUE(r.pair.ok()) << r.pair.error();
  Registered& alice = *r.pair.alice;
  Registered& bob = *r.pair.bob;
  ASSERT_EQ(server_list(bob), (std::map<std::string, std::string>{{r.alice_id, "pending-in"}}));

  auto cancelled = dispatch_command(alice.client, "cancel_request", {{"chat", "d:" + r.bob_id}});
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().text();
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(alice.account().peers.count(r.bob_id));
  EXPECT_TRUE(server_list(alice).empty());
  // Read at once, without syncing or waiting, so the withdrawal must have reached Bob's homeserver
  // by the time Alice's command returns.
  EXPECT_TRUE(server_list(bob).empty());
  // Once more: nobody to cancel.
  auto again = dispatch_command(alice.client, "cancel_request", {{"chat", "d:" + r.bob_id}});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("(run sync first?)"), std::string::npos);
}

TEST(ContactAnswers, ABlockedAccountsNewRequestLeavesItBlocked) {
  Requested r;
  ASSERT_TRUE(r.pair.ok()) << r.pair.error();
  Registered& alice = *r.pair.alice;
  Registered& bob = *r.pair.bob;
  // This blocks through the homeserver's API alone, which leaves Bob's map as it was. The entry is
  // therefore set by hand below to match.
  ASSERT_TRUE(call_client_api(bob.account().session, "POST", "contacts/block",
                              json_object({{"id", json_text(r.alice_id)}}))
                  .ok());
  bob.account().peers.at(r.alice_id) =
      Contact{alice.account().handle, std::nullopt, ContactState::blocked};

  auto again = dispatch_command(alice.client, "add", {{"code", invite_of(bob)}});
  ASSERT_TRUE(again.ok()) << again.error().text();
  int passes = 0;
  // The predicate runs before and after each sync, so this makes two passes: calls 1 and 2
  // surround the first, 3 and 4 the second, and call 5 ends the loop. A plain condition wouldn't
  // do, as the test waits for something that must not happen.
  std::vector<json> seen = sync_until(bob, [&] { return ++passes > 3; });
  EXPECT_EQ(bob.account().peers.at(r.alice_id).state, ContactState::blocked);
  EXPECT_FALSE(bob.account().peers.at(r.alice_id).request);
  for (const json& u : seen) EXPECT_NE(u.value("kind", ""), "contact-request") << u.dump();
}

TEST(ContactAnswers, FetchContactsRebuildsTheMap) {
  Requested r;
  ASSERT_TRUE(r.pair.ok()) << r.pair.error();
  Registered& alice = *r.pair.alice;
  Registered& bob = *r.pair.bob;
  // Copies, not references, as the maps themselves are cleared below.
  const auto alice_map = alice.account().peers;
  const auto bob_map = bob.account().peers;

  // A device that knows nothing yet (an emptied map) gets the same entries,
  // handles from the chains and the request's hash included.
  alice.account().peers.clear();
  bob.account().peers.clear();
  bob.account().peers["gv:aaaaaaaaaaaaaaaaaaaaaaaa"] =
      Contact{"kept.test", std::nullopt, ContactState::contact};
  auto a = fetch_contacts(alice.account());
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto b = fetch_contacts(bob.account());
  ASSERT_TRUE(b.ok()) << b.error().text();
  // Alice's whole map can be compared. Bob's holds the additional entry, so only Alice's entry is
  // compared there.
  EXPECT_EQ(alice.account().peers, alice_map);
  EXPECT_EQ(bob.account().peers.at(r.alice_id), bob_map.at(r.alice_id));
  // Entries the list doesn't name stay.
  EXPECT_TRUE(bob.account().peers.count("gv:aaaaaaaaaaaaaaaaaaaaaaaa"));
}

// Sets up its own pair, because the profile has to be published before the request goes out, and
// `Requested` would already have sent it.
TEST(ContactAnswers, ARequestBringsTheRequestersProfile) {
  FederatedPair pair("a.test", "b.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  Registered& alice = *pair.alice;
  Registered& bob = *pair.bob;
  AccountState& a = alice.account();
  JsonValue body = json_object({{"id", json_text(a.id)},
                                {"v", json_uint(1)},
                                {"ts", json_uint(server_now())},
                                {"name", json_text("Alice")}});
  SignedEnvelope env = sign_object("profile", body, a.device).value();
  ASSERT_TRUE(call_client_api(a.session, "POST", "profile",
                              build_one_member_object("profile", envelope_to_json(env)))
                  .ok());
  ASSERT_TRUE(dispatch_command(alice.client, "add", {{"code", invite_of(bob)}}).ok());
  std::vector<json> seen = sync_until(bob, [&] { return bob.account().peers.count(a.id) > 0; });
  // The sync loop stops after the pass that brings Alice into the map, so her profile must have
  // been stored by the end of that same pass.
  ASSERT_TRUE(bob.account().profiles.count(a.id));
  EXPECT_EQ(bob.account().profiles.at(a.id).name, "Alice");
  bool asked = false;
  // Compares the whole object, so an update with any further field wouldn't count.
  for (const json& u : seen) asked |= u == json{{"kind", "contact-request"}, {"handle", a.handle}};
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace lorvane
