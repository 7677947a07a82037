// Own changes made through the one change pipeline at real hubs (two
// federated loopback homeservers): every other member judges each commit
// with the group rules, applies it, and then holds the committer's record
// byte for byte and the same epoch authenticator.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "api.h"
#include "client/contacts.h"
#include "client/groups.h"
#include "client/membership.h"
#include "groups_fixture.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/group_inbox.h"
#include "support/session_federated.h"

using namespace lorvane;
using lorvane::testing::HubGroup;
using lorvane::testing::make_hub_group;

namespace {

// Loads the group from storage on each call, so it sees the state last saved there. The extension
// comes back as raw bytes, not parsed, so that two members' records can be compared byte for byte.
// A group without the extension gives empty bytes.
lv::Bytes extension_bytes(AccountState& a, const lv::Bytes& group) {
  mls::Group g = load_mls_group(*a.mls_identity.storage, group).value();
  const mls::Extension* ext = mls::find_extension(g.context().extensions, kGroupExtensionType);
  return ext ? lv::to_bytes(lv::view(ext->extension_data)) : lv::Bytes{};
}

// MLS derives this value from the secrets of the current epoch. Two members with the same value
// therefore share the same key schedule, which equal extension bytes alone wouldn't show.
lv::Bytes authenticator(AccountState& a, const lv::Bytes& group) {
  return lv::to_bytes(load_mls_group(*a.mls_identity.storage, group).value().epoch_authenticator());
}

// Picks one account's devices out of the member list. A person with two devices in the group gives
// two entries, and someone who isn't in it gives an empty list.
std::vector<MemberDevice> devices_of(AccountState& a, const lv::Bytes& group,
                                     const std::string& who) {
  std::vector<MemberDevice> out;
  const std::vector<MemberDevice> members =
      list_group_members(*a.mls_identity.storage, group).value();
  for (const MemberDevice& m : members)
    if (m.account_id == who) out.push_back(m);
  return out;
}

// Runs `f` with this process's clock at `at` (Unix seconds), then puts it back.
template <class F>
auto at_time(uint64_t at, F&& f) {
  // Taking clock_offset() off server_now() measures from the unshifted clock, so an offset already
  // in force isn't counted twice: with a raw clock of 1000, an offset of 50 and `at` 4600, the
  // result is 4600 - (1050 - 50) = 3600. The signed casts let an `at` in the past give a negative
  // offset instead of wrapping.
  const int64_t offset =
      static_cast<int64_t>(at) - static_cast<int64_t>(server_now() - clock_offset());
  set_clock_offset(offset);
  auto r = f();
  // The offset ends at 0, the same value the test sets before its rows run.
  set_clock_offset(0);
  return r;
}

// The rows share one group and run in order, each on the epoch, admins and members the row before
// it left. The group starts at epoch 0 and each row makes one commit, so row n leads to epoch n.
// The fixed epochs in the checks and in the approval depend on that: a row put in or taken out
// shifts the ones after it.
TEST(GroupsPipeline, EveryOwnChangePassesTheRulesOfTheOthers) {
  lorvane::testing::FederatedPair pair("one.test", "two.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  auto carol_reg = lorvane::testing::register_on(pair.first.url(), "carol");
  auto dave_reg = lorvane::testing::register_on(pair.second.url(), "dave");
  ASSERT_TRUE(carol_reg.client.account_state && dave_reg.client.account_state);
  AccountState& alice = pair.alice->account();
  AccountState& bob = pair.bob->account();
  AccountState& carol = carol_reg.account();
  AccountState& dave = dave_reg.account();
  set_clock_offset(0);

  HubGroup g = make_hub_group(alice, "Ropes");
  const lv::Bytes& group = g.id;

  // The raw bytes go into the signed approval; their base64url text is the key under which the
  // record's `used` map keeps the spent request.
  lv::Bytes request = lv::random_bytes(16);
  const std::string request_id = lv::base64url_encode(request);
  // Set when the approval is made. The later rows capture it by reference, so they see that value
  // and not this 0.
  uint64_t exp = 0;

  using Commit = std::function<lv::Result<std::vector<MemberDevice>>()>;
  // Gives back a commit that hasn't run yet. The rows that test expiry need this, since they run
  // it inside at_time. The closure owns `change` but holds the account and the group id by
  // reference, so both have to outlive it.
  auto through = [&](AccountState& by, OwnChange change) -> Commit {
    return [&by, &group, change = std::move(change)]() -> lv::Result<std::vector<MemberDevice>> {
      return LV_TRY(commit_own_change(by, group, change)).before;
    };
  };
  auto packages_of = [&](AccountState& by, AccountState& who) {
    return claim_key_packages(by, who.id, {}, std::nullopt).value();
  };

  // `others` lists everyone who has to take in the row's commit, including people it has just
  // added or removed. `check` runs once, on the committer's record; the others are then compared
  // with that record.
  struct Row {
    const char* name;
    AccountState* by;
    std::function<Commit()> make;  // built when the row runs, from the state then
    std::vector<AccountState*> others;
    std::function<void(const GroupExtension&)> check;
  };
  std::vector<Row> rows = {
      {"an admin adds two people on two servers",
       &alice,
       [&] {
         // Bob's account is on two.test and Carol's on one.test. Putting their packages into one
         // list makes one commit that adds both, which is why both get the same `since`.
         std::vector<lv::Bytes> kps = packages_of(alice, bob);
         for (lv::Bytes& p : packages_of(alice, carol)) kps.push_back(std::move(p));
         // The braces follow OwnChange's field order: key packages to add, devices to remove, the
         // edit of the record, and the hook that runs before publishing.
         return through(alice, {kps, {}, nullptr, nullptr});
       },
       {&bob, &carol},
       [&](const GroupExtension& e) {
         // `since` is the epoch a person's membership starts at: the commit is made at epoch 0 and
         // leads to 1. Being added doesn't make anyone an admin, so Alice stays the only one.
         EXPECT_EQ(e.since.at(bob.id), 1u);
         EXPECT_EQ(e.since.at(carol.id), 1u);
         EXPECT_EQ(e.admins, std::vector<std::string>{alice.id});
       }},
      {"an admin makes another person an admin",
       &alice,
       [&] {
         return through(alice, {{},
                                {},
                                [&](GroupExtension& e) -> lv::Status {
                                  // Bob has to be an admin from here on: he moves the hub in the
                                  // next row and removes Dave later.
                                  e.admins.push_back(bob.id);
                                  return {};
                                },
                                nullptr});
       },
       {&bob, &carol},
       [&](const GroupExtension& e) {
         EXPECT_EQ(e.admins, (std::vector<std::string>{alice.id, bob.id}));
       }},
      {"an admin on another server moves the hub there",
       &bob,
       [&] {
         OwnChange move;
         // The edit only changes the hub named in the record. Bob's server has to know the group
         // as well, which the hook below sees to.
         move.edit = [&](GroupExtension& e) -> lv::Status {
           e.hub = bob.server;
           return {};
         };
         // The new hub needs the key for the next epoch, and that key exists only once the commit
         // is built, so this can't be done before the pipeline starts. It also has to come before
         // publishing, so that a refusal here still stops the move. The commit is made at epoch 2,
         // so the new hub starts at 3.
         move.before_publish = [&](const DeviceCommit& c) -> lv::Status {
           LV_TRY(call_client_api(bob.session, "POST", "groups/create",
                                  json_object({{"group", JsonValue::bytes(group)},
                                               {"kind", json_text("group")},
                                               {"epoch-key", json_bytes32(c.next_hub_key)},
                                               {"epoch", json_uint(c.epoch + 1)}})));
           return {};
         };
         return through(bob, std::move(move));
       },
       {&alice, &carol},
       [&](const GroupExtension& e) { EXPECT_EQ(e.hub, "two.test"); }},
      {"a member adds a person with an admin's approval",
       &carol,
       [&] {
         // Three seconds leave time to publish the commit while the approval still holds, and keep
         // the wait in the next row short.
         exp = server_now() + 3;
         // Carol isn't an admin, so her commit carries this statement signed with Alice's device
         // key. It names the group, the request, the person to add and epoch 3, which is where the
         // three rows above leave the group.
         JsonValue approval =
             envelope_to_json(sign_object("add-approval",
                                          json_object({{"group", JsonValue::bytes(group)},
                                                       {"request", JsonValue::bytes(request)},
                                                       {"who", json_text(dave.id)},
                                                       {"by", json_text(alice.id)},
                                                       {"epoch", json_uint(3)},
                                                       {"exp", json_uint(exp)}}),
                                          alice.device)
                                  .value());
         std::vector<lv::Bytes> kps = packages_of(carol, dave);
         return Commit([&carol, &group, kps, approval = std::move(approval), &request_id, &exp] {
           return commit_approved_add(carol, group, kps, request_id, approval, exp);
         });
       },
       {&alice, &bob, &dave},
       [&](const GroupExtension& e) {
         // The record keeps both the approval and the request id with its expiry. Dave's `since`
         // is 4 because the commit was made at epoch 3.
         EXPECT_TRUE(e.approval.has_value());
         EXPECT_EQ(e.used.at(request_id), exp);
         EXPECT_EQ(e.since.at(dave.id), 4u);
       }},
      {"a spent approval a second before its hour is up stays; the approval is cleared",
       &alice,
       [&] {
         // The members judge a dropped entry at the hub's time, which has to be past it.
         while (server_now() <= exp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         // An empty change still makes a commit, and the pipeline brings the record up to date in
         // it; here that clears the approval.
         Commit c = through(alice, {});
         // Only the commit runs at the shifted time, and the offset is 0 again before the others
         // receive it. At exp + 3599 the entry is one second short of the hour and has to stay.
         return Commit([c, &exp] { return at_time(exp + 3599, c); });
       },
       {&bob, &carol, &dave},
       [&](const GroupExtension& e) {
         EXPECT_FALSE(e.approval.has_value());
         EXPECT_TRUE(e.used.contains(request_id));
       }},
      {"a spent approval an hour past its expiry goes",
       &dave,
       [&] {
         Commit c = through(dave, {});
         // exp + 3600 is the first second at which the entry goes. Dave isn't an admin, so this
         // also shows that dropping a spent approval doesn't take one.
         return Commit([c, &exp] { return at_time(exp + 3600, c); });
       },
       {&alice, &bob, &carol},
       [&](const GroupExtension& e) { EXPECT_TRUE(e.used.empty()); }},
      {"a commit carries out a member's queued Remove",
       &alice,
       [&] {
         // An MLS member can't commit their own removal, so Carol marks her chat as leaving and
         // sends a Remove proposal for someone else to commit.
         Chat* chat = carol.chats.change(g.chat);
         chat->leaving = true;
         auto proposed = send_leave_proposal(carol, group);
         EXPECT_TRUE(proposed.ok()) << proposed.error().text();
         // An MLS commit can refer to a proposal by its hash, and a member who doesn't hold that
         // proposal can't apply it. The others therefore take it in before Alice commits.
         for (AccountState* r : {&alice, &bob, &dave})
           EXPECT_NO_FATAL_FAILURE(lorvane::testing::receive_group_traffic(*r, "proposal"));
         EXPECT_EQ(queued_remove_proposals(*alice.mls_identity.storage, group).value().size(), 1u);
         // The change itself is empty; the removal comes from the proposal queued in Alice's
         // storage.
         return through(alice, {});
       },
       {&bob, &dave, &carol},
       [&](const GroupExtension& e) { EXPECT_FALSE(e.since.contains(carol.id)); }},
      {"an admin removes a person",
       &bob,
       [&] {
         // The devices are looked up when the row runs, because removal works on devices and not
         // on accounts.
         return through(bob, {{}, devices_of(bob, group, dave.id), nullptr, nullptr});
       },
       {&alice, &dave},
       [&](const GroupExtension& e) {
         EXPECT_FALSE(e.since.contains(dave.id));
         EXPECT_EQ(e.admins, (std::vector<std::string>{alice.id, bob.id}));
       }},
      {"the last admin left standing keeps the group administered",
       &alice,
       [&] {
         return through(alice, {{},
                                {},
                                [&](GroupExtension& e) -> lv::Status {
                                  // Both Alice and Bob were admins until this edit. A result of
                                  // Alice alone shows that the fallback picks one person and
                                  // doesn't bring back the old list.
                                  e.admins = {"gv:nobody"};
                                  return {};
                                },
                                nullptr});
       },
       {&bob},
       [&](const GroupExtension& e) {
         // An admin list of nobody in the group falls back to the longest-standing person.
         EXPECT_EQ(e.admins, std::vector<std::string>{alice.id});
       }},
  };

  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built only now, so that the claimed packages, device lists and expiry times match the state
    // the earlier rows left.
    Commit commit = row.make();
    auto before = commit();
    // Stops the whole test on failure, since the later rows count on this row's epoch and members.
    ASSERT_TRUE(before.ok()) << before.error().text();
    // Read after the commit, so this is the committer's new state and the reference for everyone
    // else.
    const lv::Bytes ext = extension_bytes(*row.by, group);
    const lv::Bytes auth = authenticator(*row.by, group);
    GroupExtension read = read_group_extension(ext).value();
    row.check(read);
    for (AccountState* other : row.others) {
      SCOPED_TRACE(other->handle);
      std::vector<ClientEvent> updates;
      ASSERT_NO_FATAL_FAILURE(lorvane::testing::receive_group_traffic(*other, "", &updates));
      // Looked up again in each row, because a person who was just added has no chat before
      // receiving the Welcome.
      Chat* chat = other->chats.change(g.chat);
      ASSERT_TRUE(chat);
      // An empty `frozen` means this member found no broken rule in the commit.
      EXPECT_EQ(chat->frozen, "");
      EXPECT_EQ(chat->undecided_since, 0u);
      if (chat->left) continue;  // removed: the group is no longer theirs to compare
      EXPECT_EQ(extension_bytes(*other, group), ext);
      EXPECT_EQ(authenticator(*other, group), auth);
    }
  }
  // Carol left through her own proposal and Dave was removed by Bob, but both end with `left` set.
  // Dave's last message names the person who made the commit.
  EXPECT_TRUE(find_chat(carol.chats, g.chat)->left);
  EXPECT_TRUE(find_chat(dave.chats, g.chat)->left);
  EXPECT_EQ(find_chat(dave.chats, g.chat)->messages.back().body,
            "@bob.two.test removed you from the group");
}

// Errors before the commit leave the group, the chat and the hub untouched.
TEST(GroupsPipeline, RefusedBeforeCommitChangesNothing) {
  TestHomeserver hs("limits.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto alice_reg = lorvane::testing::register_on(hs.url(), "alice");
  ASSERT_TRUE(alice_reg.client.account_state);
  AccountState& alice = alice_reg.account();
  HubGroup g = make_hub_group(alice);
  // Taken before the first failing change and compared after the second, so it covers both the
  // unreadable key package and the failing edit.
  auto snapshot = alice.mls_identity.storage->snapshot();

  OwnChange garbage;
  garbage.key_packages = {lv::Bytes{1, 2, 3}};
  EXPECT_FALSE(commit_own_change(alice, g.id, garbage).ok());

  OwnChange edit_fails;
  edit_fails.edit = [](GroupExtension&) -> lv::Status { return lv::err("no such person"); };
  auto r = commit_own_change(alice, g.id, edit_fails);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no such person");
  EXPECT_TRUE(alice.mls_identity.storage->snapshot() == snapshot);

  // A hook that fails drops the built commit: nothing pending, nothing sent.
  OwnChange hook_fails;
  // This fails later than the edit does, when the commit is already built. The checks that follow
  // therefore look for a leftover pending commit instead of comparing snapshots.
  hook_fails.before_publish = [](const DeviceCommit&) -> lv::Status {
    return lv::err("new hub said no");
  };
  r = commit_own_change(alice, g.id, hook_fails);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "new hub said no");
  EXPECT_FALSE(
      load_mls_group(*alice.mls_identity.storage, g.id).value().pending_commit().has_value());
  EXPECT_EQ(lorvane::testing::epoch_of(alice, g.id), 0u);
  Chat* chat = alice.chats.change(g.chat);
  // The hub refused nothing here, so the chat isn't marked as failing, and no commit is listed as
  // applied.
  EXPECT_EQ(chat->fail_since, 0u);
  EXPECT_TRUE(chat->applied.empty());

  // The next change goes through at epoch 0, so the hub saw nothing before.
  auto ok = commit_own_change(alice, g.id, {});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(lorvane::testing::epoch_of(alice, g.id), 1u);
}

}  // namespace
