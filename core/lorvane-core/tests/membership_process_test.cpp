// Processing group messages: application data, standalone proposals and
// commits under the message policy, with the caller's commit check.
#include <gtest/gtest.h>

#include "lv/codec.h"
#include "mls/extensions.h"
#include "support/mls_peers.h"

namespace lorvane {
namespace {

using namespace testing_mls;

// Alice (one device) and Bob (two devices) in one group.
class ProcessTest : public ::testing::Test {
 protected:
  // Both of Bob's devices join in one commit, so the tests start in epoch 1 with Alice at leaf 0.
  // The chains have to be filled before make_group uses them.
  void SetUp() override {
    alice = make_device(kAlice);
    bob = make_device(kBob);
    bob2 = make_device(kBob);
    for (const Device* d : {alice.get(), bob.get(), bob2.get()}) chains.add(*d);
    gid = make_group(*alice, {bob.get(), bob2.get()}, chains);
  }

  // Commits from Alice, merged on her side; the bytes for the others.
  DeviceCommit alice_commits(std::vector<lv::Bytes> kps, std::vector<MemberDevice> removals,
                             std::optional<GroupExtension> ext = std::nullopt) {
    auto c = commit_device_changes(alice->id, lv::view(gid), kps, removals, ext);
    // EXPECT is used because ASSERT returns without a value, which a function with a result can't
    // do.
    EXPECT_TRUE(c.ok()) << c.error().text();
    // From here Alice is one epoch ahead, until the others have processed the returned bytes.
    EXPECT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
    return std::move(c).value();
  }

  std::unique_ptr<Device> alice, bob, bob2;
  Chains chains;
  lv::Bytes gid;
};

TEST_F(ProcessTest, ApplicationMessage) {
  lv::Bytes m = encrypt(*alice, gid, "hello");
  int checks = 0;
  auto r = process_mls_message(bob->storage(), lv::view(m), [&](const CommitChange&) -> lv::Status {
    ++checks;
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto* app = r->application();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->group, gid);
  EXPECT_EQ(app->from, kAlice);
  EXPECT_EQ(app->device_key, alice->key());
  EXPECT_EQ(lv::to_string(app->plaintext), "hello");
  // The check is for commits, so reading an application message doesn't call it.
  EXPECT_EQ(checks, 0);
  // The ratchet moved on in the storage: the same message can't be read twice.
  auto again = process_mls_message(bob->storage(), lv::view(m), accept_all());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text().rfind("process: ", 0), 0u) << again.error().text();
  // Named once: by the library, which the core doesn't repeat.
  EXPECT_EQ(again.error().text().rfind("process: process: ", 0), std::string::npos)
      << again.error().text();
  // The operation is kept beside the text. It tells the core's wrapper that "process" has been
  // named already.
  EXPECT_EQ(again.error().operation(), "process");
}

TEST_F(ProcessTest, StandaloneRemoveOfOwnDeviceIsQueued) {
  mls::Group g = loaded(*bob, gid);
  uint32_t bob2_leaf = 0;
  // The leaf is looked up by account and key together, because both of Bob's devices carry the
  // same account.
  for (const mls::Member& m : g.members())
    if (parse_member_credential(m).value() == bob2->member()) bob2_leaf = m.index.value;
  auto p = g.propose_remove(mls::LeafIndex(bob2_leaf));
  ASSERT_TRUE(p.ok());
  // Bob keeps his own proposal as well. Alice's commit below carries it out, and he needs it to
  // follow that commit.
  ASSERT_TRUE(store_mls_group(bob->storage(), g).ok());

  auto r = process_mls_message(alice->storage(), lv::view(*p), accept_all());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto* prop = r->proposal();
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->from, kBob);
  EXPECT_EQ(prop->removed, std::vector<MemberDevice>{bob2->member()});
  // The proposal waits in Alice's storage and changes no membership until her next commit takes it
  // up.
  auto queued = queued_remove_proposals(alice->storage(), lv::view(gid));
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(*queued, (std::vector<QueuedRemoval>{{kBob, kBob, bob2->key()}}));

