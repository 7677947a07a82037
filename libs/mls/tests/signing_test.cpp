/*
 * Signs key packages, leaf nodes and group infos, then checks that verification accepts them
 * unchanged and refuses them once a signed value differs. The fixture supplies a suite, one
 * signature key pair and a fully signed key package, from which the tests make altered copies.
 * External init is checked as well, by having both sides arrive at the same init secret. The tests
 * run once per cipher suite listed at the end.
 */
#include "mls/signing.h"

#include <gtest/gtest.h>

#include "mls/extensions.h"
#include "mls/key_schedule.h"

using namespace mls;

namespace {

class MlsSigning : public ::testing::TestWithParam<CipherSuiteId> {
 protected:
  CipherSuite cs = CipherSuite::find(GetParam()).value();
  SignatureKeyPair sig = cs.generate_signature_key();

  KeyPackage key_package() {
    KeyPackage kp;
    kp.cipher_suite = cs.id();
    kp.init_key = cs.generate_hpke_key_pair().public_key;
    kp.leaf_node.encryption_key = cs.generate_hpke_key_pair().public_key;
    kp.leaf_node.signature_key = sig.public_key;
    kp.leaf_node.credential = BasicCredential{{'m', 'e'}};
    kp.leaf_node.capabilities.versions = {ProtocolVersion::mls10};
    kp.leaf_node.capabilities.cipher_suites = {cs.id()};
    kp.leaf_node.capabilities.extensions = {0xF0A1};
    kp.leaf_node.capabilities.credentials = {credential_type::kBasic};
    kp.leaf_node.source = Lifetime{100, 200};
    // Gives the package an extension, so that clearing the list later really changes the signed
    // content.
    kp.extensions.push_back(*make_extension(LastResortExt{}));
    // The leaf is signed first because the package signature covers the finished leaf, including
    // the leaf's own signature.
    EXPECT_TRUE(sign_leaf_node(cs, kp.leaf_node, sig.private_key, std::nullopt).ok());
    EXPECT_TRUE(sign_key_package(cs, kp, sig.private_key).ok());
    return kp;
  }
};

TEST_P(MlsSigning, KeyPackagesVerifyAndEveryFieldIsCovered) {
  KeyPackage kp = key_package();
  // Verifying the decoded copy also shows that encoding preserves what was signed.
  KeyPackage back = *decode<KeyPackage>(*encode(kp));
  EXPECT_TRUE(verify_key_package(cs, back));

  std::vector<std::function<void(KeyPackage&)>> changes = {
      [](KeyPackage& k) { k.init_key[0] ^= 1; },
      [](KeyPackage& k) { k.extensions.clear(); },
      [](KeyPackage& k) {
        k.leaf_node.source = Lifetime{100, 201};
      },
      [](KeyPackage& k) { k.leaf_node.capabilities.extensions.clear(); },
      [](KeyPackage& k) {
        k.leaf_node.credential = BasicCredential{{'y', 'o', 'u'}};
      },
      [](KeyPackage& k) { k.signature[5] ^= 1; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Each change starts from the intact package, so a refusal can be traced to that change alone.
    KeyPackage bad = kp;
    changes[i](bad);
    EXPECT_FALSE(verify_key_package(cs, bad)) << i;
  }
  // Key-package leaves sign without a position; update leaves need one.
  LeafNode upd = kp.leaf_node;
  // An update leaf's signature binds the group id and leaf index, so moving it from leaf 4 to leaf
  // 5 of the same group must break it.
  upd.source = UpdateSource{};
  EXPECT_FALSE(sign_leaf_node(cs, upd, sig.private_key, std::nullopt).ok());
  LeafPosition at{{1, 2, 3}, LeafIndex(4)};
  ASSERT_TRUE(sign_leaf_node(cs, upd, sig.private_key, at).ok());
  EXPECT_TRUE(verify_leaf_node(cs, upd, at));
  EXPECT_FALSE(verify_leaf_node(cs, upd, LeafPosition{{1, 2, 3}, LeafIndex(5)}));
}

TEST_P(MlsSigning, GroupInfoSignatureAndExternalInit) {
  GroupInfo gi;
  gi.group_context.cipher_suite = cs.id();
  gi.group_context.group_id = {7};
  gi.confirmation_tag = Bytes(32, 1);
  gi.signer = LeafIndex(2);
  ASSERT_TRUE(sign_group_info(cs, gi, sig.private_key).ok());
  EXPECT_TRUE(verify_group_info(cs, gi, sig.public_key));
  // The signer index is part of the signed content, so changing it fails even with the right
  // public key.
  gi.signer = LeafIndex(3);
  EXPECT_FALSE(verify_group_info(cs, gi, sig.public_key));

  auto ext = cs.generate_hpke_key_pair();
  auto join = external_init_join(cs, ext.public_key).value();
  EXPECT_EQ(*external_init_receive(cs, ext.private_key, join.kem_output), join.init_secret);
  auto other = cs.generate_hpke_key_pair();
  auto wrong = external_init_receive(cs, other.private_key, join.kem_output);
  // Decapsulating with the wrong key need not report an error; a KEM may just yield a different
  // secret, so either result passes.
  EXPECT_TRUE(!wrong.ok() || *wrong != join.init_secret);
}

INSTANTIATE_TEST_SUITE_P(Suites, MlsSigning,
                         ::testing::Values(cipher_suite::kX25519Aes128GcmSha256Ed25519,
                                           cipher_suite::kXWingAes128GcmSha256Ed25519));

}  // namespace
