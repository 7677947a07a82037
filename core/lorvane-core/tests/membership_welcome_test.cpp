// Joining groups from Welcomes: key package matching, the credential and
// chain checks, and the storage left as it was after every refusal.
#include <gtest/gtest.h>

#include "lv/codec.h"
#include "mls/key_package.h"
#include "support/mls_peers.h"

namespace lorvane {
namespace {

using namespace testing_mls;

// Each test has Alice, or in one test Carol, build a group and a Welcome, hands the bytes to
// handle_welcome through join, and checks the answer. The refusal tests mostly dump the receiving
// device's MLS state just before the join and compare it afterwards, so key packages have to be
// made before the dump. Tests share two fixture fields that calls overwrite: gid, the id of the
// latest group made, and inviter, which a join fills in on success. Chains stands in for the
// accounts' device chains, and a test breaks one check by altering a copy of it or of the checks
// it gives.
const std::string kCarol = "gv:cccccccccccccccccccccccc";

// Two of the four devices belong to Bob's account, so a test can tell "wrong device" from "wrong
// account". gtest builds a new fixture for each test, so no storage or inviter carries over.
class WelcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = make_device(kAlice);
    bob = make_device(kBob);
    bob2 = make_device(kBob);
    carol = make_device(kCarol);
    // With every device on its chain, chains.checks() lets an ordinary Welcome through; a refusal
    // then comes from what the test changed.
    for (const Device* d : {alice.get(), bob.get(), bob2.get(), carol.get()}) chains.add(*d);
  }

  // A Welcome for `to` into a new group of Alice's that also holds `also`.
  lv::Bytes welcome_for(const Device& to, std::vector<const Device*> also = {},
                        std::optional<lv::Bytes> kp = std::nullopt) {
    // Each call overwrites gid, so a test that needs the earlier group's id copies it first.
    gid = make_group(*alice, {}, chains);
    std::vector<lv::Bytes> kps;
    for (const Device* d : also) kps.push_back(d->key_package());
    // The receiver's package goes last, which puts it after `also` in the member list. A given kp
    // is used as it is, which lets one package serve several Welcomes.
    kps.push_back(kp ? *kp : to.key_package());
    auto c = commit_device_changes(alice->id, lv::view(gid), kps, {}, std::nullopt);
    EXPECT_TRUE(c.ok()) << c.error().text();
    // The commit is only pending until this merge; without it Alice would stay an epoch behind the
    // device that joins.
    EXPECT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
    return *c->welcome_bytes;
  }

  lv::Result<lv::Bytes> join(const Device& d, const lv::Bytes& welcome,
                             const WelcomeChecks& checks) {
    return handle_welcome(d.storage(), lv::view(welcome), d.id, checks, inviter);
  }

  std::unique_ptr<Device> alice, bob, bob2, carol;
  Chains chains;
  lv::Bytes gid;
  // Empty until a join succeeds, and not cleared by the fixture between joins in one test.
  std::optional<std::string> inviter;
};

TEST_F(WelcomeTest, JoinsWithAMatchingKeyPackage) {
  lv::Bytes w = welcome_for(*bob, {carol.get()});
  auto joined = join(*bob, w, chains.checks());
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ(*joined, gid);
  EXPECT_EQ(inviter, kAlice);
  // Leaf order: the creator first, then the added devices in the order of their packages, so Carol
  // comes before Bob.
  EXPECT_EQ(list_group_members(bob->storage(), lv::view(gid)).value(),
            (std::vector<MemberDevice>{alice->member(), carol->member(), bob->member()}));
  // The new group starts at epoch 0, and the single commit that adds Carol and Bob makes it 1.
  EXPECT_EQ(loaded(*bob, gid).epoch().value, 1u);
  EXPECT_EQ(loaded(*bob, gid).policy(), group_policy());
  // Both sides talk.
  auto r = process_mls_message(bob->storage(), lv::view(encrypt(*alice, gid, "hi")), accept_all());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(lv::to_string(r->application()->plaintext), "hi");
}

