// An own commit left pending (its answer lost, or never posted at all) is
// settled by the commit the hub took for that epoch: the same commit is
// merged, another member's replaces it, and the group follows the hub
// either way, reading what comes after. Her own next message settles it
// too, asking the hub first.
#include <gtest/gtest.h>

#include "api.h"
#include "client/contacts.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/sync.h"
#include "groups_fixture.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::has_pending;

std::vector<std::string> bodies(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const ClientEvent& e : events)
    if (const auto* m = std::get_if<EvMessage>(&e)) out.push_back(m->body);
  return out;
}

std::vector<ClientEvent> poll(AccountState& a) {
  auto events = poll_inbox(a, true);
  EXPECT_TRUE(events.ok()) << events.error().text();
  return events.ok() ? std::move(*events) : std::vector<ClientEvent>{};
}

void send_text(AccountState& a, const lv::Bytes& group, const std::string& text) {
  JsonValue content = json_object({{"t", json_text("text")},
                                   {"id", JsonValue::bytes(lv::random_bytes(16))},
                                   {"ts", json_uint(server_now())},
                                   {"body", json_text(text)}});
  auto sent = send_app_message(a, group, content);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
}

TEST(GroupsPending, AnOwnCommitLeftPendingIsSettledByTheCommitOfItsEpoch) {
  TestHomeserver hs("pending.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto alice_reg = testing::register_on(hs.url(), "alice");
  auto bob_reg = testing::register_on(hs.url(), "bob");
  ASSERT_TRUE(alice_reg.client.account_state && bob_reg.client.account_state);
  AccountState& alice = alice_reg.account();
  AccountState& bob = bob_reg.account();
  alice.peers[bob.id] = Contact{bob.handle, std::nullopt, ContactState::contact};
  bob.peers[alice.id] = Contact{alice.handle, std::nullopt, ContactState::contact};

  testing::HubGroup made = testing::make_hub_group(alice, "Pending");
  const lv::Bytes& group = made.id;
  auto packages = claim_key_packages(alice, bob.id, {}, std::nullopt).value();
  DeviceCommit add =
      commit_device_changes(alice.mls_identity, group, packages, {},
                            next_group_extension(made.ext, {alice.id}, {alice.id, bob.id}, 0))
          .value();
  ASSERT_TRUE(publish_commit(alice, group, std::move(add), {alice.id, bob.id}).ok());
  (void)poll(bob);
  ASSERT_TRUE(find_chat(bob.chats, made.chat));

  // The hub takes Alice's commit, but its answer never reaches her.
  const std::string token = alice.session.token().value_or("");
  ApiSession real = alice.session;
  FakeServer lost(
      [&](const FakeRequest& r) -> FakeReply {
        std::optional<JsonValue> body;
        if (r.method == "POST") body = r.json();
        auto reply = call_client_api(real, r.method, r.op(), body);
        if (r.op() == "send") return {200, "{\"results\":"};
        if (reply.ok()) return testing::json_reply(*reply);
        return {502, "{}"};
      },
      "pending.test");
  alice.session = new_api_session(lost.url());
  alice.session.set_token(token);
  const uint64_t e = testing::epoch_of(alice, group);
  DeviceCommit first =
      commit_device_changes(alice.mls_identity, group, {}, {}, std::nullopt).value();
  const lv::Bytes first_bytes = first.commit_bytes;
  ASSERT_FALSE(publish_commit(alice, group, std::move(first), {alice.id}).ok());
  alice.session = real;
  EXPECT_TRUE(has_pending(alice, group));
  EXPECT_EQ(testing::epoch_of(alice, group), e);

  // Bob follows the hub and writes in the next epoch; Alice, catching up on
  // her own commit, merges it and reads him.
  (void)poll(bob);
  ASSERT_EQ(testing::epoch_of(bob, group), e + 1);
  send_text(bob, group, "after your commit");
  std::vector<ClientEvent> events = poll(alice);
  EXPECT_EQ(bodies(events), std::vector<std::string>{"after your commit"});
  EXPECT_EQ(testing::epoch_of(alice, group), e + 1);
  EXPECT_FALSE(has_pending(alice, group));
  const Chat* chat = find_chat(alice.chats, made.chat);
  ASSERT_TRUE(chat && !chat->applied.empty());
  EXPECT_EQ(chat->applied.back().first, e);
  EXPECT_TRUE(std::equal(chat->applied.back().second.begin(), chat->applied.back().second.end(),
                         lv::sha256(first_bytes).begin()));
  send_text(alice, group, "and back");
  EXPECT_EQ(bodies(poll(bob)), std::vector<std::string>{"and back"});

  // Alice's next commit never leaves her device (a crash before its POST);
  // Bob's commit of the same epoch goes through instead and replaces it.
  (void)commit_device_changes(alice.mls_identity, group, {}, {}, std::nullopt).value();
  ASSERT_TRUE(has_pending(alice, group));
  DeviceCommit bobs = commit_device_changes(bob.mls_identity, group, {}, {}, std::nullopt).value();
  ASSERT_TRUE(publish_commit(bob, group, std::move(bobs), {bob.id}).ok());
  (void)poll(alice);
  EXPECT_EQ(testing::epoch_of(alice, group), e + 2);
  EXPECT_FALSE(has_pending(alice, group));
  EXPECT_TRUE(find_chat(alice.chats, made.chat)->frozen.empty());
  send_text(bob, group, "one more");
  EXPECT_EQ(bodies(poll(alice)), std::vector<std::string>{"one more"});
  send_text(alice, group, "read you");
  EXPECT_EQ(bodies(poll(bob)), std::vector<std::string>{"read you"});

  // Alice's own next message settles what is pending first: a commit the hub
  // took is merged (Bob reads her in the epoch after it), one it never got
  // is dropped.
  alice.session = new_api_session(lost.url());
  alice.session.set_token(token);
  DeviceCommit again =
      commit_device_changes(alice.mls_identity, group, {}, {}, std::nullopt).value();
  ASSERT_FALSE(publish_commit(alice, group, std::move(again), {alice.id}).ok());
  alice.session = real;
  ASSERT_TRUE(has_pending(alice, group));
  send_text(alice, group, "settled by sending");
  EXPECT_FALSE(has_pending(alice, group));
  EXPECT_EQ(testing::epoch_of(alice, group), e + 3);
  EXPECT_EQ(bodies(poll(bob)), std::vector<std::string>{"settled by sending"});
  EXPECT_EQ(testing::epoch_of(bob, group), e + 3);

  (void)commit_device_changes(alice.mls_identity, group, {}, {}, std::nullopt).value();
  ASSERT_TRUE(has_pending(alice, group));
  send_text(alice, group, "dropped it");
  EXPECT_FALSE(has_pending(alice, group));
  EXPECT_EQ(testing::epoch_of(alice, group), e + 3);
  EXPECT_EQ(bodies(poll(bob)), std::vector<std::string>{"dropped it"});
}

// An own change made while an earlier commit of hers waits for its answer
// settles that one first: the hub took it, so the change is made in the
// epoch after it and goes through, and Bob follows both.
TEST(GroupsPending, AnOwnChangeSettlesThePendingCommitBeforeItCommits) {
  TestHomeserver hs("pending.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto alice_reg = testing::register_on(hs.url(), "alice");
  auto bob_reg = testing::register_on(hs.url(), "bob");
  ASSERT_TRUE(alice_reg.client.account_state && bob_reg.client.account_state);
  AccountState& alice = alice_reg.account();
  AccountState& bob = bob_reg.account();
  alice.peers[bob.id] = Contact{bob.handle, std::nullopt, ContactState::contact};
  bob.peers[alice.id] = Contact{alice.handle, std::nullopt, ContactState::contact};
  testing::HubGroup made = testing::make_hub_group(alice, "Pending");
  const lv::Bytes& group = made.id;
  OwnChange add;
  add.key_packages = claim_key_packages(alice, bob.id, {}, std::nullopt).value();
  ASSERT_TRUE(commit_own_change(alice, group, add).ok());
  (void)poll(bob);
  ASSERT_TRUE(find_chat(bob.chats, made.chat));

  const std::string token = alice.session.token().value_or("");
  ApiSession real = alice.session;
  FakeServer lost(
      [&](const FakeRequest& r) -> FakeReply {
        std::optional<JsonValue> body;
        if (r.method == "POST") body = r.json();
        auto reply = call_client_api(real, r.method, r.op(), body);
        if (r.op() == "send") return {200, "{\"results\":"};
        if (reply.ok()) return testing::json_reply(*reply);
        return {502, "{}"};
      },
      "pending.test");
  alice.session = new_api_session(lost.url());
  alice.session.set_token(token);
  const uint64_t e = testing::epoch_of(alice, group);
  ASSERT_FALSE(commit_own_change(alice, group, OwnChange{}).ok());
  alice.session = real;
  ASSERT_TRUE(has_pending(alice, group));

  OwnChange admin;
  admin.edit = [&](GroupExtension& next) -> lv::Status {
    next.admins.push_back(bob.id);
    return {};
  };
  auto changed = commit_own_change(alice, group, admin);
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  EXPECT_EQ(testing::epoch_of(alice, group), e + 2);
  EXPECT_FALSE(has_pending(alice, group));
  (void)poll(bob);
  EXPECT_EQ(testing::epoch_of(bob, group), e + 2);
  EXPECT_EQ(load_group_extension(*bob.mls_identity.storage, group).value().admins,
            (std::vector<std::string>{alice.id, bob.id}));
}

}  // namespace
}  // namespace lorvane
