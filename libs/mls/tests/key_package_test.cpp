/*
 * Checks how KeyPackages are decoded, validated and marked as last resort. One helper generates a
 * signed bundle with a short fixed lifetime, and the tests encode it, spoil copies of it or read
 * its extensions, sharing no state with each other. The refusal checks use a package that is also
 * shown to be accepted, so a refusal can be put down to the one change made.
 */
#include "mls/key_package.h"

#include <gtest/gtest.h>

#include "mls/messages.h"
#include "mls/signing.h"
#include "support/group_fixture.h"

namespace mls {
namespace {

using testing::suite;
KeyPackageBundle make(bool last_resort = false) {
  CipherSuite cs = suite();
  KeyPackageOptions o;
  o.credential = testing::basic("kp");
  o.capabilities = testing::test_capabilities(cs.id());
  // Fixed bounds let a test choose its own time: 1500 falls inside, 2500 after the end.
  o.lifetime = Lifetime{1000, 2000};
  o.last_resort = last_resort;
  return *generate_key_package(cs, cs.generate_signature_key(), o);
}

TEST(MlsKeyPackage, DecodesExactlyOnePackageBareOrWrapped) {
  KeyPackage kp = make().key_package;
  Bytes bare = *encode(kp);
  MLSMessage m;
  m.body = kp;
  Bytes wrapped = *encode(m);
  EXPECT_EQ(*decode_key_package(bare), kp);
  EXPECT_EQ(*decode_key_package(wrapped), kp);
  auto plus_zero = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  // Decoding must use up the input exactly, so one byte too many, in either form, and one too few
  // all fail.
  std::vector<Bytes> bad = {plus_zero(bare), plus_zero(wrapped),
                            Bytes(bare.begin(), bare.end() - 1)};
  for (const Bytes& b : bad) EXPECT_FALSE(decode_key_package(b).ok());
}

TEST(MlsKeyPackage, ValidationRefusesEachFault) {
  CipherSuite cs = suite();
  KeyPackageBundle good = make();
  EXPECT_TRUE(validate_key_package(cs, good.key_package, {}).ok());
  struct Case {
    const char* what;
    void (*spoil)(KeyPackage&);
  } cases[] = {
      {"signature", [](KeyPackage& k) { k.signature[0] ^= 1; }},
      {"leaf signature", [](KeyPackage& k) { k.leaf_node.signature[0] ^= 1; }},
      {"cipher suite", [](KeyPackage& k) { k.cipher_suite = 1; }},
      {"init key equals leaf key", [](KeyPackage& k) { k.init_key = k.leaf_node.encryption_key; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the faults apart; on a shared one, an earlier broken
    // signature could hide a later fault that goes unnoticed.
    KeyPackage kp = good.key_package;
    c.spoil(kp);
    EXPECT_FALSE(validate_key_package(cs, kp, {}).ok()) << c.what;
  }
  // Lifetimes are checked only when the caller asks.
  EXPECT_TRUE(validate_key_package(cs, good.key_package, {}, {true, 1500}).ok());
  EXPECT_FALSE(validate_key_package(cs, good.key_package, {}, {true, 2500}).ok());
  // A group extension the leaf does not list is refused.
  Extensions unknown{Extension{0xF0A2, {}}};
  EXPECT_FALSE(validate_key_package(cs, good.key_package, unknown).ok());
}

TEST(MlsKeyPackage, LastResortMarker) {
  EXPECT_FALSE(is_last_resort(make(false).key_package));
  KeyPackage kp = make(true).key_package;
  EXPECT_TRUE(is_last_resort(kp));
  EXPECT_EQ(kp.extensions.at(0).extension_type, 0x000A);
}

}  // namespace
}  // namespace mls