TEST_F(WelcomeTest, AnotherDevicesWelcomeIsNotForThisDevice) {
  lv::Bytes w = welcome_for(*bob);
  // Gives bob2 a key package of its own, so the refusal means that none matches, not that the
  // device holds none.
  bob2->key_package();
  lv::Secret before = dump_mls_state(bob2->storage());
  auto r = join(*bob2, w, chains.checks());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_not_for_this_device(r.error()));
  EXPECT_EQ(r.error().text(), "a Welcome for another device");
  EXPECT_EQ(error_debug_form(r.error()), "NotForThisDevice");
  EXPECT_EQ(dump_mls_state(bob2->storage()), before);
  EXPECT_FALSE(inviter.has_value());
}

TEST_F(WelcomeTest, OnlyWelcomesAreTaken) {
  lv::Bytes w = welcome_for(*bob);
  ASSERT_TRUE(join(*bob, w, chains.checks()).ok());
  lv::Bytes app = encrypt(*alice, gid, "x");
  EXPECT_EQ(join(*bob, app, chains.checks()).error().text(), "not a Welcome");
  EXPECT_FALSE(join(*bob, lv::Bytes{0, 1, 0, 3}, chains.checks()).ok());
}

TEST_F(WelcomeTest, UnboundCredentialIsRefusedAndTheKeyPackageStaysUsable) {
  Key32 someone{};
  someone.fill(9);
  lv::Bytes bob_kp = bob->key_package();
  gid = make_group(*alice, {}, chains);
  mls::CommitOptions o;
  // The credential names a key of all nines while the leaf signs with another. The fault is in
  // Carol's leaf, so Bob has to check the other members' leaves too, not just his own.
  o.proposals.push_back(mls::Add{key_package_naming(*carol, identity_of(kCarol, someone))});
  o.proposals.push_back(mls::Add{mls::decode<mls::KeyPackage>(lv::view(bob_kp)).value()});
  mls::CommitOutput out = raw_commit(*alice, gid, o);

  lv::Secret before = dump_mls_state(bob->storage());
  auto r = join(*bob, *out.welcome, chains.checks());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "credential device key doesn't match the leaf's signature key");
  EXPECT_EQ(dump_mls_state(bob->storage()), before);
  EXPECT_FALSE(inviter.has_value());

  // The same package in a sound group: this join works only if the refused one left the package's
  // private keys in place.
  lv::Bytes w = welcome_for(*bob, {}, bob_kp);
  ASSERT_TRUE(join(*bob, w, chains.checks()).ok());
}

TEST_F(WelcomeTest, ChainChecks) {
  lv::Bytes w = welcome_for(*bob, {carol.get()});
  lv::Secret before = dump_mls_state(bob->storage());

  // Every device, the signer's too, must count for its account now: once on
  // the chain isn't enough.
  Chains removed_carol = chains;
  // Only `current` is emptied; `ever` still lists the device, which is the "once on the chain"
  // case.
  removed_carol.current[kCarol].clear();
  Chains removed_alice = chains;
  removed_alice.current[kAlice].clear();
  Chains never_carol = chains;
  never_carol.ever[kCarol].clear();
  never_carol.current[kCarol].clear();
  // Alice and Carol both fail here, and the expected text names Carol: the members' fault is
  // reported ahead of the sender's.
  Chains both = never_carol;
  both.current[kAlice].clear();

  // The joining case must stay last. All cases share one Welcome and one `before`, and a
  // successful join uses up Bob's package and changes his storage.
  struct Case {
    const Chains* chains;
    std::string error;  // empty: joins
  } cases[] = {
      {&removed_alice, "it was sent by a device that isn't @haaaaaaaaaaaaaaaaaaaaaaaa's"},
      {&never_carol, "a device in it isn't one of @hcccccccccccccccccccccccc's"},
      {&both, "a device in it isn't one of @hcccccccccccccccccccccccc's"},
      {&removed_carol, "a device in it isn't one of @hcccccccccccccccccccccccc's"},
      {&chains, ""},
  };
  for (const Case& c : cases) {
    auto r = join(*bob, w, c.chains->checks());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(inviter, kAlice);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_rule_broken(r.error()));
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(dump_mls_state(bob->storage()), before);
    EXPECT_FALSE(inviter.has_value());
  }
}

