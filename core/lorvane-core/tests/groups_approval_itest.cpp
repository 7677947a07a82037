// A member who isn't an admin adds someone with an admin's approval, and the
// admin's device accepts that commit under the group rules; then the member
// leaves with Remove proposals and becomes left once a commit removes them.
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
using lorvane::testing::HubGroup;
using lorvane::testing::make_hub_group;
using lorvane::testing::receipt_time;
using lorvane::testing::take_deliveries;

namespace {

// Decrypts every application message in the inbox and applies its content.
void receive_app_messages(AccountState& a, const std::string& chat) {
  // An inbox with nothing of this kind runs the loop zero times and still passes, so callers check
  // the resulting chat state themselves.
  for (const JsonValue& d : take_deliveries(a, "app")) {
    auto outcome = process_mls_message(*a.mls_identity.storage, json_get_bytes(d, "data").value(),
                                       expected_application_message_error);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    const auto* app = outcome->application();
    ASSERT_TRUE(app);
    // The content is wrapped twice: the decrypted plaintext is a JSON envelope, its b holds the
    // bytes of a second JSON document, and the member c of that document is what gets applied.
    SignedEnvelope env = read_signed_envelope(parse_json_bytes(app->plaintext).value()).value();
    JsonValue body = parse_json_bytes(env.b).value();
    auto r = apply_app_message(a, chat, app->from, app->from == a.id, *json_get(body, "c"));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
}

// Takes the single waiting welcome, joins the MLS group from it and then makes the chat. The order
// matters because welcome_into_chat needs the group id that handle_welcome returns and the inviter
// it writes through its last argument.
void join(AccountState& a, std::string_view chat) {
  auto welcomes = take_deliveries(a, "welcome");
  ASSERT_EQ(welcomes.size(), 1u);
  std::optional<std::string> inviter;
  auto group = handle_welcome(*a.mls_identity.storage, json_get_bytes(welcomes[0], "data").value(),
                              a.mls_identity, welcome_checks_for(a), inviter);
  ASSERT_TRUE(group.ok()) << group.error().text();
  // The inviter is dereferenced here, so a successful handle_welcome has to have set it. The
  // comparison before it tells whether the invitation came from this same account.
  auto ev = welcome_into_chat(a, *group, inviter == a.id, *inviter);
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  ASSERT_TRUE(find_chat(a.chats, chat));
}

TEST(GroupsApproval, AMemberAddsWithAnApprovalThenLeaves) {
  TestHomeserver hs("club.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto ra = lorvane::testing::register_on(hs.url(), "alice");
  auto rb = lorvane::testing::register_on(hs.url(), "bob");
  auto rc = lorvane::testing::register_on(hs.url(), "carol");
  ASSERT_TRUE(ra.client.account_state && rb.client.account_state && rc.client.account_state);
  AccountState& alice = ra.account();
  AccountState& bob = rb.account();
  AccountState& carol = rc.account();

  // Alice and Bob know each other; Carol is Bob's contact only.
  alice.peers[bob.id] = Contact{"bob.club.test", std::nullopt, ContactState::contact};
  bob.peers[alice.id] = Contact{"alice.club.test", std::nullopt, ContactState::contact};
  // The names below are references into this object, so it has to outlive them.
  HubGroup made = make_hub_group(alice, {});
  const lv::Bytes& group = made.id;
  const std::string& chat_id = made.chat;
  const GroupExtension& ext = made.ext;
  auto packages = claim_key_packages(alice, bob.id, {}, std::nullopt).value();
  // The two lists are the people before and after the commit, and the last number is the epoch it
  // starts from. Each MLS commit raises the epoch by one: adding Bob takes the group from 0 to 1,
  // adding Carol from 1 to 2, and Bob's removal starts from 2.
  DeviceCommit add =
      commit_device_changes(alice.mls_identity, group, packages, {},
                            next_group_extension(ext, {alice.id}, {alice.id, bob.id}, 0))
          .value();
  ASSERT_TRUE(publish_commit(alice, group, std::move(add), {alice.id, bob.id}).ok());
  // A fatal assertion inside a helper returns only from that helper. This wrapper makes the test
  // stop as well, instead of going on with a Bob who hasn't joined.
  ASSERT_NO_FATAL_FAILURE(join(bob, chat_id));

  // Bob asks; Alice approves.
  lv::Bytes request = lv::random_bytes(16);
  // The request travels as raw bytes, while chats, approvals and the group extension key it by
  // this text form. Both have to come from the same 16 bytes, or the answer won't find its
  // request.
  std::string request_id = lv::base64url_encode(request);
  ASSERT_TRUE(send_app_message(bob, group,
                               json_object({{"t", json_text("add-request")},
                                            {"id", JsonValue::bytes(request)},
                                            {"ts", json_uint(server_now())},
                                            {"who", json_text(carol.id)}}))
                  .ok());
  // Bob's own copy of the request is put in by hand under the shared id. Alice's answer names that
  // id as its target, and applying it has to turn this message from open to approved.
  StoredMessage asked;
  asked.id = request_id;
  asked.from = bob.id;
  asked.out = true;
  asked.extras.change().add_who = carol.id;
  asked.extras.change().add_state = "open";
  bob.chats.change(chat_id)->messages.push_back(asked);
  ASSERT_NO_FATAL_FAILURE(receive_app_messages(alice, chat_id));
  ASSERT_EQ(find_chat(alice.chats, chat_id)->messages.back().add_state(), "open");

  // Seven days in seconds. The value is kept in one variable because it is signed into the
  // approval, passed to the commit and expected again in the group's used map.
  uint64_t exp = server_now() + 604800;
  // The signature covers the group, the request, the person to add, the approving admin, the epoch
  // and the expiry together, so the approval is tied to this one addition. Epoch 1 is where the
  // group stands once Bob is in.
  SignedEnvelope approval = sign_object("add-approval",
                                        json_object({{"group", JsonValue::bytes(group)},
                                                     {"request", JsonValue::bytes(request)},
                                                     {"who", json_text(carol.id)},
                                                     {"by", json_text(alice.id)},
                                                     {"epoch", json_uint(1)},
                                                     {"exp", json_uint(exp)}}),
                                        alice.device)
                                .value();
  // The answer carries the whole signed envelope rather than a bare yes. Bob's device stores it
  // under the request id and needs it for his commit.
  ASSERT_TRUE(send_app_message(alice, group,
                               json_object({{"t", json_text("add-answer")},
                                            {"ts", json_uint(server_now())},
                                            {"target", JsonValue::bytes(request)},
                                            {"approval", envelope_to_json(approval)}}))
                  .ok());
  // Alice's own copy is updated directly, since only Bob reads the answer from an inbox here.
  set_message_add_state(alice.chats, chat_id, request_id, "approved");
  ASSERT_NO_FATAL_FAILURE(receive_app_messages(bob, chat_id));
  Chat* bob_chat = bob.chats.change(chat_id);
  EXPECT_EQ(bob_chat->messages.back().add_state(), "approved");
  ASSERT_TRUE(bob_chat->approvals.contains(request_id));

  // Bob's device checks with an hour's margin, then commits the addition.
  GroupExtension now = load_group_extension(*bob.mls_identity.storage, group).value();
  // Here now is the group extension, not a time. The time passed is an hour ahead, so the approval
  // has to be valid then too: 604800 - 3600 leaves about 601200 seconds to spare. The 1 is the
  // epoch that was signed.
  ASSERT_TRUE(check_add_approval(bob, group, now, approval, carol.id, 1, server_now() + 3600).ok());
  auto carols = claim_key_packages(bob, carol.id, {}, std::nullopt).value();
  // The approval comes from Bob's chat, not from the local variable, so the copy that travelled
  // through Alice's message is the one put to use.
  auto before =
      commit_approved_add(bob, group, carols, request_id, bob_chat->approvals.at(request_id), exp);
  ASSERT_TRUE(before.ok()) << before.error().text();
  GroupExtension after = load_group_extension(*bob.mls_identity.storage, group).value();
  // The request id is now recorded with the approval's expiry. Carol's since is 2 because Bob
  // committed in epoch 1 and she belongs from the epoch his commit opened. Adding her must not
  // make Bob an admin.
  EXPECT_EQ(after.used.at(request_id), exp);
  EXPECT_EQ(after.since.at(carol.id), 2u);
  EXPECT_EQ(after.admins, std::vector<std::string>{alice.id});

  // Alice's device accepts it: the approval is an admin's and marked used.
  auto commits = take_deliveries(alice, "commit");
  // Only Bob's commit may be here. Alice's earlier commit that added Bob was her own and must not
  // come back to her as a delivery.
  ASSERT_EQ(commits.size(), 1u);
  std::vector<ClientEvent> updates;
  auto applied = apply_commit(alice, group, json_get_bytes(commits[0], "data").value(),
                              receipt_time(commits[0]), updates);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  Chat* alice_chat = alice.chats.change(chat_id);
  // The frozen text is checked apart from the result of apply_commit, and is printed if it isn't
  // empty.
  EXPECT_TRUE(alice_chat->frozen.empty()) << alice_chat->frozen;
  EXPECT_EQ(group_people(alice, group).value(), (PersonSet{alice.id, bob.id, carol.id}));
  const StoredMessage* request_msg = find_message(alice_chat->messages, request_id);
  ASSERT_TRUE(request_msg);
  EXPECT_EQ(request_msg->add_state(), "added");
  bool noted = false;
  // The note is searched for among all messages, so the test doesn't depend on where it lands
  // relative to the request.
  for (const StoredMessage& m : alice_chat->messages)
    noted = noted || m.body == "@bob.club.test added @carol.club.test";
  EXPECT_TRUE(noted);
  EXPECT_TRUE(alice.runtime.device_sync_due.contains(carol.id));
  ASSERT_FALSE(updates.empty());

  // Bob leaves: his proposal reaches Alice, whose commit removes him.
  bob_chat->leaving = true;
  ASSERT_TRUE(send_leave_proposal(bob, group).ok());
  auto proposals = take_deliveries(alice, "proposal");
  ASSERT_EQ(proposals.size(), 1u);
  // Processing the message is what puts the proposal in the group's queue, so it has to come
  // before the queue is read and before Alice commits.
  ASSERT_TRUE(process_mls_message(*alice.mls_identity.storage,
                                  json_get_bytes(proposals[0], "data").value(),
                                  expected_proposal_error)
                  .ok());
  auto queued = queued_remove_proposals(*alice.mls_identity.storage, group).value();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].removed, bob.id);
  std::vector<MemberDevice> members =
      list_group_members(*alice.mls_identity.storage, group).value();
  GroupExtension cur = load_group_extension(*alice.mls_identity.storage, group).value();
  // No key packages or removals are passed in: the commit takes Bob out through his queued
  // proposal. The extension still has to be told the people before and after, and that the group
  // is at epoch 2.
  DeviceCommit removal =
      commit_device_changes(
          alice.mls_identity, group, {}, {},
          next_group_extension(cur, {alice.id, bob.id, carol.id}, {alice.id, carol.id}, 2))
          .value();
  auto removed_before = publish_commit(alice, group, std::move(removal), {alice.id});
  ASSERT_TRUE(removed_before.ok()) << removed_before.error().text();
  // Alice made the commit, but the removal was Bob's own proposal, so the note has to say that he
  // left and not that she removed him.
  auto notes = announce_member_changes(alice, group, *removed_before, alice.id);
  ASSERT_TRUE(notes);
  EXPECT_EQ(alice_chat->messages.back().body, "@bob.club.test left the group");

  commits = take_deliveries(bob, "commit");
  ASSERT_EQ(commits.size(), 1u);
  // The vector still holds the events from Alice's commit. Without clearing it, the emptiness
  // check below could pass on those alone.
  updates.clear();
  applied = apply_commit(bob, group, json_get_bytes(commits[0], "data").value(),
                         receipt_time(commits[0]), updates);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_TRUE(bob_chat->left);
  EXPECT_FALSE(bob_chat->leaving);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(std::get<EvChatEvent>(updates.back()).chat, chat_id);
  // Bob's side has to word it as leaving too: no message in his chat may claim that someone
  // removed him.
  for (const StoredMessage& m : bob_chat->messages)
    EXPECT_EQ(m.body.find("removed you"), std::string::npos);
}

}  // namespace
