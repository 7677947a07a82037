// Commits of device changes: kept pending until merged, with the next
// epoch's hub key announced from a copy.
#include <gtest/gtest.h>

#include "lv/codec.h"
#include "support/mls_peers.h"

namespace lorvane {
namespace {

using namespace testing_mls;

// Follows a commit of device changes through its life: commit_device_changes leaves it pending in
// the committer's storage, then merge_pending_commit moves the group to the next epoch or
// clear_pending_commit drops it. The fixture gives each test a new group of Alice and Bob, one
// device each, and its helper commits as Alice. Bob and newly added devices are fed the resulting
// commit and Welcome bytes, to show that they arrive at the state Alice announced. The tests
// without the fixture cover matching devices to leaves and the texts of wrapped errors.
class CommitTest : public ::testing::Test {
 protected:
  // Creating the group is epoch 0 and adding Bob takes one commit, so the tests start in epoch 1.
  // The chains are filled first because make_group is given them.
  void SetUp() override {
    alice = make_device(kAlice);
    bob = make_device(kBob);
    for (const Device* d : {alice.get(), bob.get()}) chains.add(*d);
    gid = make_group(*alice, {bob.get()}, chains);
  }
  // Commits as Alice without merging, so the test decides what becomes of the pending commit. With
  // ext left out, the group record stays as it is.
  lv::Result<DeviceCommit> commit(std::vector<lv::Bytes> kps, std::vector<MemberDevice> removals,
                                  std::optional<GroupExtension> ext = std::nullopt) {
    return commit_device_changes(alice->id, lv::view(gid), kps, removals, ext);
  }

  std::unique_ptr<Device> alice, bob;
  Chains chains;
  lv::Bytes gid;
};

TEST_F(CommitTest, AddASecondDeviceStaysPendingUntilMerged) {
  auto bob2 = make_device(kBob);
  chains.add(*bob2);
  // Derived before the commit, to compare with both keys in the result: hub_key has to be this
  // one, next_hub_key a different one.
  SigningKey hub = derive_hub_key(loaded(*alice, gid)).value();
  auto c = commit({bob2->key_package()}, {});
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->epoch, 1u);
  EXPECT_EQ(c->hub_key.public_key(), hub.public_key());
  // For the current epoch the result holds the signing key itself, for the next one just the
  // public key.
  EXPECT_NE(c->next_hub_key, hub.public_key());
  ASSERT_TRUE(c->welcome_bytes.has_value());

  // The real group is still in its epoch, with the commit pending, also
  // after a round trip through the state file.
  mls::Group g = loaded(*alice, gid);
  EXPECT_EQ(g.epoch().value, 1u);
  ASSERT_TRUE(g.pending_commit().has_value());
  EXPECT_EQ(g.pending_commit()->message, c->commit_bytes);
  MlsStorage reopened;
  // The merge is tried on a reopened copy first, so Alice's own storage still has its pending
  // commit for the checks that follow. It also shows that the dump carries all that a merge needs.
  ASSERT_TRUE(load_mls_state(reopened, dump_mls_state(alice->storage())).ok());
  ASSERT_TRUE(merge_pending_commit(reopened, lv::view(gid)).ok());
  EXPECT_EQ(derive_hub_key(load_mls_group(reopened, lv::view(gid)).value()).value().public_key(),
            c->next_hub_key);
  EXPECT_EQ(list_group_members(reopened, lv::view(gid)).value(),
            (std::vector<MemberDevice>{alice->member(), bob->member(), bob2->member()}));

  ASSERT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
  mls::Group merged = loaded(*alice, gid);
  EXPECT_EQ(merged.epoch().value, 2u);
  EXPECT_FALSE(merged.pending_commit().has_value());
  EXPECT_EQ(derive_hub_key(merged).value().public_key(), c->next_hub_key);
  // Merging again is no change.
  lv::Secret after = dump_mls_state(alice->storage());
  ASSERT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
  // Comparing whole dumps shows that nothing in the storage moved, which the epoch number alone
  // wouldn't.
  EXPECT_EQ(dump_mls_state(alice->storage()), after);

