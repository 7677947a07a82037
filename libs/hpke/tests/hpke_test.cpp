// Behaviour beyond the vectors: round trips, refusals with the right error
// kind, implicit rejection, and the suite identifier following the code point.
#include "hpke/hpke.h"

#include <gtest/gtest.h>

#include "hpke/mlkem.h"
#include "hpke/xwing.h"
#include "lv/crypto.h"

namespace {

const lv::Bytes kInfo = lv::to_bytes(std::string_view("test info"));
const lv::Bytes kAad = lv::to_bytes(std::string_view("aad"));
const lv::Bytes kMsg = lv::to_bytes(std::string_view("a message of some length"));

// The first argument is the byte value, the second the count: ikm(7) is 32 bytes of 0x07, ikm(1,
// 31) one byte too few for key derivation.
lv::Bytes ikm(uint8_t fill, size_t n = 32) { return lv::Bytes(n, fill); }

class HpkeBothKems : public testing::TestWithParam<hpke::Kem> {};

TEST_P(HpkeBothKems, ContextsInterchangeAndExportAgree) {
  auto kem = GetParam();
  auto kp = hpke::derive_key_pair(kem, ikm(7));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->public_key.size(), hpke::public_key_size(kem));
  EXPECT_EQ(kp->private_key.size(), hpke::private_key_size(kem));
  EXPECT_EQ(*hpke::public_key_from_private(kem, kp->private_key), kp->public_key);

  auto s = hpke::setup_base_sender(kem, kp->public_key, kInfo);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->enc.size(), hpke::enc_size(kem));
  auto r = hpke::setup_base_receiver(kem, s->enc, kp->private_key, kInfo);
  ASSERT_TRUE(r) << r.error().text();
  // Both contexts count messages to form the nonce, so seals and opens must pair up in order;
  // three rounds show that the counters move together past the first message.
  for (int i = 0; i < 3; ++i) {
    auto ct = s->context.seal(kAad, kMsg);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->size(), kMsg.size() + hpke::kTagSize);
    auto pt = r->open(kAad, *ct);
    ASSERT_TRUE(pt) << pt.error().text();
    EXPECT_EQ(*pt, kMsg);
  }
  EXPECT_EQ(s->context.export_secret(kInfo, 77)->size(), 77u);
  EXPECT_EQ(*s->context.export_secret(kInfo, 77), *r->export_secret(kInfo, 77));
  // HKDF-SHA256 yields at most 255 blocks of 32 bytes, so 8160 bytes is the longest export that
  // works and 8161 must be refused with kErrLimit.
  EXPECT_TRUE(s->context.export_secret({}, 255 * 32));
  EXPECT_TRUE(s->context.export_secret({}, 255 * 32 + 1).error().is(hpke::kErrLimit));
}

TEST_P(HpkeBothKems, SingleShotIsDeterministicWithFixedRandomness) {
  auto kem = GetParam();
  auto kp = *hpke::derive_key_pair(kem, ikm(1));
  // The fixed randomness has to fit the KEM: X-Wing takes 64 bytes, 32 for each half, while the
  // X25519 KEM derives its ephemeral key from 32.
  lv::Bytes eph = ikm(2, kem.kind == hpke::KemKind::XWing ? 64 : 32);
  auto a = hpke::seal_base(kem, kp.public_key, kInfo, kAad, kMsg, lv::ByteView(eph));
  auto b = hpke::seal_base(kem, kp.public_key, kInfo, kAad, kMsg, lv::ByteView(eph));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->enc, b->enc);
  EXPECT_EQ(a->ciphertext, b->ciphertext);
  EXPECT_EQ(*hpke::open_base(kem, a->enc, kp.private_key, kInfo, kAad, a->ciphertext), kMsg);
  auto fresh = hpke::seal_base(kem, kp.public_key, kInfo, kAad, kMsg);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->enc, a->enc);
}

