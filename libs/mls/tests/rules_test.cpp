// What a hostile member, inviter or joiner can send, on both suites: every
// message here is well signed and well encrypted with the keys its maker
// really holds, and wrong only in what the protocol refuses.
#include <gtest/gtest.h>

#include "lv/codec.h"
#include "support/group_fixture.h"
#include "support/hostile.h"

namespace mls {
namespace {

using testing::bytes_of;
using testing::Device;
using testing::Harness;

class MlsRules : public ::testing::TestWithParam<CipherSuiteId> {
 protected:
  CipherSuite cs() const { return *CipherSuite::find(GetParam()); }

  // The stored proposal member i received last.
  static ProposalRef last_stored(const Harness& h, size_t i) {
    return h.load(i).proposal_store().back().ref;
  }

  // Member i processes `message` on a fresh load; the storage must not change.
  static lv::Result<Received> refused_by(Harness& h, size_t i, const Bytes& message) {
    Storage before = h.device(i).storage;
    Group g = h.load(i);
    auto r = g.process(message);
    EXPECT_TRUE(h.device(i).storage == before);
    return r;
  }

  static void expect_refusal(const lv::Result<Received>& r, const std::string& why) {
    ASSERT_FALSE(r.ok()) << "accepted; wanted a refusal for: " << why;
    EXPECT_NE(r.error().text().find(why), std::string::npos) << r.error().text();
  }

