// Key packages, member credentials, group members and the hub key.
#include <gtest/gtest.h>

#include "api.h"
#include "lv/codec.h"
#include "mls/extensions.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "support/mls_peers.h"

namespace lorvane {
namespace {

using namespace testing_mls;

TEST(MlsKeyPackages, CarryTheProfileAndValidate) {
  auto d = make_device(kAlice);
  // The two clock readings enclose the generation, whose own reading can't be seen. A start time
  // of that reading minus 3600 must then lie between `before - 3600` and `after - 3600`.
  uint64_t before = server_now();
  auto kps = generate_key_package(d->id, 3, false);
  ASSERT_TRUE(kps.ok()) << kps.error().text();
  ASSERT_EQ(kps->size(), 3u);
  uint64_t after = server_now();
  // A set drops duplicates, so three entries at the end mean that no two packages share an init
  // key.
  std::set<lv::Bytes> init_keys;
  for (const lv::Bytes& bytes : *kps) {
    // The wire form is a bare KeyPackage: it decodes strictly as one.
    auto kp = mls::decode<mls::KeyPackage>(lv::view(bytes));
    ASSERT_TRUE(kp.ok()) << kp.error().text();
    EXPECT_EQ(kp->cipher_suite, 0x004F);
    EXPECT_TRUE(mls::validate_key_package(mls_suite(), *kp, {}).ok());
    EXPECT_FALSE(mls::is_last_resort(*kp));
    EXPECT_TRUE(kp->leaf_node.extensions.empty());
    const mls::Capabilities& c = kp->leaf_node.capabilities;
    EXPECT_EQ(c.versions, std::vector<mls::ProtocolVersion>{mls::ProtocolVersion::mls10});
    // The leaf claims support for just the suite that the package itself uses.
    EXPECT_EQ(c.cipher_suites, std::vector<uint16_t>{0x004F});
    EXPECT_EQ(c.extensions, std::vector<uint16_t>{0xF0A1});
    EXPECT_TRUE(c.proposals.empty());
    EXPECT_EQ(c.credentials, std::vector<uint16_t>{1});
    const auto& life = kp->leaf_node.source.get<mls::Lifetime>();
    EXPECT_GE(life.not_before, before - 3600);
    EXPECT_LE(life.not_before, after - 3600);
    // The lifetime is in seconds: it opens one hour before the clock reading and closes 7257600
    // seconds, or 84 days, after it. Taking the difference leaves the unknown reading out of the
    // sum.
    EXPECT_EQ(life.not_after - life.not_before, 3600u + 7257600u);
    EXPECT_EQ(lv::to_bytes(kp->leaf_node.signature_key),
              lv::Bytes(d->key().begin(), d->key().end()));
    // Reads the package the way a claimed one is read, and must arrive at the same account and
    // device that generated it.
    auto member = read_claimed_key_package(lv::view(bytes));
    ASSERT_TRUE(member.ok()) << member.error().text();
    EXPECT_EQ(member->member, d->member());
    init_keys.insert(kp->init_key);
  }
  EXPECT_EQ(init_keys.size(), 3u);
  // The private keys went into the storage with the packages.
  EXPECT_GE(d->storage().size(), 3u);

  // The third argument alone turns on the last-resort mark, which the three packages above had to
  // lack.
  auto last = generate_key_package(d->id, 1, true);
  ASSERT_TRUE(last.ok());
  auto kp = mls::decode<mls::KeyPackage>(lv::view(last->at(0)));
  ASSERT_TRUE(kp.ok());
  EXPECT_TRUE(mls::is_last_resort(*kp));
}

TEST(MlsKeyPackages, RefusesAnotherSignatureScheme) {
  auto d = make_device(kAlice);
  // Only the scheme number changes; the device and its signing key stay as they were, so the
  // refusal can come from nothing else.
  d->id.signature_scheme = 0x0403;
  auto kps = generate_key_package(d->id, 1, false);
  ASSERT_FALSE(kps.ok());
  // `rfind` with start position 0 can match only at the very beginning, which makes this a prefix
  // test. The rest of the text is left open.
  EXPECT_EQ(kps.error().text().rfind("key package: ", 0), 0u) << kps.error().text();
  // The device's storage must still be empty: a refused generation leaves no private key behind.
  EXPECT_EQ(d->storage().size(), 0u);
}

TEST(MlsKeyPackages, ClaimedPackageRefusals) {
  auto d = make_device(kAlice);
  lv::Bytes good = d->key_package();
  lv::Bytes longer = good;
  longer.push_back(0);
  // The package itself is whole, so decoding gets to its end and then refuses the one byte left
  // over.
  EXPECT_EQ(read_claimed_key_package(lv::view(longer)).error().text(), "decode: trailing bytes");
  EXPECT_FALSE(read_claimed_key_package(lv::view(lv::Bytes{1, 2, 3})).ok());
  lv::Bytes forged = good;
  // The signature is the last field of a key package. Flipping one bit there keeps every length
  // intact, so the bytes still decode and the refusal has to come from validation, as the "key
  // package invalid: " prefix confirms.
  forged[forged.size() - 5] ^= 1;  // inside the signature
  auto bad = read_claimed_key_package(lv::view(forged));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("key package invalid: ", 0), 0u) << bad.error().text();
}

mls::Member member_with(mls::Credential c) {
  mls::Member m;
  m.index = mls::LeafIndex(0);
  m.credential = std::move(c);
  return m;
}

// The identity goes in byte for byte, so the table can also pass text that isn't JSON.
mls::Credential basic(std::string_view identity) {
  return mls::BasicCredential{lv::to_bytes(identity)};
}

// An accepted identity is a JSON array of exactly two strings, the account id and the device key
// in base64url without padding. The rows break one of these at a time: the credential type, the
// JSON, the shape, the first element, then the key.
TEST(MlsCredentials, Table) {
  std::string key = lv::base64url_encode(lv::Bytes(32, 7));
  // 31 bytes make 42 valid characters, so this key passes the base64url decoding and fails only on
  // its length.
  std::string key31 = lv::base64url_encode(lv::Bytes(31, 7));
  struct Case {
    mls::Credential credential;
    std::string error;  // empty: accepted
  } cases[] = {
      {basic("[\"gv:x\",\"" + key + "\"]"), ""},
      {mls::X509Credential{}, "credential: not a Basic credential: X509"},
      {basic("not json"), "json: "},
      {basic("{}"), "bad credential identity"},
      {basic("[\"gv:x\"]"), "bad credential identity"},
      {basic("[\"gv:x\",\"" + key + "\",\"\"]"), "bad credential identity"},
      {basic("[7,\"" + key + "\"]"), "bad credential identity"},
      {basic("[\"gv:x\",7]"), "bad credential key"},
      {basic("[\"gv:x\",\"" + key + "=\"]"), "bad credential key"},
      {basic("[\"gv:x\",\"" + key31 + "\"]"), "could not convert slice to array"},
  };
  for (const Case& c : cases) {
    auto r = parse_member_credential(member_with(c.credential));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->account_id, "gv:x");
      Key32 sevens{};
      sevens.fill(7);
      EXPECT_EQ(r->device_key, sevens);
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      // Compares only as many characters as the row gives, so "json: " accepts whatever the JSON
      // parser says after it.
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(MlsCredentials, OwnIdentityIsCanonical) {
  auto d = make_device(kAlice);
  std::string expected =
      "[\"" + kAlice + "\",\"" + lv::base64url_encode(lv::ByteView(d->key().data(), 32)) + "\"]";
  // Compared as text, not as parsed JSON: a space or another escape would make different
  // credential bytes for the same identity.
  EXPECT_EQ(d->id.credential_identity, expected);
  // The parts are the opening bracket and quote (2), the id, the quote-comma-quote between (3),
  // the key (43) and the closing quote and bracket (2). 32 bytes are 256 bits, which take 43
  // characters of 6 bits.
  EXPECT_EQ(expected.size(), 2 + kAlice.size() + 3 + 43 + 2);
}

// RFC 9420 section 8.5, from the epoch's exporter secret.
lv::Bytes exporter(const mls::Group& g, std::string_view label, lv::ByteView context) {
  const mls::CipherSuite& cs = mls_suite();
  // Works the export out step by step from the suite's primitives, so that the hub key is checked
  // against a calculation that doesn't go through `derive_hub_key`.
  lv::Secret derived = mls::derive_secret(cs, lv::view(g.record().exporter_secret), label).value();
  // The context enters as its hash, so its length doesn't matter to the expansion below.
  lv::Bytes h = cs.hash(context);
  lv::Secret out =
      mls::expand_with_label(cs, lv::view(derived), "exported", lv::view(h), 32).value();
  return lv::Bytes(out.begin(), out.end());
}

TEST(MlsHubKey, IndependentDerivationAndSameOnEveryMember) {
  auto alice = make_device(kAlice);
  auto bob = make_device(kBob);
  Chains chains;
  chains.add(*alice);
  chains.add(*bob);
  lv::Bytes gid = make_group(*alice, {bob.get()}, chains);

  // Each side loads the group from its own storage, so equal keys come from equal epoch secrets
  // and not from a shared object.
  mls::Group ga = loaded(*alice, gid), gb = loaded(*bob, gid);
  SigningKey ka = derive_hub_key(ga).value(), kb = derive_hub_key(gb).value();
  EXPECT_EQ(ka.public_key(), kb.public_key());
  // The exported 32 bytes, with the group id as context, are the Ed25519 seed itself; the public
  // key follows from them below.
  lv::Bytes seed = exporter(ga, "gostavel hub", lv::view(gid));
  EXPECT_EQ(lv::Bytes(ka.seed().begin(), ka.seed().end()), seed);
  lv::Bytes pub = lv::ed25519_public(lv::view(seed)).value();
  EXPECT_EQ(pub, lv::Bytes(ka.public_key().begin(), ka.public_key().end()));

  // A commit moves both to a new key.
  auto c = commit_device_changes(alice->id, lv::view(gid), {}, {}, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Alice's own commit stays pending until it is merged. Without this step her reloaded group
  // would still be in the old epoch and give the old key, while Bob moves on by processing the
  // commit bytes.
  ASSERT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
  auto processed = process_mls_message(bob->storage(), lv::view(c->commit_bytes), accept_all());
  ASSERT_TRUE(processed.ok()) << processed.error().text();
  Key32 next_a = derive_hub_key(loaded(*alice, gid)).value().public_key();
  Key32 next_b = derive_hub_key(loaded(*bob, gid)).value().public_key();
  EXPECT_EQ(next_a, next_b);
  EXPECT_NE(next_a, ka.public_key());
  // The commit result already names the hub key of the epoch it opens, before either side has
  // entered it.
  EXPECT_EQ(next_a, c->next_hub_key);
}

TEST(MlsMembers, ListsInLeafOrderAndSkipsUnreadableCredentials) {
  auto alice = make_device(kAlice);
  auto bob = make_device(kBob);
  // A second device of Bob's account; its package is given an identity of one element, which the
  // credential parser refuses.
  auto odd = make_device(kBob);
  Chains chains;
  lv::Bytes gid = make_group(*alice, {}, chains);
  mls::CommitOptions o;
  o.proposals.push_back(
      mls::Add{key_package_naming(*odd, "[\"gv:odd\"]")});  // a leaf nobody can name
  o.proposals.push_back(
      mls::Add{mls::decode<mls::KeyPackage>(lv::view(bob->key_package())).value()});
  raw_commit(*alice, gid, o);
  auto members = list_group_members(alice->storage(), lv::view(gid));
  ASSERT_TRUE(members.ok()) << members.error().text();
  // Alice holds leaf 0 and the adds take leaves 1 and 2 in order. Leaf 1 can't be read and is left
  // out without failing the call, so Bob follows Alice directly.
  EXPECT_EQ(*members, (std::vector<MemberDevice>{alice->member(), bob->member()}));
  // A group that isn't stored is an error, not an empty member list.
  EXPECT_EQ(list_group_members(alice->storage(), lv::view(random_group_id())).error().text(),
            "unknown group");
}

TEST(MlsStorageBridge, DumpIsACompleteSnapshot) {
  auto alice = make_device(kAlice);
  Chains chains;
  lv::Bytes gid = make_group(*alice, {}, chains);
  lv::Secret before = dump_mls_state(alice->storage());
  MlsStorage copy;
  ASSERT_TRUE(load_mls_state(copy, lv::view(before)).ok());
  // Equal bytes from a second storage show that nothing was lost on the way and that the same
  // state always dumps the same way.
  EXPECT_EQ(dump_mls_state(copy), before);
  ASSERT_TRUE(load_mls_group(copy, lv::view(gid)).ok());
  // Trying a change and loading the dump back undoes it.
  ASSERT_TRUE(commit_device_changes(alice->id, lv::view(gid), {}, {}, std::nullopt).ok());
  ASSERT_TRUE(merge_pending_commit(alice->storage(), lv::view(gid)).ok());
  EXPECT_EQ(loaded(*alice, gid).epoch().value, 1u);
  // Loading has to replace what the storage holds, not add to it: the final comparison would fail
  // if anything from epoch 1 stayed behind.
  ASSERT_TRUE(load_mls_state(alice->storage(), lv::view(before)).ok());
  EXPECT_EQ(loaded(*alice, gid).epoch().value, 0u);
  EXPECT_EQ(dump_mls_state(alice->storage()), before);
}

}  // namespace
}  // namespace lorvane