  // The other side follows; the new device joins and reads Alice.
  ASSERT_TRUE(process_mls_message(bob->storage(), lv::view(c->commit_bytes), accept_all()).ok());
  std::optional<std::string> inviter;
  // The new device wasn't a member in epoch 1 and can't follow the commit as Bob's first one does,
  // so it enters epoch 2 through the Welcome.
  ASSERT_TRUE(handle_welcome(bob2->storage(), lv::view(*c->welcome_bytes), bob2->id,
                             chains.checks(), inviter)
                  .ok());
  // One message that both of Bob's devices can read shows that all three devices share the secrets
  // of the new epoch.
  lv::Bytes m = encrypt(*alice, gid, "to all");
  EXPECT_TRUE(process_mls_message(bob->storage(), lv::view(m), accept_all()).ok());
  EXPECT_TRUE(process_mls_message(bob2->storage(), lv::view(m), accept_all()).ok());
}

TEST_F(CommitTest, ClearDropsThePendingCommit) {
  ASSERT_TRUE(commit({}, {bob->member()}).ok());
  ASSERT_TRUE(clear_pending_commit(alice->storage(), lv::view(gid)).ok());
  mls::Group g = loaded(*alice, gid);
  EXPECT_FALSE(g.pending_commit().has_value());
  EXPECT_EQ(g.epoch().value, 1u);
  // Bob is still listed, because his removal existed only in the commit that was dropped.
  EXPECT_EQ(list_group_members(alice->storage(), lv::view(gid)).value().size(), 2u);
  // Clearing with nothing pending succeeds, just as a repeated merge does. An id that the storage
  // doesn't hold is an error for both.
  ASSERT_TRUE(clear_pending_commit(alice->storage(), lv::view(gid)).ok());
  EXPECT_EQ(clear_pending_commit(alice->storage(), lv::view(random_group_id())).error().text(),
            "unknown group");
  EXPECT_EQ(merge_pending_commit(alice->storage(), lv::view(random_group_id())).error().text(),
            "unknown group");
}

TEST_F(CommitTest, RemoveADevice) {
  auto c = commit({}, {bob->member()});
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A removal brings in nobody, so there is no Welcome to send and the optional stays empty.
  EXPECT_FALSE(c->welcome_bytes.has_value());
  ASSERT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
  EXPECT_EQ(list_group_members(alice->storage(), lv::view(gid)).value(),
            std::vector<MemberDevice>{alice->member()});
}

TEST_F(CommitTest, RefusalsLeaveTheStorageUnchanged) {
  // This device has Bob's account but a key of its own, so the account is in the group while the
  // device isn't.
  auto stranger = make_device(kBob);
  lv::Bytes kp = stranger->key_package();
  lv::Bytes longer = kp;
  // The package is whole and one byte follows it, so only a check for leftover input notices.
  longer.push_back(0);
  lv::Bytes forged = kp;
  // A key package ends with its signature. A bit flipped there leaves bytes that still decode, and
  // the change shows only when the package is verified.
  forged[forged.size() - 3] ^= 1;
  GroupExtension ext = load_group_extension(alice->storage(), lv::view(gid)).value();
  // The error is the start of the expected text, since the library's own words can follow, as
  // after "decode: ".
  struct Case {
    std::vector<lv::Bytes> kps;
    std::vector<MemberDevice> removals;
    std::string error;
  } cases[] = {
      {{}, {stranger->member()}, "some of those devices aren't in the group"},
      {{}, {bob->member(), bob->member()}, "some of those devices aren't in the group"},
      {{}, {{kAlice, bob->key()}}, "some of those devices aren't in the group"},
      {{longer}, {}, "decode: trailing bytes"},
      {{forged}, {}, "key package invalid: "},
      {{kp, lv::Bytes{1}}, {}, "decode: "},
  };
  lv::Secret before = dump_mls_state(alice->storage());
  // The rows share one storage, which works because each refusal has to leave it unchanged. Naming
  // Bob's device twice is refused like an absent one. In the last row a good package comes before
  // an unreadable one, so nothing may be kept from the part that succeeded.
  for (const Case& c : cases) {
    auto r = commit(c.kps, c.removals, ext);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
    EXPECT_EQ(dump_mls_state(alice->storage()), before) << c.error;
  }
  EXPECT_EQ(commit_device_changes(alice->id, lv::view(random_group_id()), {}, {}, std::nullopt)
                .error()
                .text(),
            "unknown group");
}

TEST_F(CommitTest, ProposalsInOrderAddsThenRemoves) {
  auto carol = make_device("gv:cccccccccccccccccccccccc");
  auto dave = make_device("gv:dddddddddddddddddddddddd");
  GroupExtension ext = load_group_extension(alice->storage(), lv::view(gid)).value();
  ext.since.erase(kBob);
  // The commit leads from epoch 1 to epoch 2, so the accounts it adds are entered with 2, while
  // Bob's entry goes along with his only device.
  ext.since[carol->account] = 2;
  ext.since[dave->account] = 2;
  // Dave before Carol isn't account order, so the check of seen.added below shows that adds keep
  // the order the caller gave.
  auto c = commit({dave->key_package(), carol->key_package()}, {bob->member()}, ext);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(c->welcome_bytes.has_value());
  CommitChange seen;
  auto r = process_mls_message(bob->storage(), lv::view(c->commit_bytes),
                               [&](const CommitChange& ch) -> lv::Status {
                                 // The change is handed over by reference, so it is copied for use
                                 // after the call.
                                 seen = ch;
                                 return {};
                               });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(seen.added, (std::vector<MemberDevice>{dave->member(), carol->member()}));
  // The last part of a RemovedDevice is the account that removed it: Alice, although the device is
  // Bob's.
  EXPECT_EQ(seen.removed, (std::vector<RemovedDevice>{{kBob, bob->key(), kAlice}}));
  EXPECT_TRUE(seen.self_removed);
  EXPECT_TRUE(seen.extension_changed);
  EXPECT_EQ(seen.new_extension, ext);
  ASSERT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
  EXPECT_EQ(load_group_extension(alice->storage(), lv::view(gid)).value(), ext);
}

TEST_F(CommitTest, AnUnchangedRecordIsNotProposed) {
  auto c = commit({}, {});
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Starts as true, so the test also fails when the check is never run.
  bool changed = true;
  ASSERT_TRUE(process_mls_message(bob->storage(), lv::view(c->commit_bytes),
                                  [&](const CommitChange& ch) -> lv::Status {
                                    changed = ch.extension_changed;
                                    EXPECT_TRUE(ch.added.empty());
                                    EXPECT_TRUE(ch.removed.empty());
                                    return {};
                                  })
                  .ok());
  EXPECT_FALSE(changed);
}

TEST(LeavesOfDevices, MatchesAccountAndKeyTogether) {
  Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto leaf = [](uint32_t i, const std::string& account, const Key32& k) {
    mls::Member m;
    m.index = mls::LeafIndex(i);
    m.credential = mls::BasicCredential{lv::to_bytes(identity_of(account, k))};
    m.signature_key = lv::Bytes(k.begin(), k.end());
    return m;
  };
  // Key k1 sits on a leaf of Alice's and on one of Bob's, and Bob has two leaves, so neither the
  // account nor the key picks out a leaf alone. The indices have gaps to tell them from positions
  // in the list.
  std::vector<mls::Member> leaves = {leaf(0, kAlice, k1), leaf(3, kBob, k2), leaf(5, kBob, k1)};
  // Asked for as k1, k2, which are leaves 5 and 3, and answered as 3, 5: the result follows the
  // leaves, not the request.
  EXPECT_EQ(leaves_of_devices(leaves, {{kBob, k1}, {kBob, k2}}).value(),
            (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(leaves_of_devices(leaves, {}).value(), std::vector<uint32_t>{});
  // Alice's account and k2 both occur, but not on the same leaf.
  EXPECT_FALSE(leaves_of_devices(leaves, {{kAlice, k2}}).ok());
  // A device with two leaves can't be named by one removal.
  std::vector<mls::Member> twice = {leaf(0, kBob, k1), leaf(1, kBob, k1)};
  EXPECT_EQ(leaves_of_devices(twice, {{kBob, k1}}).error().text(),
            "some of those devices aren't in the group");
}

TEST(ErrorWrappers, Texts) {
  EXPECT_EQ(merge_error(lv::err("x")).text(), "merge: x");
  EXPECT_EQ(group_context_error(lv::err("x")).text(), "group context: x");
  EXPECT_EQ(commit_error(lv::err("x")).text(), "commit: x");
  // Named apart from the plain merge, so the text tells whether the copy or the real group failed.
  EXPECT_EQ(merge_copy_error(lv::err("x")).text(), "merge (copy): x");
  EXPECT_EQ(key_package_invalid_error(lv::err("x")).text(), "key package invalid: x");
  EXPECT_EQ(mls_encrypt_error(lv::err("x")).text(), "encrypt: x");
  EXPECT_EQ(leave_error(lv::err("x")).text(), "leave: x");
  EXPECT_EQ(propose_remove_error(lv::err("x")).text(), "propose remove: x");
  EXPECT_EQ(process_error(lv::err("x")).text(), "process: x");
  EXPECT_EQ(merge_commit_error(lv::err("x")).text(), "merge commit: x");
  EXPECT_EQ(welcome_sender_error(lv::err("x")).text(), "welcome sender: x");
  EXPECT_EQ(join_error(lv::err("x")).text(), "join: x");
}

// An operation the library named itself is not named again; the same words
// in a text, or another operation, are no reason to leave the name out.
TEST(ErrorWrappers, NameWhatTheLibraryDidNotName) {
  // An operation set with in and a context added with wrap print alike, so a wrapper can't go by
  // the text. An error "x" in "commit" stays "commit: x" under commit_error, while the bare text
  // "commit: x" becomes "commit: commit: x". The outermost layer counts: once "save" is wrapped
  // around a named join, join_error adds its name again.
  struct Case {
    const char* what;
    lv::Error (*wrapper)(lv::Error);
    lv::Error error;
    const char* text;
  } cases[] = {
      {"named commit", commit_error, lv::err("x").in("commit"), "commit: x"},
      {"named process", process_error, lv::err("x").in("process"), "process: x"},
      {"named join", join_error, lv::err("x").in("join"), "join: x"},
      {"named encrypt", mls_encrypt_error, lv::err("x").in("encrypt"), "encrypt: x"},
      {"the words only", commit_error, lv::err("commit: x"), "commit: commit: x"},
      {"a context of the same words", process_error, lv::err("x").wrap("process"),
       "process: process: x"},
      {"another operation", commit_error, lv::err("x").in("process"), "commit: process: x"},
      {"named, then wrapped", join_error, lv::err("x").in("join").wrap("save"),
       "join: save: join: x"},
  };
  // The cases aren't const because each error is moved into its wrapper.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.wrapper(std::move(c.error)).text(), c.text);
  }
}

}  // namespace
}  // namespace lorvane
