// Two accounts in one group through the loopback homeserver: the one added
// joins its chat from the Welcome, reads the other's text, and each side
// applies the other's commits; a commit that breaks the group rules freezes
// the chat and leaves the MLS storage exactly as it was.
#include <gtest/gtest.h>

#include "api.h"
#include "client/authz.h"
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
using lorvane::testing::HubGroup;
using lorvane::testing::make_hub_group;
using lorvane::testing::receipt_time;
using lorvane::testing::take_deliveries;

namespace {

// Goes through the steps one at a time with the lower-level calls, so that each result can be
// checked. Alice adds Bob (epoch 0 to 1), Bob makes a commit Alice accepts (1 to 2), and then one
// she refuses, after which she stays at 2.
TEST(GroupsReceive, JoinReadAndJudgeCommits) {
  TestHomeserver hs("group.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto alice_reg = lorvane::testing::register_on(hs.url(), "alice");
  auto bob_reg = lorvane::testing::register_on(hs.url(), "bob");
  ASSERT_TRUE(alice_reg.client.account_state && bob_reg.client.account_state);
  AccountState& alice = alice_reg.account();
  AccountState& bob = bob_reg.account();

  // Alice makes the group and adds Bob.
  HubGroup made = make_hub_group(alice, "Climbers");
  const lv::Bytes& group = made.id;
  const std::string& chat_id = made.chat;
  const GroupExtension& ext = made.ext;
  auto packages = claim_key_packages(alice, bob.id, {}, std::nullopt).value();
  MemberDevice bobs = read_claimed_key_package(packages.at(0)).value().member;
  DeviceCommit add =
      commit_device_changes(alice.mls_identity, group, packages, {},
                            next_group_extension(ext, {alice.id}, {alice.id, bob.id}, 0))
          .value();
  // Bob isn't in the group yet, so he has to be named as a recipient to get the Welcome. He has
  // one device, and one Welcome is expected below.
  PersonSet welcome_to = people_with_self(alice, {bobs});
  auto before_add =
      publish_commit(alice, group, std::move(add), {welcome_to.begin(), welcome_to.end()});
  ASSERT_TRUE(before_add.ok()) << before_add.error().text();
  EXPECT_EQ(announce_member_changes(alice, group, *before_add, alice.id).has_value(), false)
      << "own additions aren't noted as someone adding";

  // Bob joins from the Welcome.
  auto welcomes = take_deliveries(bob, "welcome");
  ASSERT_EQ(welcomes.size(), 1u);
  // Filled in by handle_welcome and read only after that call has succeeded.
  std::optional<std::string> inviter;
  auto joined =
      handle_welcome(*bob.mls_identity.storage, json_get_bytes(welcomes[0], "data").value(),
                     bob.mls_identity, welcome_checks_for(bob), inviter);
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  // The third argument says whether the invite came from Bob's own account. It's false here, as
  // Alice sent it.
  auto ev = welcome_into_chat(bob, *joined, inviter == bob.id, *inviter);
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  // The result holds an optional event, so success and presence are checked separately before both
  // are unwrapped below.
  ASSERT_TRUE(*ev);
  EXPECT_EQ(std::get<EvJoined>(**ev).chat, chat_id);
  // This pointer is used for the rest of Bob's checks and shows what the later calls do to the
  // chat.
  Chat* bob_chat = bob.chats.change(chat_id);
  ASSERT_TRUE(bob_chat);
  EXPECT_EQ(bob_chat->kind, ChatKind::group);
  EXPECT_EQ(bob_chat->messages.back().body, "@alice.group.test added you to this group");
  // Joining through Alice also leaves her account due for a device sync.
  EXPECT_TRUE(bob.runtime.device_sync_due.contains(alice.id));

  // Alice's group details, then a text, reach Bob's chat.
  ASSERT_TRUE(send_group_meta(alice, group).ok());
  JsonValue text = json_object({{"t", json_text("text")},
                                {"id", JsonValue::bytes(lv::random_bytes(16))},
                                {"ts", json_uint(server_now())},
                                {"body", json_text("hello")}});
  ASSERT_TRUE(send_app_message(alice, group, text).ok());
  // The group details and the text are both sent as signed messages, so two originals are kept
  // under this chat.
  EXPECT_EQ(alice.signed_originals[chat_id].size(), 2u);
  for (const JsonValue& d : take_deliveries(bob, "app")) {
    // Decrypting changes Bob's stored MLS state, since the key for a message is used up with it.
    // Each delivery is therefore processed once, in the order it arrived.
    auto outcome = process_mls_message(*bob.mls_identity.storage, json_get_bytes(d, "data").value(),
                                       expected_application_message_error);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    const auto* app = outcome->application();
    ASSERT_TRUE(app);
    // The plaintext is a signed envelope whose `b` field holds more JSON, and the content to apply
    // is that object's `c`. The sender comes from the MLS message, not from the content.
    SignedEnvelope env = read_signed_envelope(parse_json_bytes(app->plaintext).value()).value();
    JsonValue body = parse_json_bytes(env.b).value();
    auto applied = apply_app_message(bob, chat_id, app->from, false, *json_get(body, "c"));
    ASSERT_TRUE(applied.ok()) << applied.error().text();
  }
  // The name reached Bob through the group details, which came before the text, so the text is the
  // last message.
  EXPECT_EQ(bob_chat->name, "Climbers");
  EXPECT_EQ(bob_chat->messages.back().body, "hello");
  EXPECT_EQ(bob_chat->messages.back().from, alice.id);

  // Bob, not an admin, commits without changing the record: Alice applies it.
  DeviceCommit plain = commit_device_changes(bob.mls_identity, group, {}, {}, std::nullopt).value();
  ASSERT_TRUE(publish_commit(bob, group, std::move(plain), {bob.id}).ok());
  auto commits = take_deliveries(alice, "commit");
  ASSERT_EQ(commits.size(), 1u);
  lv::Bytes data = json_get_bytes(commits[0], "data").value();
  std::vector<ClientEvent> updates;
  // The receipt time comes from the delivery, so the commit is judged at that time and not by
  // Alice's own clock.
  auto applied = apply_commit(alice, group, data, receipt_time(commits[0]), updates);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_EQ(epoch_of(alice, group), 2u);
  Chat* alice_chat = alice.chats.change(chat_id);
  EXPECT_TRUE(alice_chat->frozen.empty());
  ASSERT_FALSE(alice_chat->applied.empty());
  // Recorded under epoch 1, where the commit was made, although the group is now at 2.
  EXPECT_EQ(alice_chat->applied.back().first, 1u);
  EXPECT_TRUE(updates.empty());
  // Seen again for a passed epoch, the same commit proves nothing.
  detect_hub_equivocation(alice, group, 1, data, updates);
  EXPECT_TRUE(alice_chat->frozen.empty());

  // Bob makes himself an admin: the hub orders it, Alice refuses it.
  GroupExtension now = load_group_extension(*bob.mls_identity.storage, group).value();
  now.admins.push_back(bob.id);
  // This call builds whatever record it's given without judging it, which is how a commit that
  // breaks the rules can be made at all. Publishing moves Bob's device on to the next epoch, while
  // Alice's stays behind.
  DeviceCommit grab = commit_device_changes(bob.mls_identity, group, {}, {}, now).value();
  ASSERT_TRUE(publish_commit(bob, group, std::move(grab), {bob.id}).ok());
  commits = take_deliveries(alice, "commit");
  ASSERT_EQ(commits.size(), 1u);
  // Taken after the commit has been fetched and just before it's applied, so any difference could
  // only come from apply_commit.
  auto snapshot = alice.mls_identity.storage->snapshot();
  updates.clear();
  applied = apply_commit(alice, group, json_get_bytes(commits[0], "data").value(),
                         receipt_time(commits[0]), updates);
  // A broken rule isn't reported as an error: the call succeeds, and the refusal shows in the
  // frozen chat and its message.
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_TRUE(alice.mls_identity.storage->snapshot() == snapshot);
  EXPECT_EQ(epoch_of(alice, group), 2u);
  // `frozen` holds the reason itself, and the message below repeats the same words in brackets for
  // the user.
  EXPECT_EQ(alice_chat->frozen, "only an admin can change who's an admin");
  EXPECT_EQ(alice_chat->messages.back().body,
            "A change to this group broke the group rules, so this device didn't apply it (only an "
            "admin can change who's an admin). Re-create the group to keep changing who's in it.");
  // The list was cleared before the call, so this single event is the one that reports the freeze.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::get<EvChatEvent>(updates[0]).chat, chat_id);
}

}  // namespace
