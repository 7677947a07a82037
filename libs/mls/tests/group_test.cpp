// Groups of the X-Wing suite driven through storage, as an application uses
// them: every operation loads the group, works on it, and saves it.
#include <gtest/gtest.h>

#include <cmath>

#include "mls/extensions.h"
#include "support/group_fixture.h"

namespace mls {
namespace {

using testing::bytes_of;
using testing::Device;
using testing::Harness;
using testing::suite;

TEST(MlsGroup, GrowsToFiftyAndShrinksWithEveryoneInStep) {
  Harness h(2);
  for (size_t target : {5u, 13u, 29u, 50u}) {
    while (h.members() < target) h.add(std::min<size_t>(target - h.members(), 9), h.size() - 1);
  }
  EXPECT_EQ(h.load(0).members().size(), 50u);
  // Removes by several committers, then a path-only commit.
  for (size_t victim : {3u, 17u, 49u, 1u}) {
    size_t by = victim == 0 ? 2 : 0;
    h.commit(by, {Remove{h.leaf_of(victim)}});
    EXPECT_FALSE(h.in(victim));
  }
  h.commit(7, {}, {}, true);
  Group g = h.load(7);
  EXPECT_EQ(g.members().size(), 46u);
  // Everyone exports the same secret.
  auto want = g.export_secret("test", bytes_of("ctx"), 32);
  for (size_t i = 0; i < h.size(); ++i)
    if (h.in(i)) {
      EXPECT_EQ(*h.load(i).export_secret("test", bytes_of("ctx"), 32), *want) << i;
    }
}

TEST(MlsGroup, ApplicationMessagesOutOfOrderInsideAndOutsideTheWindow) {
  Harness h(2);
  Group alice = h.load(0);
  std::vector<Bytes> sent;
  sent.reserve(9);
  for (int i = 0; i < 9; ++i) sent.push_back(*alice.encrypt(bytes_of("m" + std::to_string(i))));
  ASSERT_TRUE(save_group(h.device(0).storage, alice).ok());

  auto receive = [&](size_t k) -> lv::Result<Bytes> {
    Group bob = h.load(1);
    auto r = bob.process(sent[k]);
    if (!r) return std::move(r).error();
    EXPECT_TRUE(save_group(h.device(1).storage, bob).ok());
    return std::get<ReceivedApplication>(*r).data;
  };
  // Generation 2 first: 0 and 1 stay within the tolerance of 5.
  EXPECT_EQ(*receive(2), bytes_of("m2"));
  EXPECT_EQ(*receive(0), bytes_of("m0"));
  EXPECT_EQ(*receive(1), bytes_of("m1"));
  EXPECT_FALSE(receive(1).ok());  // a generation is used only once
  // Generation 8 leaves 3..7 (five keys) behind; all still open.
  EXPECT_EQ(*receive(8), bytes_of("m8"));
  for (int k = 3; k < 8; ++k) EXPECT_TRUE(receive(k).ok()) << k;

  // Beyond the tolerance: keys older than the last five skipped ones are gone.
  sent.clear();
  for (int i = 0; i < 8; ++i) sent.push_back(*alice.encrypt(bytes_of("n" + std::to_string(i))));
  ASSERT_TRUE(save_group(h.device(0).storage, alice).ok());
  EXPECT_TRUE(receive(7).ok());
  EXPECT_FALSE(receive(0).ok());
  EXPECT_FALSE(receive(1).ok());
  EXPECT_TRUE(receive(2).ok());

  // Beyond the maximum forward distance of 1000.
  sent.clear();
  for (int i = 0; i < 1002; ++i) sent.push_back(*alice.encrypt(bytes_of("x")));
  EXPECT_FALSE(receive(1001).ok());
  EXPECT_TRUE(receive(999).ok());
}

TEST(MlsGroup, DiscardedStagedCommitLeavesStorageByteIdentical) {
  Harness h(4);
  Group committer = h.load(0);
  auto out = committer.commit({{Remove{h.leaf_of(2)}}, true});
  ASSERT_TRUE(out.ok());
  Storage before = h.device(1).storage;
  Group bob = h.load(1);
  auto r = bob.process(out->message);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& staged = std::get<StagedCommit>(*r);
  ASSERT_EQ(staged.removes.size(), 1u);
  EXPECT_EQ(staged.removes[0].leaf, h.leaf_of(2));
  EXPECT_FALSE(staged.self_removed);
  EXPECT_TRUE(staged.has_path);
  // Dropped: nothing was written.
  EXPECT_TRUE(h.device(1).storage == before);
  // The same commit can still be processed and merged later.
  Group again = h.load(1);
  auto r2 = again.process(out->message);
  ASSERT_TRUE(r2.ok());
  // The removed member sees its own removal.
  Group carol = h.load(2);
  auto r3 = carol.process(out->message);
  ASSERT_TRUE(r3.ok()) << r3.error().text();
  EXPECT_TRUE(std::get<StagedCommit>(*r3).self_removed);
}

TEST(MlsGroup, PendingCommitSurvivesStorageAndIsMergedOrCleared) {
  Harness h(3);
  auto& st = h.device(0).storage;
  Group g = h.load(0);
  Epoch e0 = g.epoch();
  auto out = g.commit({{}, true});
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(save_group(st, g).ok());
  // Reloaded, the pending commit is still there and merges.
  Group again = h.load(0);
  ASSERT_TRUE(again.pending_commit());
  EXPECT_EQ(again.pending_commit()->message, out->message);
  EXPECT_EQ(again.epoch(), e0);
  ASSERT_TRUE(again.merge_pending_commit().ok());
  EXPECT_EQ(again.epoch().value, e0.value + 1);
  ASSERT_TRUE(save_group(st, again).ok());
  Group other = h.load(1);
  auto r = other.process(out->message);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(Harness::equal(std::get<StagedCommit>(*r).next->epoch_authenticator(),
                             h.load(0).epoch_authenticator()));

  // Cleared: the epoch stays, and a later commit works.
  Group g2 = h.load(0);
  ASSERT_TRUE(g2.commit({{}, true}).ok());
  g2.clear_pending_commit();
  ASSERT_TRUE(save_group(st, g2).ok());
  Group g3 = h.load(0);
  EXPECT_FALSE(g3.pending_commit());
  EXPECT_EQ(g3.epoch().value, e0.value + 1);
  EXPECT_FALSE(g3.merge_pending_commit().ok());
}

TEST(MlsGroup, WelcomeWithAndWithoutMatchingKeyPackage) {
  CipherSuite cs = suite();
  auto alice = testing::make_device(cs, "alice");
  auto bob = testing::make_device(cs, "bob");
  auto eve = testing::make_device(cs, "eve");
  testing::create_group(cs, *alice, bytes_of("g"), Harness::extensions());
  KeyPackage kp = testing::new_key_package(cs, *bob, true);
  Group g = *load_group(alice->storage, bytes_of("g"));
  auto out = g.commit({{Add{kp}}});
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_TRUE(out->welcome);
  testing::new_key_package(cs, *eve);
  auto none =
      stage_welcome(*out->welcome, key_package_lookup(eve->storage), eve->signer.private_key);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(kNoMatchingKeyPackage));
  auto sw = stage_welcome(*out->welcome, key_package_lookup(bob->storage), bob->signer.private_key);
  ASSERT_TRUE(sw.ok()) << sw.error().text();
  EXPECT_EQ(sw->members.size(), 2u);
  EXPECT_EQ(sw->signer, LeafIndex(0));
  EXPECT_EQ(sw->own_leaf, LeafIndex(1));
  EXPECT_EQ(sw->group_extensions, Harness::extensions());
  EXPECT_TRUE(sw->last_resort);
  ASSERT_TRUE(join_group(bob->storage, *sw).ok());
  // A last-resort package stays for the next Welcome.
  EXPECT_TRUE(find_key_package(bob->storage, sw->key_package_ref));
}

TEST(MlsGroup, RequiredCapabilitiesRefuseAMemberWithoutTheExtension) {
  CipherSuite cs = suite();
  auto alice = testing::make_device(cs, "alice");
  auto bob = testing::make_device(cs, "bob");
  testing::create_group(cs, *alice, bytes_of("g"), Harness::extensions());
  KeyPackageOptions o;
  o.credential = testing::basic("bob");
  o.capabilities = testing::test_capabilities(cs.id());
  o.capabilities.extensions.clear();
  o.lifetime = testing::test_lifetime();
  KeyPackageBundle b = *generate_key_package(cs, bob->signer, o);
  Group g = *load_group(alice->storage, bytes_of("g"));
  EXPECT_FALSE(g.commit({{Add{b.key_package}}}).ok());
}

TEST(MlsGroup, StandaloneSelfRemovalIsCommittedByAnother) {
  Harness h(3);
  Group carol = h.load(2);
  auto prop = carol.propose_remove(carol.own_leaf());
  ASSERT_TRUE(prop.ok()) << prop.error().text();
  ASSERT_TRUE(save_group(h.device(2).storage, carol).ok());
  for (size_t i : {0u, 1u}) {
    Group g = h.load(i);
    auto r = g.process(*prop);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(std::get<ReceivedProposal>(*r).proposal.is<Remove>());
    ASSERT_TRUE(save_group(h.device(i).storage, g).ok());
  }
  h.commit(0, {});
  EXPECT_FALSE(h.in(2));
  EXPECT_EQ(h.load(1).members().size(), 2u);
}

// A proposal whose delivery was refused is taken out of the sender's store:
// the sender can send data again, and its next proposal takes a fresh
// generation, so a member who did get the first one reads the second too.
TEST(MlsGroup, ADroppedProposalFreesTheStoreAndKeepsTheRatchets) {
  Harness h(3);
  Group carol = h.load(2);
  auto first = carol.propose_remove(carol.own_leaf());
  ASSERT_TRUE(first.ok()) << first.error().text();
  const ProposalRef ref = carol.proposal_store().back().ref;
  EXPECT_FALSE(carol.encrypt(bytes_of("held back")).ok());
  ASSERT_TRUE(save_group(h.device(2).storage, carol).ok());
  Group alice = h.load(0);
  ASSERT_TRUE(alice.process(*first).ok());

  carol = h.load(2);
  ASSERT_TRUE(carol.drop_proposal(ref).ok());
  EXPECT_EQ(carol.drop_proposal(ref).error().text(), "no such proposal");
  ASSERT_TRUE(save_group(h.device(2).storage, carol).ok());
  carol = h.load(2);
  EXPECT_TRUE(carol.proposal_store().empty());
  EXPECT_TRUE(carol.encrypt(bytes_of("free again")).ok());
  auto second = carol.propose_remove(carol.own_leaf());
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto read = alice.process(*second);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_TRUE(std::get<ReceivedProposal>(*read).proposal.is<Remove>());

  // An own Update's new leaf key goes with its proposal.
  Group bob = h.load(1);
  ASSERT_TRUE(bob.propose_update().ok());
  ASSERT_EQ(bob.record().update_keys.size(), 1u);
  ASSERT_TRUE(bob.drop_proposal(bob.proposal_store().back().ref).ok());
  EXPECT_TRUE(bob.record().update_keys.empty());
}

TEST(MlsGroup, RefusedPskProposalsCarryTheirTagAlone) {
  Harness h(2);
  Proposal psk = PreSharedKey{{ExternalPskId{bytes_of("psk-1")}, Bytes(32, 7)}};
  PskLookup lookup = [](const Bytes&) -> std::optional<Secret> { return Secret(32, 1); };
  // Standalone, and by value in a commit: both refused with the tag.
  Group alice = h.load(0);
  auto prop = alice.propose(psk);
  ASSERT_TRUE(prop.ok()) << prop.error().text();
  alice.clear_pending_commit();
  Group alice2 = h.load(0);
  CommitOptions o{{psk}, true};
  o.psks = &lookup;
  auto out = alice2.commit(o);
  ASSERT_TRUE(out.ok()) << out.error().text();
  for (const Bytes* m : {&*prop, &out->message}) {
    Group bob = h.load(1);
    auto r = bob.process(*m, &lookup);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kPskRefused)) << r.error().text();
  }
  // Another refusal is not tagged so.
  Group bob = h.load(1);
  auto bad = bob.process(Bytes{0, 1, 2});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().is(kPskRefused));
}