  // A commit with nothing else carries out the queued removal.
  DeviceCommit c = alice_commits({}, {});
  EXPECT_FALSE(c.welcome_bytes.has_value());
  EXPECT_EQ(list_group_members(alice->storage(), lv::view(gid)).value(),
            (std::vector<MemberDevice>{alice->member(), bob->member()}));
  auto seen = process_mls_message(bob->storage(), lv::view(c.commit_bytes), accept_all());
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  ASSERT_EQ(seen->commit()->change.removed.size(), 1u);
  // The removal is put down to Bob, who proposed it, and not to Alice, who committed it. A removal
  // that Alice lists in her own commit names her instead.
  EXPECT_EQ(seen->commit()->change.removed[0], (RemovedDevice{kBob, bob2->key(), kBob}));
}

TEST_F(ProcessTest, StandaloneProposalRefusals) {
  mls::Group g = loaded(*bob, gid);
  auto p = g.propose_remove(mls::LeafIndex(0));  // Alice's leaf
  // Making the proposal succeeds on Bob's side, so it is the receiver who has to refuse it.
  ASSERT_TRUE(p.ok());
  lv::Secret before = dump_mls_state(alice->storage());
  auto r = process_mls_message(alice->storage(), lv::view(*p), accept_all());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "a standalone Remove proposal for someone else's device");
  // Nothing was queued and no message key was used up, so the refused proposal leaves no trace.
  EXPECT_EQ(dump_mls_state(alice->storage()), before);
  EXPECT_TRUE(queued_remove_proposals(alice->storage(), lv::view(gid)).value().empty());

  // Loaded afresh, so the Remove proposed above, which was never stored, plays no part here.
  auto update = loaded(*bob, gid).propose_update();
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(process_mls_message(alice->storage(), lv::view(*update), accept_all()).error().text(),
            "only Remove proposals are sent on their own (SPEC §11.1)");
}

TEST_F(ProcessTest, CommitCheckSeesTheChangeAndRefusalLeavesStorageAsItWas) {
  auto carol = make_device("gv:cccccccccccccccccccccccc");
  chains.add(*carol);
  GroupExtension ext = load_group_extension(alice->storage(), lv::view(gid)).value();
  GroupExtension next = ext;
  // Carol's account is entered with 2, the epoch this commit leads to.
  next.since[carol->account] = 2;
  DeviceCommit c = alice_commits({carol->key_package()}, {bob2->member()}, next);
  EXPECT_EQ(c.epoch, 1u);

  lv::Secret before = dump_mls_state(bob->storage());
  int calls = 0;
  CommitChange seen;
  // Notes the change before refusing, so the test can look at what the check was given as well as
  // at what its refusal does.
  auto refusing = [&](const CommitChange& change) -> lv::Status {
    ++calls;
    seen = change;
    return undecided("couldn't find @carol's homeserver");
  };
  auto r = process_mls_message(bob->storage(), lv::view(c.commit_bytes), refusing);
  ASSERT_FALSE(r.ok());
  // A check can refuse as undecided or as a broken rule. Callers tell the two apart by the kind of
  // the error, so the kind has to survive the way out of process_mls_message.
  EXPECT_TRUE(is_undecided(r.error()));
  // The text of the check's error comes back unaltered, without the "process: " that a library
  // error carries.
  EXPECT_EQ(r.error().text(), "couldn't find @carol's homeserver");
  EXPECT_EQ(calls, 1);
  // The same bytes are processed twice more below. Had the refusal used up the message key or
  // moved the epoch, they could no longer be read.
  EXPECT_EQ(dump_mls_state(bob->storage()), before);

  EXPECT_EQ(seen.group, gid);
  EXPECT_EQ(seen.committer, kAlice);
  // This is the membership before the commit: bob2, whom it removes, is still listed, and Carol
  // isn't yet.
  EXPECT_EQ(seen.members_before,
            (std::vector<MemberDevice>{alice->member(), bob->member(), bob2->member()}));
  EXPECT_EQ(seen.added, std::vector<MemberDevice>{carol->member()});
  EXPECT_EQ(seen.removed, (std::vector<RemovedDevice>{{kBob, bob2->key(), kAlice}}));
  EXPECT_EQ(seen.old_extension, ext);
  EXPECT_EQ(seen.new_extension, next);
  EXPECT_EQ(seen.epoch, 1u);
  EXPECT_TRUE(seen.extension_changed);
  // The removed device is bob2 and the receiver is bob. They share an account, so this goes by the
  // device and not by the account.
  EXPECT_FALSE(seen.self_removed);

  // A RuleBroken refusal keeps its kind too.
  auto broken =
      process_mls_message(bob->storage(), lv::view(c.commit_bytes),
                          [](const CommitChange&) { return lv::Status(rule_broken("no")); });
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(is_rule_broken(broken.error()));
  EXPECT_EQ(error_debug_form(broken.error()), "RuleBroken(no)");
  EXPECT_EQ(dump_mls_state(bob->storage()), before);

  // The same bytes later stage afresh and merge.
  auto ok = process_mls_message(bob->storage(), lv::view(c.commit_bytes), accept_all());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ASSERT_NE(ok->commit(), nullptr);
  // The change names the epoch the commit was made in, 1, and the processed commit the one it led
  // to, 2.
  EXPECT_EQ(ok->commit()->epoch, ok->commit()->change.epoch + 1);
  EXPECT_EQ(loaded(*bob, gid).epoch().value, 2u);
  EXPECT_EQ(load_group_extension(bob->storage(), lv::view(gid)).value(), next);
  // After the merge Bob derives the very key that Alice's commit had announced for this epoch.
  EXPECT_EQ(derive_hub_key(loaded(*bob, gid)).value().public_key(), c.next_hub_key);
}