TEST_P(HpkeBothKems, TamperingFailsAsOpenError) {
  auto kem = GetParam();
  auto kp = *hpke::derive_key_pair(kem, ikm(3));
  auto sealed = *hpke::seal_base(kem, kp.public_key, kInfo, kAad, kMsg);
  struct Case {
    const char* what;
    lv::Bytes enc, ct, info, aad;
  };
  lv::Bytes ct = sealed.ciphertext, enc = sealed.enc;
  // Single-bit flips keep the lengths valid, so these cases get past the length checks and reach
  // decryption.
  ct[0] ^= 1;
  enc[5] ^= 0x40;  // inside the ML-KEM part for X-Wing, the point for X25519
  // Each row alters one input and leaves the rest intact. The info and aad rows swap in the other
  // constant, a well-formed value that is merely wrong.
  std::vector<Case> cases = {
      {"ciphertext", sealed.enc, ct, kInfo, kAad},
      {"enc", enc, sealed.ciphertext, kInfo, kAad},
      {"info", sealed.enc, sealed.ciphertext, kAad, kAad},
      {"aad", sealed.enc, sealed.ciphertext, kInfo, kInfo},
  };
  for (auto& c : cases) {
    auto r = hpke::open_base(kem, c.enc, kp.private_key, c.info, c.aad, c.ct);
    ASSERT_FALSE(r) << c.what;
    // Either kind is accepted because a changed enc may be refused as a key or may decapsulate to
    // another secret, which shows up when the tag fails.
    EXPECT_TRUE(r.error().is(hpke::kErrOpen) || r.error().is(hpke::kErrKey))
        << c.what << ": " << r.error().text();
  }
}

TEST_P(HpkeBothKems, WrongLengthsAreRefused) {
  auto kem = GetParam();
  auto kp = *hpke::derive_key_pair(kem, ikm(4));
  auto sealed = *hpke::seal_base(kem, kp.public_key, kInfo, kAad, kMsg);
  lv::Bytes short_pk(kp.public_key.begin(), kp.public_key.end() - 1);
  lv::Bytes long_enc = sealed.enc;
  long_enc.push_back(0);
  lv::Bytes short_sk(kp.private_key.begin(), kp.private_key.end() - 1);

  EXPECT_TRUE(hpke::seal_base(kem, short_pk, kInfo, kAad, kMsg).error().is(hpke::kErrLength));
  EXPECT_TRUE(hpke::setup_base_sender(kem, {}, kInfo).error().is(hpke::kErrLength));
  EXPECT_TRUE(hpke::open_base(kem, long_enc, kp.private_key, kInfo, kAad, sealed.ciphertext)
                  .error()
                  .is(hpke::kErrLength));
  EXPECT_TRUE(hpke::open_base(kem, sealed.enc, short_sk, kInfo, kAad, sealed.ciphertext)
                  .error()
                  .is(hpke::kErrLength));
  // Fifteen bytes cannot hold the 16-byte AEAD tag, so this is a length error and not a failed
  // open.
  EXPECT_TRUE(hpke::open_base(kem, sealed.enc, kp.private_key, kInfo, kAad, lv::Bytes(15))
                  .error()
                  .is(hpke::kErrLength));
  EXPECT_TRUE(hpke::derive_key_pair(kem, ikm(1, 31)).error().is(hpke::kErrLength));
  EXPECT_TRUE(hpke::public_key_from_private(kem, short_sk).error().is(hpke::kErrLength));
  lv::Bytes short_eph(kem.kind == hpke::KemKind::XWing ? 63 : 31);
  EXPECT_FALSE(hpke::setup_base_sender(kem, kp.public_key, kInfo, lv::ByteView(short_eph)));
  // A default-constructed Context holds no key, so seal must report kErrKey instead of encrypting.
  hpke::Context unset;
  EXPECT_TRUE(unset.seal({}, kMsg).error().is(hpke::kErrKey));
}

INSTANTIATE_TEST_SUITE_P(Kems, HpkeBothKems, testing::Values(hpke::kDhkemX25519, hpke::kXWing),
                         [](const auto& info) {
                           return info.param.kind == hpke::KemKind::XWing ? "XWing" : "X25519";
                         });

