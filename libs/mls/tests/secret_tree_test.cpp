/*
 * Checks how a receiver's secret tree hands out message keys by comparing them with the keys a
 * second tree, seeded with the same bytes, produces in order. The helpers build such a tree and
 * collect the sender's keys through next_key; the tests then ask a fresh tree for chosen
 * generations. Within a test the calls share one tree, so what a take may return depends on the
 * takes before it.
 */
#include "mls/secret_tree.h"

#include <gtest/gtest.h>

using namespace mls;

namespace {

const CipherSuite& x25519_suite() {
  static CipherSuite cs = CipherSuite::find(cipher_suite::kX25519Aes128GcmSha256Ed25519).value();
  return cs;
}

SecretTree fresh(uint32_t n = 4) {
  // The fixed seed makes any two trees of the same size derive equal keys, so a sender's output
  // can be compared with a receiver's.
  return SecretTree::create(x25519_suite(), Bytes(32, 7), n).value();
}

// The keys a sender produces for generations 0..count-1.
std::vector<RatchetKey> sent(uint32_t count, LeafIndex leaf = LeafIndex(1)) {
  SecretTree t = fresh();
  std::vector<RatchetKey> out;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back(*t.next_key(x25519_suite(), leaf, RatchetKind::application));
  return out;
}

}  // namespace

TEST(MlsSecretTree, ReceiverToleratesReorderingWithinTheWindowOnly) {
  auto keys = sent(20);
  SecretTree rx = fresh();
  RatchetConfig cfg{5, 1000};
  const LeafIndex leaf(1);
  // Jump ahead to 10: 5..9 stay available, 0..4 are gone.
  EXPECT_EQ(*rx.take_key(x25519_suite(), leaf, RatchetKind::application, 10, cfg), keys[10]);
  for (uint32_t g : {9u, 5u, 7u})
    EXPECT_EQ(*rx.take_key(x25519_suite(), leaf, RatchetKind::application, g, cfg), keys[g]) << g;
  for (uint32_t g : {4u, 0u})
    EXPECT_FALSE(rx.take_key(x25519_suite(), leaf, RatchetKind::application, g, cfg).ok()) << g;
  // A consumed key is deleted: replays fail.
  for (uint32_t g : {10u, 9u, 7u})
    EXPECT_FALSE(rx.take_key(x25519_suite(), leaf, RatchetKind::application, g, cfg).ok()) << g;
  // The handshake ratchet is independent.
  EXPECT_TRUE(rx.take_key(x25519_suite(), leaf, RatchetKind::handshake, 0, cfg).ok());
}

TEST(MlsSecretTree, ForwardDistanceIsALimitAndConfigurable) {
  SecretTree rx = fresh();
  const LeafIndex leaf(2);
  EXPECT_FALSE(rx.take_key(x25519_suite(), leaf, RatchetKind::application, 1001, {5, 1000}).ok());
  EXPECT_TRUE(rx.take_key(x25519_suite(), leaf, RatchetKind::application, 1000, {5, 1000}).ok());
  // The limit counts from where the ratchet stands, not from zero: after 1000 has been taken, 1010
  // is within a distance of 10.
  EXPECT_TRUE(rx.take_key(x25519_suite(), leaf, RatchetKind::application, 1010, {0, 10}).ok());
  // Tolerance 0 keeps nothing behind.
  EXPECT_FALSE(rx.take_key(x25519_suite(), leaf, RatchetKind::application, 1009, {0, 10}).ok());
  // Four leaves are numbered 0 to 3, so leaf 4 lies outside the tree.
  EXPECT_FALSE(rx.take_key(x25519_suite(), LeafIndex(4), RatchetKind::application, 0, {}).ok());
}

TEST(MlsSecretTree, PeekChangesNothingAndStateSurvivesSerialization) {
  auto keys = sent(8);
  SecretTree rx = fresh();
  RatchetConfig cfg;
  Bytes before = *rx.serialize();
  EXPECT_EQ(*rx.peek_key(x25519_suite(), LeafIndex(1), RatchetKind::application, 3, cfg), keys[3]);
  EXPECT_EQ(*rx.serialize(), before);

  ASSERT_TRUE(rx.take_key(x25519_suite(), LeafIndex(1), RatchetKind::application, 6, cfg).ok());
  SecretTree copy = *SecretTree::deserialize(*rx.serialize());
  // Taking 6 skipped 4, so its key has to travel in the serialized state; 7 comes from the ratchet
  // itself, and 6 must stay consumed in the copy.
  EXPECT_EQ(*copy.take_key(x25519_suite(), LeafIndex(1), RatchetKind::application, 4, cfg),
            keys[4]);
  EXPECT_EQ(*copy.take_key(x25519_suite(), LeafIndex(1), RatchetKind::application, 7, cfg),
            keys[7]);
  EXPECT_FALSE(copy.take_key(x25519_suite(), LeafIndex(1), RatchetKind::application, 6, cfg).ok());

  EXPECT_FALSE(SecretTree::deserialize(Bytes{1, 2, 3}).ok());
  // The leaf count has to be a power of two, which 3 is not.
  EXPECT_FALSE(SecretTree::create(x25519_suite(), Bytes(32, 7), 3).ok());
}

TEST(MlsSecretTree, OnlyTheNeededNodeSecretsAreKept) {
  // Seeding one leaf of a huge tree keeps one secret per level, not the tree.
  SecretTree t = SecretTree::create(x25519_suite(), Bytes(32, 1), uint32_t{1} << 31).value();
  ASSERT_TRUE(t.next_key(x25519_suite(), LeafIndex(123456789), RatchetKind::handshake).ok());
  auto state = decode<SecretTree::State>(*t.serialize()).value();
  // A tree of 2^31 leaves has 31 levels below the root, and the path to one leaf leaves one
  // sibling secret at each.
  EXPECT_EQ(state.nodes.size(), 31u);
  EXPECT_EQ(state.leaves.size(), 1u);
}