TEST_F(ProcessTest, SelfRemovalIsMerged) {
  DeviceCommit c = alice_commits({}, {bob2->member()});
  bool self_removed = false;
  // The removed device can still read the commit, since it was a member in the epoch the commit
  // was made in.
  auto r = process_mls_message(bob2->storage(), lv::view(c.commit_bytes),
                               [&](const CommitChange& change) -> lv::Status {
                                 self_removed = change.self_removed;
                                 return {};
                               });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(self_removed);
  EXPECT_EQ(r->commit()->epoch, 2u);
  // Merging its own removal takes the group out of the device's storage. The epoch 2 above
  // therefore comes from the result of the call, as it can't be looked up any more.
  EXPECT_EQ(load_mls_group(bob2->storage(), lv::view(gid)).error().text(), "unknown group");
}

TEST_F(ProcessTest, CommitChecksForOtherDeliveries) {
  DeviceCommit c = alice_commits({}, {});
  lv::Secret before = dump_mls_state(bob->storage());
  // These two functions take the place of the commit check where another kind of message is
  // awaited. They turn the commit down with a text that says what was expected, and the storage
  // stays as it was.
  EXPECT_EQ(process_mls_message(bob->storage(), lv::view(c.commit_bytes),
                                expected_application_message_error)
                .error()
                .text(),
            "expected an application message");
  EXPECT_EQ(process_mls_message(bob->storage(), lv::view(c.commit_bytes), expected_proposal_error)
                .error()
                .text(),
            "expected a proposal");
  EXPECT_EQ(dump_mls_state(bob->storage()), before);
}

TEST_F(ProcessTest, WireFormatsAndGarbage) {
  // A PublicMessage is refused before its group is looked up.
  mls::MLSMessage pub;
  mls::PublicMessage pm;
  // Bob doesn't hold this random group. Were it looked up first, the error would be "unknown
  // group" instead.
  pm.content.group_id = random_group_id();
  pm.content.content = mls::ApplicationData{};
  pm.content.sender = mls::MemberSender{};
  // MLS gives a member's PublicMessage a membership tag, so one is filled in for the encoding. Its
  // value plays no part, as the wire format alone gets the message refused.
  pm.membership_tag = lv::Bytes(32, 0);
  pub.body = pm;
  lv::Bytes pub_bytes = mls::encode(pub).value();
  EXPECT_EQ(process_mls_message(bob->storage(), lv::view(pub_bytes), accept_all()).error().text(),
            "only PrivateMessage is used (SPEC §11.1)");

  // Adding a device is done here for its Welcome: well-formed MLS bytes that are nevertheless no
  // message to a group.
  DeviceCommit c = alice_commits({make_device("gv:dddddddddddddddddddddddd")->key_package()}, {});
  EXPECT_EQ(
      process_mls_message(bob->storage(), lv::view(*c.welcome_bytes), accept_all()).error().text(),
      "not a protocol message: WrongWireFormat");

  EXPECT_FALSE(
      process_mls_message(bob->storage(), lv::view(lv::Bytes{0, 1, 0}), accept_all()).ok());

  // A message of a group this device doesn't hold.
  auto other = make_device(kAlice);
  // Alice's account is in the group, but this device has a storage of its own that never joined.
  // Membership goes by device.
  EXPECT_EQ(
      process_mls_message(other->storage(), lv::view(c.commit_bytes), accept_all()).error().text(),
      "unknown group");
}