TEST(HpkeSuite, CodePointEntersTheKeySchedule) {
  auto kp = *hpke::derive_key_pair(hpke::kXWing, ikm(5));
  lv::Bytes eph = ikm(6, 64);
  auto a = *hpke::setup_base_sender(hpke::kXWing, kp.public_key, kInfo, lv::ByteView(eph));
  // Same key and same ephemeral bytes as above, with the KEM id as the sole difference, so
  // differing keys can come from the id alone.
  auto b = *hpke::setup_base_sender(hpke::xwing_with_id(0x647A), kp.public_key, kInfo,
                                    lv::ByteView(eph));
  EXPECT_EQ(a.enc, b.enc);  // same KEM output
  EXPECT_NE(a.context.key(), b.context.key());
  auto sealed = *hpke::seal_base(hpke::kXWing, kp.public_key, kInfo, kAad, kMsg);
  EXPECT_FALSE(hpke::open_base(hpke::xwing_with_id(0x647A), sealed.enc, kp.private_key, kInfo, kAad,
                               sealed.ciphertext));

  EXPECT_EQ(hpke::kem_from_id(0x0020)->kind, hpke::KemKind::DhkemX25519);
  EXPECT_EQ(hpke::kem_from_id(0x004D)->kind, hpke::KemKind::XWing);
  // 0x0010 is DHKEM(P-256) in the HPKE registry; an id without support here gives kErrKem.
  EXPECT_TRUE(hpke::kem_from_id(0x0010).error().is(hpke::kErrKem));
}

TEST(HpkeDhkem, SmallOrderPublicKeyIsABadKey) {
  lv::Bytes zero(32, 0);
  // The key has the right length, so the refusal must come from the key agreement, as kErrKey and
  // not as kErrLength.
  auto r = hpke::seal_base(hpke::kDhkemX25519, zero, kInfo, kAad, kMsg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(hpke::kErrKey));
}

TEST(HpkeMlKem, ImplicitRejectionGivesAStableUnrelatedKey) {
  lv::Bytes seed(64);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  auto kp = *hpke::mlkem768::keygen_from_seed(seed);
  auto enc = *hpke::mlkem768::encapsulate(kp.encaps_key);
  EXPECT_EQ(*hpke::mlkem768::decapsulate(kp.decaps_key, enc.ciphertext), enc.shared_secret);
  lv::Bytes bad = enc.ciphertext;
  // The length stays right, so decapsulate does not refuse outright: it returns a key that differs
  // from the sender's but is the same on both calls for this ciphertext.
  bad.back() ^= 0x80;
  auto k1 = hpke::mlkem768::decapsulate(kp.decaps_key, bad);
  auto k2 = hpke::mlkem768::decapsulate(kp.decaps_key, bad);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, enc.shared_secret);
  // The rejection key is SHAKE256(z || c).
  lv::Bytes jin(kp.decaps_key.end() - 32, kp.decaps_key.end());
  // z is the last 32 bytes of the decapsulation key; appending the 1088-byte ciphertext as
  // received, altered bit included, gives the 1120-byte hash input.
  jin.insert(jin.end(), bad.begin(), bad.end());
  EXPECT_EQ(lv::to_bytes(*k1), lv::shake256(jin, 32));
}

TEST(HpkeMlKem, DecapsulationKeyWithWrongHashIsRefused) {
  auto kp = *hpke::mlkem768::keygen_from_seed(lv::Bytes(64, 9));
  auto enc = *hpke::mlkem768::encapsulate(kp.encaps_key);
  lv::Secret dk = kp.decaps_key;
  // The 2400-byte key is laid out as 1152 bytes of secret vector, 1184 of encapsulation key, 32 of
  // H(ek) and 32 of z, so the hash starts at 1152 + 1184 = 2336.
  dk[2336] ^= 1;  // first byte of H(ek)
  auto r = hpke::mlkem768::decapsulate(dk, enc.ciphertext);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(hpke::kErrKey));
}

}  // namespace
