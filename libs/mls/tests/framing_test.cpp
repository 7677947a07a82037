/*
 * Tests how signed content is wrapped as private and public messages and opened again, once for
 * each cipher suite listed at the end. Content goes through sign_content, then a protect function,
 * then the matching unprotect function; verify_content is a separate step on the result. Sender
 * and receiver are modelled by two secret trees created from the same secret, so their keys agree
 * but each uses them up by itself.
 */
#include "mls/framing.h"

#include <gtest/gtest.h>

#include "lv/crypto.h"

using namespace mls;

namespace {

// Holds what both sides share: group context, signature key and secrets. The hashes in ctx are
// filler; they only have to be the same when signing and verifying.
struct Fixture {
  CipherSuite cs;
  GroupContext ctx;
  SignatureKeyPair sig;
  Secret encryption_secret = lv::random_secret(32);
  Secret sender_data_secret = lv::random_secret(32);
  Secret membership_key = lv::random_secret(32);

  explicit Fixture(CipherSuiteId id) : cs(CipherSuite::find(id).value()) {
    ctx.cipher_suite = id;
    ctx.group_id = {1, 2, 3};
    ctx.epoch = Epoch(5);
    ctx.tree_hash = Bytes(32, 1);
    ctx.confirmed_transcript_hash = Bytes(32, 2);
    sig = cs.generate_signature_key();
  }

  // The default sender is leaf 1, and a leaf passed in has to be below 4, the size of the secret
  // tree.
  FramedContent app(std::string_view text, uint32_t leaf = 1) const {
    FramedContent fc;
    fc.group_id = ctx.group_id;
    fc.epoch = ctx.epoch;
    fc.sender = MemberSender{LeafIndex(leaf)};
    fc.authenticated_data = {9};
    fc.content = ApplicationData{to_bytes(text)};
    return fc;
  }
  // Each call gives a fresh tree with nothing used, so one can send and another receive.
  SecretTree tree() const { return SecretTree::create(cs, encryption_secret, 4).value(); }
};

class MlsFraming : public ::testing::TestWithParam<CipherSuiteId> {};

TEST_P(MlsFraming, PrivateMessagesOpenOnceInAnyOrderAndRefuseTampering) {
  Fixture f(GetParam());
  SecretTree tx = f.tree(), rx = f.tree();
  std::vector<PrivateMessage> sent;
  for (int i = 0; i < 4; ++i) {
    auto ac = sign_content(f.cs, WireFormat::private_message, f.app("m" + std::to_string(i)),
                           f.sig.private_key, f.ctx)
                  .value();
    sent.push_back(protect_private(f.cs, ac, tx, f.sender_data_secret).value());
  }
  // Each message carries a fresh reuse guard, so equal sizes never share bytes.
  EXPECT_NE(sent[0].encrypted_sender_data, sent[1].encrypted_sender_data);

  PrivateMessage bad = sent[2];
  bad.ciphertext[0] ^= 1;
  // Both altered copies are tried before the real message 2, which must still open below: a failed
  // attempt must not use up its key.
  EXPECT_FALSE(unprotect_private(f.cs, bad, rx, f.sender_data_secret).ok());
  bad = sent[2];
  bad.authenticated_data = {8};
  EXPECT_FALSE(unprotect_private(f.cs, bad, rx, f.sender_data_secret).ok());

  // Starting with 3 makes the receiver pass over 0 to 2 and keep their keys for later.
  for (int i : {3, 0, 2, 1}) {
    auto ac = unprotect_private(f.cs, sent[i], rx, f.sender_data_secret);
    ASSERT_TRUE(ac.ok()) << i << ": " << ac.error().text();
    EXPECT_EQ(lv::to_string(ac->content.content.get<ApplicationData>().data),
              "m" + std::to_string(i));
    // Opening a message doesn't replace this check, which needs the sender's public signature key.
    EXPECT_TRUE(verify_content(f.cs, *ac, f.sig.public_key, f.ctx));
    EXPECT_EQ(ac->content.sender.get<MemberSender>().leaf_index, LeafIndex(1));
  }
  // Replays fail: the keys are gone.
  EXPECT_FALSE(unprotect_private(f.cs, sent[0], rx, f.sender_data_secret).ok());
}

TEST_P(MlsFraming, PaddingIsConfigurableAndMustBeZero) {
  Fixture f(GetParam());
  for (uint32_t block : {0u, 32u, 256u}) {
    SecretTree tx = f.tree(), rx = f.tree();
    auto ac =
        sign_content(f.cs, WireFormat::private_message, f.app("hello"), f.sig.private_key, f.ctx)
            .value();
    auto pm = protect_private(f.cs, ac, tx, f.sender_data_secret, {block}).value();
    // Takes off the 16-byte AES-GCM tag, since the padding applies to the plaintext.
    size_t plain = pm.ciphertext.size() - 16;
    // Block 0 has no multiple to check, and the modulo would divide by zero.
    if (block) {
      EXPECT_EQ(plain % block, 0u) << block;
    }
    auto back = unprotect_private(f.cs, pm, rx, f.sender_data_secret);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Equality with the signed content shows that the padding leaves no trace in the result.
    EXPECT_EQ(*back, ac);
  }
  FramedContentBody body = ApplicationData{{1, 2}};
  FramedContentAuthData auth{Bytes(64, 1), std::nullopt};
  Bytes enc = *encode_private_content(body, auth, 8);
  FramedContentBody out;
  FramedContentAuthData out_auth;
  EXPECT_TRUE(decode_private_content(enc, ContentType::application, out, out_auth).ok());
  // The last byte is padding, and it is the only change from the input accepted just above.
  enc.back() = 1;
  EXPECT_FALSE(decode_private_content(enc, ContentType::application, out, out_auth).ok());
}

TEST_P(MlsFraming, PublicMessagesCheckMembershipTagGroupAndEpoch) {
  Fixture f(GetParam());
  auto ac = sign_content(f.cs, WireFormat::public_message, f.app("pub"), f.sig.private_key, f.ctx)
                .value();
  auto pm = protect_public(f.cs, ac, f.ctx, f.membership_key).value();
  ASSERT_TRUE(pm.membership_tag.has_value());
  EXPECT_EQ(*unprotect_public(f.cs, pm, f.ctx, f.membership_key), ac);

  PublicMessage bad = pm;
  bad.content.authenticated_data = {1};
  // The tag was made over the old authenticated data, so the changed copy no longer matches it.
  EXPECT_FALSE(unprotect_public(f.cs, bad, f.ctx, f.membership_key).ok());
  GroupContext later = f.ctx;
  later.epoch = Epoch(6);
  // The message itself is unchanged here; it carries epoch 5 while the receiver's context is at 6.
  EXPECT_FALSE(unprotect_public(f.cs, pm, later, f.membership_key).ok());
  // The signature covers the group context.
  EXPECT_FALSE(verify_content(f.cs, ac, f.sig.public_key, later));
  // Content signed for one wire format is not sent in the other.
  SecretTree tx = f.tree();
  // ac was signed above as a public message.
  EXPECT_FALSE(protect_private(f.cs, ac, tx, f.sender_data_secret).ok());
}

INSTANTIATE_TEST_SUITE_P(Suites, MlsFraming,
                         ::testing::Values(cipher_suite::kX25519Aes128GcmSha256Ed25519,
                                           cipher_suite::kXWingAes128GcmSha256Ed25519));

}  // namespace