// Identity and key are given separately, so a leaf can be built whose credential names another key
// than the one it signs with.
mls::Member leaf(uint32_t index, std::string identity, const Key32& key) {
  mls::Member m;
  m.index = mls::LeafIndex(index);
  m.credential = mls::BasicCredential{lv::to_bytes(identity)};
  m.signature_key = lv::Bytes(key.begin(), key.end());
  return m;
}

TEST(CheckSenderCredential, Table) {
  Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  // Leaf 0 is in order, leaf 2 names k1 but signs with k2, and leaf 3 has an identity of one
  // element. Index 1 is a gap and 9 lies past the end, and both count as not in the group.
  std::vector<mls::Member> leaves = {leaf(0, identity_of(kAlice, k1), k1),
                                     leaf(2, identity_of(kBob, k1), k2), leaf(3, "[\"gv:x\"]", k1)};
  EXPECT_EQ(check_sender_credential(leaves, 0).value(), (MemberDevice{kAlice, k1}));
  EXPECT_EQ(check_sender_credential(leaves, 1).error().text(), "sender isn't in the group");
  EXPECT_EQ(check_sender_credential(leaves, 9).error().text(), "sender isn't in the group");
  // Leaves are found by index, not by position: position 2 holds leaf 3, which would give the
  // error about the identity instead.
  EXPECT_EQ(check_sender_credential(leaves, 2).error().text(),
            "credential device key doesn't match the leaf's signature key");
  EXPECT_EQ(check_sender_credential(leaves, 3).error().text(), "bad credential identity");
  // One bad leaf refuses the whole list, and the error is that of the first one, leaf 2. Leaf 3
  // would have given another text.
  EXPECT_EQ(check_member_credentials(leaves).error().text(),
            "credential device key doesn't match the leaf's signature key");
  EXPECT_EQ(check_member_credentials({leaves[0]}).value(),
            (std::vector<MemberDevice>{{kAlice, k1}}));
}

TEST_F(ProcessTest, AddWithUnboundCredentialIsRefusedBeforeTheCheck) {
  auto mallory = make_device("gv:mmmmmmmmmmmmmmmmmmmmmmmm");
  Key32 someone{};
  // A key that isn't Mallory's. The package names it in the credential, so the credential and the
  // signature key disagree.
  someone.fill(9);
  mls::CommitOptions o;
  o.proposals.push_back(
      mls::Add{key_package_naming(*mallory, identity_of(mallory->account, someone))});
  // Committed through raw_commit, because commit_device_changes refuses such a package, as the end
  // of this test shows.
  mls::CommitOutput out = raw_commit(*alice, gid, o);
  int calls = 0;
  auto r = process_mls_message(bob->storage(), lv::view(out.message),
                               [&](const CommitChange&) -> lv::Status {
                                 ++calls;
                                 return {};
                               });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "credential device key doesn't match the leaf's signature key");
  // The credentials are compared with the keys before the caller is asked, so a check doesn't have
  // to judge an added device whose key isn't the one it names.
  EXPECT_EQ(calls, 0);
  // The core's own commits never add such a package.
  EXPECT_EQ(commit_device_changes(
                alice->id, lv::view(gid),
                {mls::encode(key_package_naming(*mallory, identity_of(mallory->account, someone)))
                     .value()},
                {}, std::nullopt)
                .error()
                .text(),
            "credential device key doesn't match the leaf's signature key");
}

TEST_F(ProcessTest, CommitThatRelabelsTheCommittersLeafIsRefused) {
  mls::Group g = loaded(*alice, gid);
  mls::LeafNode relabelled = *g.tree().leaf(g.own_leaf());
  // The new credential names Bob's account but Alice's true key. It matches the leaf's signature
  // key, so the change of account is what remains to be refused.
  relabelled.credential = mls::BasicCredential{lv::to_bytes(identity_of(kBob, alice->key()))};
  mls::CommitOptions o;
  // A commit carries the committer's new leaf in its path, so the path is forced.
  o.force_path = true;
  o.leaf_template = relabelled;
  auto out = g.commit(o);
  // The library may refuse to make such a commit. Then there are no bytes to hand to Bob, and the
  // test is skipped instead of failing.
  if (!out.ok()) GTEST_SKIP() << "the library refuses it itself: " << out.error().text();
  int calls = 0;
  auto r = process_mls_message(bob->storage(), lv::view(out->message),
                               [&](const CommitChange&) -> lv::Status {
                                 ++calls;
                                 return {};
                               });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "a commit that changes a member's credential");
  EXPECT_EQ(calls, 0);
}

