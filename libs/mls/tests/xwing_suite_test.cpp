// Suite 0x004F: X-Wing as the KEM, everything else as suite 0x0001.
#include <gtest/gtest.h>

#include "lv/crypto.h"
#include "mls/crypto.h"
#include "mls/key_schedule.h"

using namespace mls;

namespace {
CipherSuite xwing() {
  return CipherSuite::find(cipher_suite::kXWingAes128GcmSha256Ed25519).value();
}
CipherSuite classic() {
  return CipherSuite::find(cipher_suite::kX25519Aes128GcmSha256Ed25519).value();
}
}  // namespace

TEST(MlsXWingSuite, EncryptWithLabelRoundTripsAndBindsLabelAndContext) {
  CipherSuite cs = xwing();
  auto kp = cs.generate_hpke_key_pair();
  // The X-Wing public key is an ML-KEM-768 key of 1184 bytes followed by an X25519 key of 32,
  // together 1216. The private key is a 32-byte seed.
  EXPECT_EQ(kp.public_key.size(), 1216u);
  EXPECT_EQ(kp.private_key.size(), 32u);
  Bytes plain = to_bytes(std::string_view("path secret"));
  auto sealed = encrypt_with_label(cs, kp.public_key, "UpdatePathNode", Bytes{1, 2}, plain).value();
  // The ML-KEM-768 ciphertext of 1088 bytes plus an X25519 public key of 32.
  EXPECT_EQ(sealed.enc.size(), 1120u);
  auto opened = decrypt_with_label(cs, kp.private_key, "UpdatePathNode", Bytes{1, 2}, sealed.enc,
                                   sealed.ciphertext);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, plain);
  // From here each attempt changes one input and keeps the rest: first the label, then the last
  // context byte, then the private key. Each must fail by itself, which shows that all three are
  // bound into the encryption.
  EXPECT_FALSE(
      decrypt_with_label(cs, kp.private_key, "Welcome", Bytes{1, 2}, sealed.enc, sealed.ciphertext)
          .ok());
  EXPECT_FALSE(decrypt_with_label(cs, kp.private_key, "UpdatePathNode", Bytes{1, 3}, sealed.enc,
                                  sealed.ciphertext)
                   .ok());
  auto other = cs.generate_hpke_key_pair();
  EXPECT_FALSE(decrypt_with_label(cs, other.private_key, "UpdatePathNode", Bytes{1, 2}, sealed.enc,
                                  sealed.ciphertext)
                   .ok());
  // An X25519 key is no X-Wing key.
  auto x = classic().generate_hpke_key_pair();
  // Its 32 bytes cannot be read as a 1216-byte key, so encryption has to return an error.
  EXPECT_FALSE(encrypt_with_label(cs, x.public_key, "UpdatePathNode", {}, plain).ok());
}

TEST(MlsXWingSuite, KeyDerivationsAreDeterministicAndSuiteSpecific) {
  CipherSuite cs = xwing();
  Secret ikm = lv::random_secret(32);
  auto a = cs.derive_hpke_key_pair(ikm).value();
  auto b = cs.derive_hpke_key_pair(ikm).value();
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(a.private_key, b.private_key);
  // The public key can be recomputed from the private key alone.
  EXPECT_EQ(*cs.hpke_public_key(a.private_key), a.public_key);
  // The same input key material under the other suite must not give the same key.
  EXPECT_NE(classic().derive_hpke_key_pair(ikm)->public_key, a.public_key);

  // A key pair derived from an epoch's external secret decrypts what was sealed to it.
  GroupContext ctx;
  // Both fields go into the encoded context, so they must be set before the epoch is advanced.
  ctx.cipher_suite = cs.id();
  ctx.group_id = Bytes(32, 3);
  EpochSecrets s = advance_epoch(cs, Bytes(32, 0), Bytes(32, 0), Bytes(32, 0), ctx).value();
  auto ext = cs.derive_hpke_key_pair(s.external_secret).value();
  auto sealed = encrypt_with_label(cs, ext.public_key, "test", {}, Bytes{7}).value();
  auto opened = decrypt_with_label(cs, ext.private_key, "test", {}, sealed.enc, sealed.ciphertext);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, Bytes{7});
  // The key schedule does not depend on the KEM: both suites agree on it.
  GroupContext ctx1 = ctx;
  // The second context differs from the first in this field alone, and the three secrets passed in
  // are the same.
  ctx1.cipher_suite = classic().id();
  EpochSecrets s1 =
      advance_epoch(classic(), Bytes(32, 0), Bytes(32, 0), Bytes(32, 0), ctx1).value();
  EXPECT_NE(s.epoch_secret, s1.epoch_secret);  // the suite is part of the context
  auto exported = mls_exporter(cs, s.exporter_secret, "label", Bytes{1}, 32).value();
  EXPECT_EQ(exported.size(), 32u);
}

TEST(MlsXWingSuite, UnknownSuitesAreRefused) {
  // find reports an unknown suite as an error and supported as false; neither throws.
  EXPECT_FALSE(CipherSuite::find(0x0002).ok());
  EXPECT_FALSE(CipherSuite::supported(0x004D));
  EXPECT_TRUE(CipherSuite::supported(0x004F));
}
