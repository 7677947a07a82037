#include "lv/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "lv/codec.h"

using namespace lv;

namespace {

Bytes hex(const std::string& text) { return hex_decode(text).value(); }

}  // namespace

// Verification is the cofactorless equation alone, whichever library checks
// it: encodings a stricter verifier refuses up front still verify when the
// equation holds, and fail when it doesn't.
TEST(Crypto, Ed25519VerifyIsTheEquationAlone) {
  const std::string zero(64, '0'), one = "01" + std::string(62, '0');
  const std::string neutral = one;  // (0, 1)
  const std::string order2 = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  Bytes msg = to_bytes(std::string_view("m"));
  // [0]B - [h]O = O, whatever the message.
  EXPECT_TRUE(ed25519_verify(hex(neutral), msg, hex(neutral + zero)));
  EXPECT_FALSE(ed25519_verify(hex(neutral), msg, hex(neutral + one)));
  // A = (0, -1) has order 2: [0]B - [h]A is O for an even h and A for an odd
  // one (h = SHA-512(R | A | M) mod L, its parity worked out aside).
  struct Case {
    char msg;
    bool with_o, with_a;  // R = O, R = A
  } cases[] = {{'a', false, true}, {'b', true, false}, {'d', true, true}, {'e', false, false}};
  for (const Case& c : cases) {
    Bytes m(1, static_cast<uint8_t>(c.msg));
    EXPECT_EQ(ed25519_verify(hex(order2), m, hex(neutral + zero)), c.with_o) << c.msg;
    EXPECT_EQ(ed25519_verify(hex(order2), m, hex(order2 + zero)), c.with_a) << c.msg;
  }
}

// RFC 8032 section 7.1, test 2: a signature made here verifies, and a flipped
// bit of the message, the signature or the key does not.
TEST(Crypto, Ed25519SignAndVerify) {
  Bytes seed = hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  Bytes pk = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Bytes msg = hex("72");
  Bytes sig =
      hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
          "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_EQ(ed25519_public(seed).value(), pk);
  EXPECT_EQ(ed25519_sign(seed, msg).value(), sig);
  EXPECT_TRUE(ed25519_verify(pk, msg, sig));
  for (Bytes* part : {&msg, &sig, &pk}) {
    for (size_t byte : {size_t{0}, part->size() - 1}) {
      (*part)[byte] ^= 0x01;
      EXPECT_FALSE(ed25519_verify(pk, msg, sig)) << "byte " << byte;
      (*part)[byte] ^= 0x01;
    }
  }
  EXPECT_FALSE(ed25519_verify(pk, msg, ByteView(sig).first(63)));
  EXPECT_FALSE(ed25519_verify(ByteView(pk).first(31), msg, sig));
}

// RFC 7748 section 6.1.
TEST(Crypto, X25519) {
  Bytes a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes a_pub = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes b_pub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519_public(a).value(), a_pub);
  EXPECT_EQ(x25519_public(b).value(), b_pub);
  auto ab = x25519(a, b_pub), ba = x25519(b, a_pub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(Bytes(ab->begin(), ab->end()), shared);
  EXPECT_EQ(Bytes(ba->begin(), ba->end()), shared);
  EXPECT_FALSE(x25519(a, Bytes(32, 0)).ok());  // small order: an all-zero secret
  EXPECT_FALSE(x25519(ByteView(a).first(31), b_pub).ok());
  EXPECT_FALSE(x25519_public(ByteView(a).first(31)).ok());
}
