// Own commits through a real hub (the loopback homeserver): "sent" merges the
// pending commit and records it in the chat, a refusal clears it and marks
// the chat failing, and a stale epoch leaves the chat alone.
#include <gtest/gtest.h>

#include "api.h"
#include "client/contacts.h"
#include "client/groups.h"
#include "client/membership.h"
#include "groups_fixture.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

using namespace lorvane;
using lorvane::testing::epoch_of;
using lorvane::testing::has_pending;
using lorvane::testing::HubGroup;
using lorvane::testing::make_hub_group;

namespace {

// Gives a commit's SHA-256 in the form the chat's `applied` list keeps it, so the two can be
// compared directly. The digest is 32 bytes and fills the key exactly.
Key32 hash_of(const lv::Bytes& b) {
  lv::Bytes h = lv::sha256(b);
  Key32 k{};
  std::copy(h.begin(), h.end(), k.begin());
  return k;
}

// One group goes through a sent commit (epoch 0 to 1), two refused ones that leave it at 1, and
// another sent one (1 to 2). The same chat is watched throughout, so each step starts from the
// marks the last one left.
TEST(GroupsPublish, SentMergesRefusedClears) {
  TestHomeserver hs("hub.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto alice = lorvane::testing::register_on(hs.url(), "alice");
  ASSERT_TRUE(alice.client.account_state);
  AccountState& a = alice.account();
  HubGroup g = make_hub_group(a);
  ASSERT_EQ(epoch_of(a, g.id), 0u);

  DeviceCommit first = commit_device_changes(a.mls_identity, g.id, {}, {}, std::nullopt).value();
  // Copied now because the commit is moved into publish_commit, and its hash is needed afterwards.
  lv::Bytes first_bytes = first.commit_bytes;
  auto before = publish_commit(a, g.id, std::move(first), {a.id});
  ASSERT_TRUE(before.ok()) << before.error().text();
  // The result is the member list from before the commit, here just Alice's one device.
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].account_id, a.id);
  EXPECT_EQ(epoch_of(a, g.id), 1u);
  EXPECT_FALSE(has_pending(a, g.id));
  Chat* chat = a.chats.change(g.chat);
  ASSERT_EQ(chat->applied.size(), 1u);
  // The entry pairs the commit's hash with the epoch it was made at, 0, not with the epoch it led
  // to.
  EXPECT_EQ(chat->applied[0], (std::pair<uint64_t, Key32>{0, hash_of(first_bytes)}));
  EXPECT_EQ(chat->fail_since, 0u);

  // Signed with a key that isn't the hub key of this epoch: refused.
  DeviceCommit forged = commit_device_changes(a.mls_identity, g.id, {}, {}, std::nullopt).value();
  // The key is swapped after the commit is built, so the MLS part stays valid and only the hub's
  // check of the key fails.
  forged.hub_key = SigningKey::generate();
  auto refused = publish_commit(a, g.id, std::move(forged), {a.id});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "hub rejected the commit: wrong-hub-key");
  EXPECT_EQ(epoch_of(a, g.id), 1u);
  EXPECT_FALSE(has_pending(a, g.id));
  uint64_t failing = chat->fail_since;
  EXPECT_GT(failing, 0u);
  // A refused commit adds nothing to the list, which still holds just the first one.
  EXPECT_EQ(chat->applied.size(), 1u);

  // A second failure keeps the time of the first.
  chat->fail_since = 5;
  // The refusal cleared the pending commit, so a new one has to be built, again at epoch 1.
  forged = commit_device_changes(a.mls_identity, g.id, {}, {}, std::nullopt).value();
  forged.hub_key = SigningKey::generate();
  EXPECT_FALSE(publish_commit(a, g.id, std::move(forged), {a.id}).ok());
  // 5 can't be the present time, so finding it here proves the field wasn't written again. Without
  // it, two refusals within the same second would look alike.
  EXPECT_EQ(chat->fail_since, 5u);

  // The next commit that goes through clears the marks.
  chat->undecided_since = 9;
  // Made with the epoch's own hub key, left as built. Both marks are nonzero at this point, so the
  // zeros below come from this commit going through.
  DeviceCommit next = commit_device_changes(a.mls_identity, g.id, {}, {}, std::nullopt).value();
  ASSERT_TRUE(publish_commit(a, g.id, std::move(next), {a.id}).ok());
  EXPECT_EQ(epoch_of(a, g.id), 2u);
  EXPECT_EQ(chat->fail_since, 0u);
  EXPECT_EQ(chat->undecided_since, 0u);
  ASSERT_EQ(chat->applied.size(), 2u);
  EXPECT_EQ(chat->applied[1].first, 1u);
}