TEST(MlsGroup, ProcessingACommitWritesFewEntries) {
  Harness h(64);
  Group g = h.load(10);
  auto out = g.commit({{}, true});
  ASSERT_TRUE(out.ok());
  auto& st = h.device(20).storage;
  Group other = *load_group(st, h.gid());
  auto r = other.process(out->message);
  ASSERT_TRUE(r.ok());
  Group next = *std::get<StagedCommit>(*r).next;
  st.reset_counters();
  ASSERT_TRUE(save_group(st, next).ok());
  // The record, the path (7 nodes up to the root), a few secret-tree records.
  EXPECT_LE(st.writes(), 4 * 7u + 8);
}

TEST(MlsGroup, PastEpochsAboveZeroAreRefusedNotIgnored) {
  CipherSuite cs = suite();
  auto d = testing::make_device(cs, "alice");
  GroupPolicy p = testing::core_policy();
  p.past_epochs = 1;
  auto g = Group::create(cs, Bytes(32, 1), d->signer, testing::basic("alice"),
                         testing::test_capabilities(cs.id()), testing::test_lifetime(), {}, {}, p);
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().text().find("past epochs isn't supported"), std::string::npos);
  JoinOptions jo;
  jo.policy = p;
  auto w = stage_welcome(
      Bytes{0, 1}, [](const Bytes&) { return std::nullopt; }, {}, jo);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().text().find("past epochs isn't supported"), std::string::npos);
}

}  // namespace
}  // namespace mls
