// The core's path for what a hostile member sends that the MLS rules refuse:
// the refusal comes back from process_mls_message with the MLS storage
// byte-identical, and the group goes on. Also: a device leaving twice no
// longer stops its group.
#include <gtest/gtest.h>

#include "../../../libs/mls/tests/support/hostile.h"
#include "mls/signing.h"
#include "support/mls_peers.h"

namespace lorvane {
namespace {

using namespace testing_mls;

// Alice (one device) and Bob (two devices) in one group; Bob's first device
// turns hostile.
class MlsRulesCore : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = make_device(kAlice);
    bob = make_device(kBob);
    bob2 = make_device(kBob);
    for (const Device* d : {alice.get(), bob.get(), bob2.get()}) chains.add(*d);
    gid = make_group(*alice, {bob.get(), bob2.get()}, chains);
  }

  uint32_t leaf_of(const Device& d) {
    for (const mls::Member& m : loaded(*alice, gid).members())
      if (parse_member_credential(m).value() == d.member()) return m.index.value;
    ADD_FAILURE() << "not a member";
    return 0;
  }

  // `d` processes `message`; a refusal must leave its MLS storage as it was.
  lv::Result<MlsOutcome> refused_by(const Device& d, const lv::Bytes& message) {
    MlsStorage::Map before = d.storage().snapshot();
    auto r = process_mls_message(d.storage(), lv::view(message), accept_all());
    if (!r.ok()) {
      EXPECT_TRUE(d.storage().snapshot() == before);
    }
    return r;
  }

  std::unique_ptr<Device> alice, bob, bob2;
  Chains chains;
  lv::Bytes gid;
};

TEST_F(MlsRulesCore, ADeviceLeavingTwiceNoLongerStopsTheGroup) {
  // Bob's second device sends its leave twice (a retry after a lost answer).
  std::vector<lv::Bytes> leaves;
  for (int k = 0; k < 2; ++k) {
    mls::Group g = loaded(*bob2, gid);
    auto p = g.propose_remove(mls::LeafIndex(leaf_of(*bob2)));
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_TRUE(store_mls_group(bob2->storage(), g).ok());
    leaves.push_back(std::move(*p));
  }
  for (const Device* d : {alice.get(), bob.get()})
    for (const lv::Bytes& p : leaves) {
      auto r = process_mls_message(d->storage(), lv::view(p), accept_all());
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  // Alice commits what is queued, and the device goes.
  auto c = commit_device_changes(alice->id, lv::view(gid), {}, {}, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
  auto seen = process_mls_message(bob->storage(), lv::view(c->commit_bytes), accept_all());
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  EXPECT_EQ(group_member_devices(loaded(*bob, gid)),
            (std::vector<MemberDevice>{alice->member(), bob->member()}));
  // Both can send and commit again.
  lv::Bytes m = encrypt(*alice, gid, "after the leave");
  auto read = process_mls_message(bob->storage(), lv::view(m), accept_all());
  ASSERT_TRUE(read.ok()) << read.error().text();
  auto next = commit_device_changes(bob->id, lv::view(gid), {}, {}, std::nullopt);
  ASSERT_TRUE(next.ok()) << next.error().text();
}

TEST_F(MlsRulesCore, AMessageForgedUnderAnotherMembersLeafIsRefusedAndSpendsNothing) {
  auto forged = mls::hostile::private_message(loaded(*bob, gid),
                                              mls::ApplicationData{lv::to_bytes("not from alice")},
                                              mls::LeafIndex(leaf_of(*alice)));
  ASSERT_TRUE(forged.ok()) << forged.error().text();
  EXPECT_FALSE(refused_by(*bob2, *forged).ok());
  // Alice's own message of that generation is read as usual.
  lv::Bytes real = encrypt(*alice, gid, "from alice");
  auto r = process_mls_message(bob2->storage(), lv::view(real), accept_all());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->application()->from, kAlice);
}

TEST_F(MlsRulesCore, CommitsBreakingTheTreeRulesAreRefusedWithNothingStored) {
  const mls::CipherSuite& cs = mls_suite();
  // A device of Bob's whose key package carries a key nobody can encrypt to.
  auto bob3 = make_device(kBob);
  chains.add(*bob3);
  mls::KeyPackage bad = mls::hostile::resigned(
      cs, mls::decode_key_package(lv::view(bob3->key_package())).value(),
      lv::view(bob3->id.signer.seed()),
      [](mls::KeyPackage& k) { k.leaf_node.encryption_key = lv::Bytes(32, 0); });
  struct Case {
    const char* name;
    mls::hostile::CommitRecipe recipe;
    const char* refusal;
  };
  std::vector<Case> cases;
  {
    Case c{"a path leaf that keeps its encryption key", {}, "encryption key did not change"};
    c.recipe.tamper = [&](mls::LeafNode& l, std::vector<lv::Bytes>&) {
      l.encryption_key =
          loaded(*bob, gid).tree().leaf(mls::LeafIndex(leaf_of(*bob)))->encryption_key;
    };
    cases.push_back(std::move(c));
  }
  {
    Case c{"an Add of a key nobody can encrypt to", {}, "encryption key"};
    c.recipe.proposals = {mls::Proposal(mls::Add{bad})};
    c.recipe.apply = [&](mls::RatchetTree& t) {
      return std::vector<mls::LeafIndex>{t.add_leaf(bad.leaf_node)};
    };
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto forged = mls::hostile::forge_commit(loaded(*bob, gid), c.recipe);
    ASSERT_TRUE(forged.ok()) << forged.error().text();
    auto r = refused_by(*alice, *forged);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.refusal), std::string::npos) << r.error().text();
  }
  // The group is as it was: Bob's honest commit goes through.
  auto next = commit_device_changes(bob->id, lv::view(gid), {}, {}, std::nullopt);
  ASSERT_TRUE(next.ok()) << next.error().text();
  auto seen = process_mls_message(alice->storage(), lv::view(next->commit_bytes), accept_all());
  EXPECT_TRUE(seen.ok()) << seen.error().text();
}

}  // namespace
}  // namespace lorvane