// A stale epoch is a refusal too, but unlike a wrong hub key it doesn't mark the chat as failing.
TEST(GroupsPublish, StaleEpochChangesNothingInTheChat) {
  TestHomeserver hs("stale.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto alice = lorvane::testing::register_on(hs.url(), "alice");
  ASSERT_TRUE(alice.client.account_state);
  AccountState& a = alice.account();
  // With 7 here the hub turns down a commit made at epoch 0 as stale, while Alice's own group is
  // still at 0.
  HubGroup g = make_hub_group(a, {}, 7);
  DeviceCommit dc = commit_device_changes(a.mls_identity, g.id, {}, {}, std::nullopt).value();
  auto r = publish_commit(a, g.id, std::move(dc), {a.id});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "hub rejected the commit: stale-epoch");
  // The code is read through a pointer, so it's checked for null before the next line dereferences
  // it.
  ASSERT_NE(delivery_refusal_code(r.error()), nullptr);
  EXPECT_EQ(*delivery_refusal_code(r.error()), "stale-epoch");
  EXPECT_FALSE(has_pending(a, g.id));
  EXPECT_EQ(epoch_of(a, g.id), 0u);
  EXPECT_EQ(find_chat(a.chats, g.chat)->fail_since, 0u);
}

TEST(GroupsPublish, AddedDevicesGetTheWelcome) {
  TestHomeserver hs("welcome.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto alice = lorvane::testing::register_on(hs.url(), "alice");
  auto bob = lorvane::testing::register_on(hs.url(), "bob");
  ASSERT_TRUE(alice.client.account_state && bob.client.account_state);
  AccountState& a = alice.account();
  AccountState& b = bob.account();
  HubGroup g = make_hub_group(a);

  std::vector<lv::Bytes> packages = claim_key_packages(a, b.id, {}, std::nullopt).value();
  ASSERT_EQ(packages.size(), 1u);
  // The claimed package already names the device it belongs to, so the Welcome's recipients can be
  // worked out before the commit exists.
  MemberDevice added = read_claimed_key_package(packages[0]).value().member;
  GroupExtension ext = load_group_extension(*a.mls_identity.storage, g.id).value();
  // Takes the people before and after the change. Bob is only in the second set, so he is new and
  // gets `since` 1, the epoch this commit leads to.
  GroupExtension next = next_group_extension(ext, {a.id}, {a.id, b.id}, 0);
  DeviceCommit dc = commit_device_changes(a.mls_identity, g.id, packages, {}, next).value();
  // Alice's own account is in the set next to Bob's, and the set is then copied into the list
  // publish_commit takes.
  PersonSet welcome = people_with_self(a, {added});
  auto r = publish_commit(a, g.id, std::move(dc), {welcome.begin(), welcome.end()});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(group_people(a, g.id).value(), (PersonSet{a.id, b.id}));
  EXPECT_EQ(load_group_extension(*a.mls_identity.storage, g.id).value().since.at(b.id), 1u);

  // Reads Bob's inbox straight from the server without letting his client handle it, so the test
  // sees the delivery itself and not what joining makes of it.
  JsonValue inbox = call_client_api(b.session, "GET", "inbox").value();
  const JsonArray* items = json_get_array(inbox, "items").value();
  bool welcomed = false;
  for (const JsonValue& item : *items) {
    // Items without a delivery, or whose delivery has no "mls" text, are passed over and don't
    // fail the test.
    const JsonValue* d = json_get(item, "delivery");
    if (d && json_get_text(*d, "mls").value_or("") == "welcome") welcomed = true;
  }
  EXPECT_TRUE(welcomed);
}

}  // namespace