TEST_F(WelcomeTest, UnreachableChainIsReturnedAsItComes) {
  lv::Bytes w = welcome_for(*bob);
  WelcomeChecks checks = chains.checks();
  // Only the chain lookup is replaced. A chain that can't be read proves nothing about the
  // devices, so the error has to stay undecided and not turn into a broken rule.
  checks.account_devices = [](const std::string&, uint64_t) -> lv::Result<std::vector<ChainStep>> {
    return undecided("couldn't find @x's homeserver: down");
  };
  lv::Secret before = dump_mls_state(bob->storage());
  auto r = join(*bob, w, checks);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_undecided(r.error()));
  EXPECT_EQ(dump_mls_state(bob->storage()), before);
}

TEST_F(WelcomeTest, SignerMustBeTheSenderAndNotBlocked) {
  lv::Bytes w = welcome_for(*bob);
  WelcomeChecks checks = chains.checks();
  // Alice signed the Welcome, so naming Carol as its sender must fail even though both accounts'
  // chains are in order.
  checks.sender = kCarol;
  auto r = join(*bob, w, checks);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_rule_broken(r.error()));
  EXPECT_EQ(r.error().text(), "it was signed by a device that isn't @hcccccccccccccccccccccccc's");

  checks.sender = kAlice;
  checks.blocked = [](const std::string& account) { return account == kAlice; };
  r = join(*bob, w, checks);
  ASSERT_FALSE(r.ok());
  // A block is this user's choice, not a fault in the Welcome, so it is reported as a different
  // kind of error.
  EXPECT_FALSE(is_rule_broken(r.error()));
  EXPECT_EQ(r.error().text(), "Welcome from a blocked account");

  checks.blocked = [](const std::string&) { return false; };
  // The same Welcome is taken at the third try, so neither refusal used up the key package.
  ASSERT_TRUE(join(*bob, w, checks).ok());
  EXPECT_EQ(inviter, kAlice);
}

TEST_F(WelcomeTest, GroupWithoutTheRecordIsRefused) {
  gid = random_group_id();
  // Built directly, not through make_group, so that the group lacks the extension the join asks
  // for.
  auto g = mls::Group::create(mls_suite(), gid, identity_signer(alice->id),
                              identity_credential(alice->id), leaf_capabilities(),
                              leaf_lifetime(server_now()), {}, {}, group_policy());
  ASSERT_TRUE(g.ok());
  // raw_commit gets only the group's id, so the group must be in Alice's storage before it.
  ASSERT_TRUE(store_mls_group(alice->storage(), *g).ok());
  mls::CommitOptions o;
  o.proposals.push_back(
      mls::Add{mls::decode<mls::KeyPackage>(lv::view(bob->key_package())).value()});
  mls::CommitOutput out = raw_commit(*alice, gid, o);
  lv::Secret before = dump_mls_state(bob->storage());
  auto r = join(*bob, *out.welcome, chains.checks());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "group has no gostavel_group extension");
  EXPECT_EQ(dump_mls_state(bob->storage()), before);
}