TEST_F(ProcessTest, PskProposalsAreRefused) {
  mls::Group g = loaded(*alice, gid);
  // A resumption PSK of this very group and epoch is one that Alice's library can resolve, so her
  // commit succeeds and the refusal comes from Bob's side.
  mls::ResumptionPskId res;
  res.psk_group_id = gid;
  res.psk_epoch = g.epoch();
  mls::CommitOptions o;
  o.proposals.push_back(mls::PreSharedKey{mls::PreSharedKeyID{res, lv::Bytes(32, 5)}});
  auto out = g.commit(o);
  ASSERT_TRUE(out.ok()) << out.error().text();
  int calls = 0;
  auto r = process_mls_message(bob->storage(), lv::view(out->message),
                               [&](const CommitChange&) -> lv::Status {
                                 ++calls;
                                 return {};
                               });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "PSK proposals aren't used (SPEC §11.1)");
  EXPECT_EQ(calls, 0);
}

// The library refuses the PSK while staging; an Add with a bad credential
// in the same commit is still what the commit is refused for, wherever the
// PSK stands in it, and nothing of the storage is used up.
TEST_F(ProcessTest, ABadAddIsReportedBeforeAPskProposal) {
  auto mallory = make_device("gv:mmmmmmmmmmmmmmmmmmmmmmmm");
  Key32 someone{};
  someone.fill(9);
  // Both orders have to give the same error, so what is reported can't depend on which proposal is
  // met first.
  for (bool psk_first : {true, false}) {
    SCOPED_TRACE(psk_first ? "PSK first" : "Add first");
    MlsStorage copy;
    // Alice's commit is made from a copy, so her real group stays in epoch 1 and can still encrypt
    // for Bob after the loop.
    ASSERT_TRUE(load_mls_state(copy, dump_mls_state(alice->storage())).ok());
    mls::Group g = load_mls_group(copy, lv::view(gid)).value();
    mls::ResumptionPskId res;
    res.psk_group_id = gid;
    res.psk_epoch = g.epoch();
    mls::Proposal psk = mls::PreSharedKey{mls::PreSharedKeyID{res, lv::Bytes(32, 5)}};
    mls::Proposal add =
        mls::Add{key_package_naming(*mallory, identity_of(mallory->account, someone))};
    mls::CommitOptions o;
    o.proposals =
        psk_first ? std::vector<mls::Proposal>{psk, add} : std::vector<mls::Proposal>{add, psk};
    auto out = g.commit(o);
    ASSERT_TRUE(out.ok()) << out.error().text();
    const lv::Secret before = dump_mls_state(bob->storage());
    auto r = process_mls_message(bob->storage(), lv::view(out->message), accept_all());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "credential device key doesn't match the leaf's signature key");
    // Both passes run on Bob's one storage, so the second relies on the first having left it
    // unchanged.
    EXPECT_EQ(dump_mls_state(bob->storage()), before);
  }
  // A good message of the same epoch still reads.
  lv::Bytes m = encrypt(*alice, gid, "still here");
  // This would fail if one of the refused commits had moved Bob to another epoch or used up
  // secrets of this one.
  auto r = process_mls_message(bob->storage(), lv::view(m), accept_all());
  ASSERT_TRUE(r.ok()) << r.error().text();
}

