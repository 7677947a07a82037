/*
 * Builds a Welcome from its parts, sends it through the wire encoding and opens it as the joiner
 * would. The joiner finds its entry by key package reference, decrypts the group secrets with its
 * init key, derives the welcome secret from the joiner secret and with that opens the GroupInfo.
 */
#include "mls/welcome.h"

#include <gtest/gtest.h>

#include "lv/crypto.h"
#include "mls/framing.h"
#include "mls/signing.h"

using namespace mls;

class MlsWelcome : public ::testing::TestWithParam<CipherSuiteId> {};

TEST_P(MlsWelcome, JoinerRecoversSecretsAndGroupInfo) {
  CipherSuite cs = CipherSuite::find(GetParam()).value();
  auto init = cs.generate_hpke_key_pair();
  GroupSecrets gs;
  gs.joiner_secret = lv::random_secret(32);
  gs.path_secret = PathSecret{lv::random_secret(32)};

  GroupInfo gi;
  gi.group_context.cipher_suite = cs.id();
  gi.group_context.group_id = {1};
  gi.group_context.epoch = Epoch(3);
  gi.group_context.extensions = {{0xF0A1, {'x'}}};
  // The sender's key schedule and the joiner's welcome_secret call below must get the same value,
  // or the two welcome secrets differ.
  Secret no_psk(32, 0);
  EpochSecrets s =
      epoch_secrets_from_joiner(cs, gs.joiner_secret, no_psk, gi.group_context).value();
  gi.confirmation_tag =
      confirmation_tag(cs, s.confirmation_key, gi.group_context.confirmed_transcript_hash);

  Welcome w;
  w.cipher_suite = cs.id();
  // The GroupInfo has to be encrypted first, since its ciphertext is an input when the group
  // secrets are encrypted.
  w.encrypted_group_info = encrypt_group_info(cs, s.welcome_secret, gi).value();
  Bytes ref(32, 0xAB);
  w.secrets.push_back(
      {ref, encrypt_group_secrets(cs, init.public_key, gs, w.encrypted_group_info).value()});
  Welcome back =
      decode<MLSMessage>(*encode(MLSMessage{ProtocolVersion::mls10, w}))->body.get<Welcome>();

  // An unknown reference gives a null pointer, so callers must test the result.
  EXPECT_EQ(find_group_secrets(back, Bytes(32, 0xAC)), nullptr);
  const auto* entry = find_group_secrets(back, ref);
  ASSERT_NE(entry, nullptr);
  GroupSecrets got = decrypt_group_secrets(cs, init.private_key, entry->encrypted_group_secrets,
                                           back.encrypted_group_info)
                         .value();
  EXPECT_EQ(got, gs);
  Secret ws = welcome_secret(cs, got.joiner_secret, no_psk).value();
  EXPECT_EQ(*decrypt_group_info(cs, ws, back.encrypted_group_info), gi);

  // The group secrets are bound to the encrypted GroupInfo they came with.
  Bytes other_info = back.encrypted_group_info;
  // One flipped bit must break both layers.
  other_info[0] ^= 1;
  EXPECT_FALSE(
      decrypt_group_secrets(cs, init.private_key, entry->encrypted_group_secrets, other_info).ok());
  EXPECT_FALSE(decrypt_group_info(cs, ws, other_info).ok());
}

INSTANTIATE_TEST_SUITE_P(Suites, MlsWelcome,
                         ::testing::Values(cipher_suite::kX25519Aes128GcmSha256Ed25519,
                                           cipher_suite::kXWingAes128GcmSha256Ed25519));