  // Member 0 refuses to commit an Add of `kp`, and member 2 refuses member
  // 1's commit of it, both for `why`.
  static void expect_add_refused(Harness& h, const KeyPackage& kp, const std::string& why) {
    Group committer = h.load(0);
    auto own = committer.commit({{Add{kp}}});
    ASSERT_FALSE(own.ok());
    EXPECT_NE(own.error().text().find(why), std::string::npos) << own.error().text();
    hostile::CommitRecipe recipe;
    recipe.proposals = {Proposal(Add{kp})};
    recipe.apply = [&](RatchetTree& t) { return std::vector<LeafIndex>{t.add_leaf(kp.leaf_node)}; };
    auto forged = hostile::forge_commit(h.load(1), recipe);
    ASSERT_TRUE(forged.ok()) << forged.error().text();
    expect_refusal(refused_by(h, 2, *forged), why);
  }
};

// ---- Welcomes

TEST_P(MlsRules, AWelcomeToAGroupIdAlreadyHeldIsRefusedAndReplacesNothing) {
  Harness h(2, GetParam());
  Device& bob = h.device(1);
  KeyPackage kp = testing::new_key_package(cs(), bob, true);
  // Anyone may make a group under the id of a group bob is in, and invite him.
  auto mallory = testing::make_device(cs(), "mallory");
  testing::create_group(cs(), *mallory, h.gid(), Harness::extensions());
  Group theirs = *load_group(mallory->storage, h.gid());
  auto out = theirs.commit({{Add{kp}}});
  ASSERT_TRUE(out.ok()) << out.error().text();
  const Storage before = bob.storage;
  JoinOptions jo{nullptr, {}, testing::core_policy()};
  auto staged = stage_welcome(*out->welcome, bob.storage, bob.signer.private_key, jo);
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(staged.error().is(kGroupHeld)) << staged.error().text();
  // Staged without asking the storage, the join itself refuses it.
  auto blind =
      stage_welcome(*out->welcome, key_package_lookup(bob.storage), bob.signer.private_key, jo);
  ASSERT_TRUE(blind.ok()) << blind.error().text();
  auto joined = join_group(bob.storage, *blind);
  ASSERT_FALSE(joined.ok());
  EXPECT_TRUE(joined.error().is(kGroupHeld)) << joined.error().text();
  EXPECT_TRUE(bob.storage == before);
  // The group bob holds goes on.
  h.send(0, "still one group");
  h.commit(1, {}, {}, true);
}

// ---- Stored proposals the committer leaves out

TEST_P(MlsRules, AMemberLeavingTwiceNoLongerStopsTheGroup) {
  Harness h(3, GetParam());
  // A leave sent again (a retry, or a second device's) is stored twice everywhere.
  h.propose(2, Remove{h.leaf_of(2)});
  h.propose(2, Remove{h.leaf_of(2)});
  h.commit(0, {});
  EXPECT_FALSE(h.in(2));
  EXPECT_EQ(h.last.dropped.size(), 1u);
  // The rest can commit and send in the new epoch.
  h.send(1, "after the leave");
  h.commit(1, {}, {}, true);
  h.send(0, "and after the next commit");
}

TEST_P(MlsRules, StoredProposalsThatRepeatOrConflictAreLeftOutByTheCommitter) {
  struct Case {
    const char* name;
    // Sends the stored proposals and sets the commit's options; `h` has four members.
    std::function<void(Harness&, CommitOptions&)> setup;
    size_t committer;
    size_t dropped;
    std::vector<size_t> gone;
  };
  auto update = [](Harness& h, size_t i) {
    Group g = h.load(i);
    auto m = g.propose_update();
    ASSERT_TRUE(m.ok()) << m.error().text();
    h.save(i, g);
    h.deliver(i, *m, [](const Received&) {});
  };
  const Case cases[] = {
      {"two members removing one leaf",
       [](Harness& h, CommitOptions&) {
         h.propose(1, Remove{h.leaf_of(3)});
         h.propose(2, Remove{h.leaf_of(3)});
       },
       0,
       1,
       {3}},
      {"a self-Remove beside a Remove by value",
       [](Harness& h, CommitOptions& o) {
         h.propose(3, Remove{h.leaf_of(3)});
         o.proposals.push_back(Remove{h.leaf_of(3)});
       },
       0,
       1,
       {3}},
      {"the committer's own self-Remove",
       [](Harness& h, CommitOptions& o) {
         h.propose(3, Remove{h.leaf_of(3)});
         o.force_path = true;
       },
       3,
       1,
       {}},
      {"a Remove of the committer by another",
       [](Harness& h, CommitOptions& o) {
         h.propose(1, Remove{h.leaf_of(0)});
         o.force_path = true;
       },
       0,
       1,
       {}},
      {"an Update of a leaf that is removed",
       [&](Harness& h, CommitOptions&) {
         update(h, 2);
         h.propose(1, Remove{h.leaf_of(2)});
       },
       0,
       1,
       {2}},
      {"two Updates of one leaf",
       [&](Harness& h, CommitOptions&) {
         update(h, 2);
         update(h, 2);
       },
       0,
       1,
       {}},
      {"a proposal left out on request",
       [](Harness& h, CommitOptions& o) {
         h.propose(3, Remove{h.leaf_of(3)});
         o.left_out.push_back(last_stored(h, 0));
       },
       0,
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(4, GetParam());
    CommitOptions o;
    c.setup(h, o);
    h.commit_with(c.committer, o);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(h.last.dropped.size(), c.dropped);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(h.in(i), std::find(c.gone.begin(), c.gone.end(), i) == c.gone.end()) << i;
    size_t next = c.committer == 1 ? 0 : 1;
    h.commit(next, {}, {}, true);
    h.send(next, "in step");
  }
}

TEST_P(MlsRules, ACommitNamingOneRemoveTwiceIsRefused) {
  Harness h(4, GetParam());
  h.propose(3, Remove{h.leaf_of(3)});
  ProposalRef ref = last_stored(h, 1);
  hostile::CommitRecipe recipe;
  recipe.proposals = {ref, ref};
  recipe.apply = [](RatchetTree& t) {
    t.remove_leaf(LeafIndex(3));
    return std::vector<LeafIndex>{};
  };
  auto forged = hostile::forge_commit(h.load(1), recipe);
  ASSERT_TRUE(forged.ok()) << forged.error().text();
  expect_refusal(refused_by(h, 2, *forged), "two proposals change leaf 3");
}

// ---- The committer's new leaf in an UpdatePath

TEST_P(MlsRules, UpdatePathLeavesAreCheckedByEveryReceiverAndTheCommitter) {
  // Leaf 2 commits first, so node 5 (above leaves 2 and 3) holds a key off
  // leaf 0's path. Leaf 0 forges; leaf 3 decrypts at the root, above any
  // path node the forger spoils, so only the rule stands in the way.
  struct Case {
    const char* name;
    std::function<void(const Group&, LeafNode&, std::vector<Bytes>&)> tamper;
    const char* refusal;     // empty: accepted
    bool also_sent = false;  // the same leaf as the committer's own template
  };
  const Case cases[] = {
      {"an honest path", [](const Group&, LeafNode&, std::vector<Bytes>&) {}, ""},
      {"a leaf that keeps its encryption key",
       [](const Group& g, LeafNode& l, std::vector<Bytes>&) {
         l.encryption_key = g.tree().leaf(g.own_leaf())->encryption_key;
       },
       "encryption key did not change"},
      {"a leaf with another member's encryption key",
       [](const Group& g, LeafNode& l, std::vector<Bytes>&) {
         l.encryption_key = g.tree().leaf(LeafIndex(1))->encryption_key;
       },
       "a public key already at node 2"},
      {"a path key of a parent elsewhere in the tree",
       [](const Group& g, LeafNode&, std::vector<Bytes>& keys) {
         keys[0] = g.tree().parent_node(NodeIndex(5))->encryption_key;
       },
       "a public key already at node 5"},
      {"one path key twice",
       [](const Group&, LeafNode&, std::vector<Bytes>& keys) { keys[1] = keys[0]; },
       "a public key used twice"},
      {"a malformed path key",
       [](const Group&, LeafNode&, std::vector<Bytes>& keys) { keys[0] = Bytes(32, 0); },
       "encryption key"},
      {"a leaf without the required extension",
       [](const Group&, LeafNode& l, std::vector<Bytes>&) { l.capabilities.extensions.clear(); },
       "does not support the required extension", true},
      {"a leaf extension it does not list",
       [](const Group&, LeafNode& l, std::vector<Bytes>&) {
         l.extensions.push_back(Extension{0xF0B2, bytes_of("x")});
       },
       "is not among its capabilities", true},
      {"a credential type nobody else supports",
       [](const Group&, LeafNode& l, std::vector<Bytes>&) {
         l.credential = X509Credential{{Certificate{bytes_of("cert")}}};
         l.capabilities.credentials = {credential_type::kBasic, credential_type::kX509};
       },
       "does not support its credential type", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(4, GetParam());
    h.commit(2, {}, {}, true);
    Group forger = h.load(0);
    ASSERT_TRUE(forger.tree().parent_node(NodeIndex(5)));
    hostile::CommitRecipe recipe;
    recipe.tamper = [&](LeafNode& l, std::vector<Bytes>& keys) { c.tamper(forger, l, keys); };
    auto forged = hostile::forge_commit(forger, recipe);
    ASSERT_TRUE(forged.ok()) << forged.error().text();
    auto r = refused_by(h, 3, *forged);
    if (!*c.refusal) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      continue;
    }
    expect_refusal(r, c.refusal);
    if (c.also_sent) {
      LeafNode tmpl = *forger.tree().leaf(forger.own_leaf());
      std::vector<Bytes> keys;
      c.tamper(forger, tmpl, keys);
      CommitOptions o;
      o.force_path = true;
      o.leaf_template = tmpl;
      auto own = forger.commit(o);
      ASSERT_FALSE(own.ok());
      EXPECT_NE(own.error().text().find(c.refusal), std::string::npos) << own.error().text();
    }
  }
}

// ---- Keys nobody can encrypt to

TEST_P(MlsRules, KeyPackagesWithUnusableKeysAreRefusedEverywhere) {
  CipherSuite suite = cs();
  bool xwing = suite.kem().kind == hpke::KemKind::XWing;
  Bytes good = suite.generate_hpke_key_pair().public_key;
  Bytes order8 =
      *lv::hex_decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  struct Case {
    const char* name;
    Bytes key;
  };
  std::vector<Case> cases = {{"32 zero bytes", Bytes(32, 0)},
                             {"one byte short", Bytes(good.begin(), good.end() - 1)}};
  if (xwing) {
    Bytes unreduced = good;
    unreduced[0] = unreduced[1] = 0xFF;  // a coefficient of 4095
    Bytes small = good;
    std::fill(small.end() - 32, small.end(), 0);
    std::copy(order8.begin(), order8.end(), small.end() - 32);
    cases.push_back({"an ML-KEM part that is not reduced", unreduced});
    cases.push_back({"an X25519 part of small order", small});
  } else {
    cases.push_back({"a point of order 8", order8});
  }
  for (bool init : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(init ? "init key: " : "leaf key: ") + c.name);
      Harness h(3, GetParam());
      auto joiner = testing::make_device(suite, "joiner");
      KeyPackage kp = hostile::resigned(
          suite, testing::new_key_package(suite, *joiner), joiner->signer.private_key,
          [&](KeyPackage& k) { (init ? k.init_key : k.leaf_node.encryption_key) = c.key; });
      EXPECT_FALSE(validate_key_package(suite, kp, Harness::extensions()).ok());
      expect_add_refused(h, kp, "encryption key");
    }
  }
}

// ---- Update and Add proposals

TEST_P(MlsRules, UpdatesThatReuseAnEncryptionKeyAreRefusedAndNeverCommitted) {
  struct Case {
    const char* name;
    size_t key_of;  // whose current encryption key the Update carries
    const char* refusal;
  };
  const Case cases[] = {
      {"its own key kept", 2, "keeps its encryption key"},
      {"another member's key", 3, "encryption key already in the tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(4, GetParam());
    // Member 2 sends an Update it signed itself.
    Group m2 = h.load(2);
    LeafNode leaf = *m2.tree().leaf(m2.own_leaf());
    leaf.encryption_key = m2.tree().leaf(h.leaf_of(c.key_of))->encryption_key;
    leaf.source = UpdateSource{};
    ASSERT_TRUE(sign_leaf_node(cs(), leaf, h.device(2).signer.private_key,
                               LeafPosition{h.gid(), m2.own_leaf()})
                    .ok());
    Bytes update = h.propose(2, Update{leaf});
    ProposalRef ref = last_stored(h, 1);
    // A hostile committer includes it; the others refuse the commit.
    hostile::CommitRecipe recipe;
    recipe.proposals = {ref};
    recipe.apply = [&](RatchetTree& t) {
      t.update_leaf(LeafIndex(2), leaf);
      return std::vector<LeafIndex>{};
    };
    auto forged = hostile::forge_commit(h.load(1), recipe);
    ASSERT_TRUE(forged.ok()) << forged.error().text();
    expect_refusal(refused_by(h, 3, *forged), c.refusal);
    // An honest committer leaves it out, and the group goes on.
    h.commit(0, {});
    EXPECT_EQ(h.last.dropped, std::vector<ProposalRef>{ref});
    h.send(2, "still in");
  }
}

TEST_P(MlsRules, AddsBringingACredentialTypeTheMembersLackAreRefused) {
  CipherSuite suite = cs();
  Harness h(3, GetParam());
  auto joiner = testing::make_device(suite, "joiner");
  KeyPackage kp = hostile::resigned(
      suite, testing::new_key_package(suite, *joiner), joiner->signer.private_key,
      [](KeyPackage& k) {
        k.leaf_node.credential = X509Credential{{Certificate{bytes_of("cert")}}};
        k.leaf_node.capabilities.credentials = {credential_type::kBasic, credential_type::kX509};
      });
  ASSERT_TRUE(validate_key_package(suite, kp, Harness::extensions()).ok());
  expect_add_refused(h, kp, "does not support its credential type");
}

// ---- Forged senders

TEST_P(MlsRules, AMessageForgedUnderAnotherLeafSpendsNoneOfItsKeys) {
  struct Case {
    const char* name;
    FramedContentBody body;
  };
  const Case cases[] = {
      {"application data", ApplicationData{bytes_of("not from alice")}},
      {"a proposal", Proposal(Remove{LeafIndex(2)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(3, GetParam());
    // Member 1 makes a message in member 0's name, at 0's next generation.
    auto forged = hostile::private_message(h.load(1), c.body, LeafIndex(0));
    ASSERT_TRUE(forged.ok()) << forged.error().text();
    Group carol = h.load(2);
    auto r = carol.process(*forged);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("bad signature"), std::string::npos) << r.error().text();
    // Member 0's own message of that generation still opens, on the same copy.
    Group alice = h.load(0);
    auto real = c.body.is<ApplicationData>() ? alice.encrypt(bytes_of("from alice"))
                                             : alice.propose(Remove{LeafIndex(2)});
    ASSERT_TRUE(real.ok()) << real.error().text();
    auto ok = carol.process(*real);
    EXPECT_TRUE(ok.ok()) << ok.error().text();
  }
}

// ---- Trees in Welcomes

TEST_P(MlsRules, AWelcomeTreeFailingTheUnmergedLeavesRuleIsRefused) {
  CipherSuite suite = cs();
  Harness h(4, GetParam());
  // Leaf 1 goes; leaf 0's path then skips node 1, so its parent hash names node 3.
  h.commit(0, {Remove{h.leaf_of(1)}});
  auto joiner = testing::make_device(suite, "joiner");
  KeyPackage kp = testing::new_key_package(suite, *joiner);
  // The joiner takes leaf 1 without a path: unmerged at node 3.
  Group inviter = h.load(0);
  auto out = inviter.commit({{Add{kp}}});
  ASSERT_TRUE(out.ok()) << out.error().text();
  const Group& next = *out->staged.next;
  ASSERT_EQ(out->staged.adds.at(0).leaf, LeafIndex(1));
  ASSERT_EQ(next.tree().parent_node(NodeIndex(3))->unmerged_leaves,
            std::vector<LeafIndex>{LeafIndex(1)});
  JoinOptions jo{nullptr, {}, testing::core_policy()};
  auto stage = [&](const RatchetTree& tree) {
    auto w = hostile::forge_welcome(suite, next.context(), tree, LeafIndex(0),
                                    h.device(0).signer.private_key, kp);
    EXPECT_TRUE(w.ok()) << w.error().text();
    return stage_welcome(*w, joiner->storage, joiner->signer.private_key, jo);
  };
  auto honest = stage(next.tree());
  ASSERT_TRUE(honest.ok()) << honest.error().text();
  // The inviter leaves leaf 1 out of node 3's unmerged leaves: the joiner
  // would then never receive node 3's secret, yet every parent hash matches.
  RatchetTree spoiled = next.tree();
  ParentNode p = *spoiled.parent_node(NodeIndex(3));
  p.unmerged_leaves.clear();
  spoiled.set_node(NodeIndex(3), Node(p));
  auto r = stage(spoiled);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("parent hash of node 3 is not valid"), std::string::npos)
      << r.error().text();
}

// ---- PSKs

TEST_P(MlsRules, PskIdsAreComparedWithTheirNonces) {
  Harness h(2, GetParam());
  for (size_t i : {0u, 1u}) {
    Group g = h.load(i);
    GroupPolicy p = g.policy();
    p.refuse_psk_proposals = false;
    g.set_policy(p);
    h.save(i, g);
  }
  PskLookup lookup = [](const Bytes&) -> std::optional<Secret> { return Secret(32, 9); };
  auto psk = [](uint8_t nonce) {
    return Proposal(PreSharedKey{{ExternalPskId{bytes_of("psk")}, Bytes(32, nonce)}});
  };
  // Member 0 commits; member 1 processes with the same PSKs.
  auto commit = [&](CommitOptions o) -> lv::Status {
    o.psks = &lookup;
    Group a = h.load(0);
    auto out = a.commit(o);
    if (!out) return std::move(out).error();
    Group b = h.load(1);
    auto r = b.process(out->message, &lookup);
    if (!r) return std::move(r).error().wrap("receiver");
    EXPECT_TRUE(Harness::equal(std::get<StagedCommit>(*r).next->epoch_authenticator(),
                               out->staged.next->epoch_authenticator()));
    return {};
  };
  // One PSK id with two nonces names two PreSharedKeyIDs: both go in.
  lv::Status two = commit({{psk(1), psk(2)}});
  EXPECT_TRUE(two.ok()) << two.error().text();
  // The same PreSharedKeyID twice is refused when given, dropped when stored.
  lv::Status same = commit({{psk(1), psk(1)}});
  ASSERT_FALSE(same.ok());
  EXPECT_NE(same.error().text().find("a PSK named twice"), std::string::npos);
  for (int k = 0; k < 2; ++k) {
    Group b = h.load(1);
    auto m = b.propose(psk(3));
    ASSERT_TRUE(m.ok());
    h.save(1, b);
    Group a = h.load(0);
    ASSERT_TRUE(a.process(*m, &lookup).ok());
    h.save(0, a);
  }
  Group a = h.load(0);
  CommitOptions o;
  o.psks = &lookup;
  auto out = a.commit(o);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->dropped.size(), 1u);
  Group b = h.load(1);
  EXPECT_TRUE(b.process(out->message, &lookup).ok());
}

// ---- Sending

TEST_P(MlsRules, EncryptRefusesWhileProposalsWait) {
  Harness h(3, GetParam());
  h.propose(2, Remove{h.leaf_of(2)});
  for (size_t i : {0u, 2u}) {
    Group g = h.load(i);
    auto m = g.encrypt(bytes_of("too early"));
    ASSERT_FALSE(m.ok()) << i;
    EXPECT_TRUE(m.error().is(kProposalsPending)) << m.error().text();
  }
  h.commit(0, {});
  h.send(0, "after the commit");
}

TEST_P(MlsRules, LeavesSentAreCheckedAgainstTheirLifetimes) {
  CipherSuite suite = cs();
  Harness h(2, GetParam());  // lifetimes are not checked on receipt here
  ASSERT_FALSE(h.load(0).policy().lifetime.check);
  auto joiner = testing::make_device(suite, "joiner");
  KeyPackageOptions ko{testing::basic("joiner"),
                       testing::test_capabilities(suite.id()),
                       Lifetime{1000, 2000},
                       {},
                       false};
  KeyPackageBundle b = *generate_key_package(suite, joiner->signer, ko);
  ASSERT_TRUE(store_key_package(joiner->storage, suite, b).ok());
  Group g = h.load(0);
  auto expired = g.commit({{Add{b.key_package}}});
  ASSERT_FALSE(expired.ok());
  EXPECT_NE(expired.error().text().find("outside its lifetime"), std::string::npos)
      << expired.error().text();
  EXPECT_FALSE(h.load(0).propose(Add{b.key_package}).ok());
  // At a time inside the lifetime the same Add goes in.
  CommitOptions o;
  o.proposals = {Add{b.key_package}};
  o.now = 1500;
  h.commit_with(0, o);
  EXPECT_EQ(h.last.staged.adds.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Suites, MlsRules,
                         ::testing::Values(cipher_suite::kX25519Aes128GcmSha256Ed25519,
                                           cipher_suite::kXWingAes128GcmSha256Ed25519));

}  // namespace
}  // namespace mls