TEST_F(ProcessTest, GroupContextExtensionsAllowed) {
  GroupExtension ext = load_group_extension(alice->storage(), lv::view(gid)).value();
  lv::Bytes record = write_group_extension(ext).value();
  // This is the requirement that the core writes itself. The one below it differs by a single
  // credential type, which is enough to have it refused: the list has to be the expected one, not
  // just contain it.
  mls::RequiredCapabilitiesExt only{{0xF0A1}, {}, {}};
  mls::RequiredCapabilitiesExt with_basic{{0xF0A1}, {}, {1}};
  // The last row leaves out the required capabilities too, yet the error is about the unreadable
  // record, so that is what gets reported when both apply.
  struct Case {
    mls::Extensions list;
    std::string error;
  } cases[] = {
      {{mls::make_extension(with_basic).value(), {0xF0A1, record}},
       "an extension Gostavel doesn't use: RequiredCapabilities"},
      {{mls::make_extension(only).value(),
        {0xF0A1, record},
        {mls::extension_type::kApplicationId, {1}}},
       "an extension Gostavel doesn't use: ApplicationId"},
      {{mls::make_extension(only).value(),
        {0xF0A1, record},
        mls::make_extension(mls::ExternalSendersExt{}).value()},
       "an extension Gostavel doesn't use: ExternalSenders"},
      {{mls::make_extension(only).value()}, "a commit that drops the gostavel_group extension"},
      {{{0xF0A1, lv::to_bytes("{}")}}, "missing array field \"admins\""},
  };
  for (const Case& c : cases) {
    // Each from a fresh copy of both sides, so every case meets the same epoch.
    MlsStorage a_copy, b_copy;
    ASSERT_TRUE(load_mls_state(a_copy, dump_mls_state(alice->storage())).ok());
    ASSERT_TRUE(load_mls_state(b_copy, dump_mls_state(bob->storage())).ok());
    mls::Group g = load_mls_group(a_copy, lv::view(gid)).value();
    mls::CommitOptions o;
    // In MLS this proposal replaces the whole list of extensions. A list that omits the record
    // therefore drops it from the group.
    o.proposals.push_back(mls::GroupContextExtensions{c.list});
    auto out = g.commit(o);
    // The library lets Alice commit each of these lists, so the refusals checked below are made on
    // the receiving side.
    ASSERT_TRUE(out.ok()) << c.error << ": " << out.error().text();
    int calls = 0;
    auto r =
        process_mls_message(b_copy, lv::view(out->message), [&](const CommitChange&) -> lv::Status {
          ++calls;
          return {};
        });
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    // The extensions are judged before the caller's check, which therefore isn't asked about a
    // list the core doesn't accept.
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace lorvane

namespace lorvane {
namespace {

using namespace testing_mls;

// A group whose epoch nears the JSON integer range is refused on arrival:
// its next epoch would have to be written into records.
TEST(HugeEpochs, CommitsAndWelcomesAreRefused) {
  auto alice = make_device(kAlice);
  auto bob = make_device(kBob);
  auto carol = make_device("gv:cccccccccccccccccccccccc");
  Chains chains;
  for (const Device* d : {alice.get(), bob.get(), carol.get()}) chains.add(*d);
  // Created two epochs below the limit: Bob joins one below it.
  lv::Bytes gid = random_group_id();
  auto created = mls::Group::create(
      mls_suite(), gid, identity_signer(alice->id), identity_credential(alice->id),
      leaf_capabilities(), leaf_lifetime(server_now()),
      group_context_extensions(group_record(kAlice)).value(), {}, group_policy());
  ASSERT_TRUE(created.ok());
  // The epoch is set before the group is stored and before anyone joins, so Bob's Welcome already
  // carries the high number.
  created->mutable_record().context.epoch = mls::Epoch(kMaxGroupEpoch - 2);
  ASSERT_TRUE(store_mls_group(alice->storage(), *created).ok());
  // Adding Bob takes the group from kMaxGroupEpoch - 2 to kMaxGroupEpoch - 1. That is still
  // accepted, so the refusals below begin exactly at the limit.
  add_devices(*alice, gid, {bob.get()}, chains);
  EXPECT_EQ(loaded(*bob, gid).epoch().value, kMaxGroupEpoch - 1);
  // A commit leading to the limit is refused, and so is its Welcome.
  auto c =
      commit_device_changes(alice->id, lv::view(gid), {carol->key_package()}, {}, std::nullopt);
  // Making the commit succeeds, because the limit is applied on arrival. This yields real bytes
  // for both receivers.
  ASSERT_TRUE(c.ok()) << c.error().text();
  lv::Secret before = dump_mls_state(bob->storage());
  int calls = 0;
  auto r = process_mls_message(bob->storage(), lv::view(c->commit_bytes),
                               [&](const CommitChange&) -> lv::Status {
                                 ++calls;
                                 return {};
                               });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the group's epoch is too large");
  // The epoch is judged before the caller's check is asked.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(dump_mls_state(bob->storage()), before);

  std::optional<std::string> inviter;
  lv::Secret carol_before = dump_mls_state(carol->storage());
  // Carol isn't a member and would enter straight into the epoch at the limit, so joining needs
  // the same test as processing a commit.
  auto joined = handle_welcome(carol->storage(), lv::view(*c->welcome_bytes), carol->id,
                               chains.checks(), inviter);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().text(), "the group's epoch is too large");
  // No group was stored for Carol, and the attempt used up nothing that her storage held.
  EXPECT_EQ(dump_mls_state(carol->storage()), carol_before);
}

}  // namespace
}  // namespace lorvane