TEST_F(WelcomeTest, LastResortPackageServesTwice) {
  // `true` asks for a last-resort package, whose keys stay after a join.
  lv::Bytes kp = bob->key_package(true);
  lv::Bytes w1 = welcome_for(*bob, {}, kp);
  lv::Bytes g1 = gid;
  ASSERT_TRUE(join(*bob, w1, chains.checks()).ok());
  lv::Bytes w2 = welcome_for(*bob, {}, kp);
  ASSERT_TRUE(join(*bob, w2, chains.checks()).ok());
  EXPECT_NE(g1, gid);
  // An ordinary package is used up by its Welcome.
  lv::Bytes once = bob2->key_package();
  lv::Bytes w3 = welcome_for(*bob2, {}, once);
  ASSERT_TRUE(join(*bob2, w3, chains.checks()).ok());
  lv::Bytes w4 = welcome_for(*bob2, {}, once);
  // The group is new, but the package's keys went with the first join, so nothing matches and the
  // error is the one for another device's Welcome.
  EXPECT_TRUE(is_not_for_this_device(join(*bob2, w4, chains.checks()).error()));
}

// Group ids are known to every member: no Welcome may take over a group the
// device holds, whether it is an old one replayed (a last-resort package
// serves twice) or a new group someone built under the same id. And a
// Welcome must be for the group its delivery names.
TEST_F(WelcomeTest, AWelcomeNeverReplacesAHeldGroup) {
  // Has to be a last-resort package: an ordinary one would be gone after the first join, and the
  // later Welcomes would fail for want of keys, not because of the held id.
  lv::Bytes kp = bob->key_package(true);
  lv::Bytes first = welcome_for(*bob, {}, kp);
  ASSERT_TRUE(join(*bob, first, chains.checks()).ok());
  // A copy, since welcome_for below points gid at a third group.
  const lv::Bytes held = gid;
  // Alice's group moves on; the old Welcome would set Bob back an epoch.
  ASSERT_TRUE(
      commit_device_changes(alice->id, lv::view(held), {carol->key_package()}, {}, std::nullopt)
          .ok());
  ASSERT_TRUE(merge_pending_commit(alice->storage(), lv::view(held)).ok());
  // Carol builds a group of her own under the same id, with Bob in it.
  ASSERT_TRUE(create_mls_group(carol->id, lv::view(held), group_record(kCarol)).ok());
  auto built = commit_device_changes(carol->id, lv::view(held), {kp}, {}, std::nullopt);
  ASSERT_TRUE(built.ok()) << built.error().text();
  const lv::Bytes forged = *built->welcome_bytes;
  const lv::Bytes other = welcome_for(*bob, {}, kp);

  WelcomeChecks naming_held = chains.checks();
  // The named group agrees with the forged Welcome's id, so the delivery check passes and the held
  // group alone is the reason to refuse.
  naming_held.group = held;
  WelcomeChecks naming_other = chains.checks();
  naming_other.group = lv::random_bytes(32);
  struct Case {
    const char* what;
    const lv::Bytes& welcome;
    const WelcomeChecks checks;
    const char* error;
  } cases[] = {
      {"the first Welcome again", first, chains.checks(),
       "it would replace a group this device is already in"},
      {"another group under the held id", forged, chains.checks(),
       "it would replace a group this device is already in"},
      {"a delivery naming the held group", forged, naming_held,
       "it would replace a group this device is already in"},
      {"a delivery naming another group", other, naming_other,
       "it's for another group than the one it was sent for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const lv::Secret before = dump_mls_state(bob->storage());
    // The first join set inviter to Alice; without the reset the check below would see that old
    // value.
    inviter.reset();
    auto r = join(*bob, c.welcome, c.checks);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_rule_broken(r.error()));
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(dump_mls_state(bob->storage()) == before);
    EXPECT_FALSE(inviter.has_value());
  }
  EXPECT_EQ(loaded(*bob, held).epoch().value, 1u);
  // The one that names its own group is taken.
  WelcomeChecks naming_own = chains.checks();
  // gid is now the group of `other`, the Welcome just refused under a random id; only the named
  // group differs this time.
  naming_own.group = gid;
  EXPECT_TRUE(join(*bob, other, naming_own).ok());
}

}  // namespace
}  // namespace lorvane
