/*
 * Round-trips byte strings through the text codecs and pins which inputs the decoders refuse. A
 * decoder yields an empty optional for refused text, so the checks read either the bytes or only
 * whether there are any.
 */
#include "lv/codec.h"

#include <gtest/gtest.h>

using namespace lv;

TEST(Codec, Base64urlRoundTripsAndRefusesNonCanonicalText) {
  for (size_t n = 0; n < 40; ++n) {
    // Lengths 0 to 39 cover the three remainders mod 3, hence each shape of the final group.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + n);
    auto text = base64url_encode(b);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), b);
  }
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},    {"AA", true},    {"AB", false} /* stray low bits */,
      {"A", false},  {"AA==", false}, {"A A", false},
      {"+/", false}, {"-_8", true},   {"AAA\n", false},
  };
  // "-_8" carries 18 bits, FB FF plus two zero bits, so it passes; "AB" leaves 0001 over.
  for (auto& c : cases) EXPECT_EQ(base64url_decode(c.text).has_value(), c.ok) << c.text;
}

TEST(Codec, Base64StandardAndBase32AndHex) {
  EXPECT_EQ(base64_encode(to_bytes("foob")), "Zm9vYg==");
  EXPECT_EQ(base64_decode("Zm9vYg=="), to_bytes("foob"));
  EXPECT_FALSE(base64_decode("Zm9vYg"));
  // RFC 4648 section 10, lower-cased and unpadded.
  EXPECT_EQ(base32_encode(to_bytes("foobar")), "mzxw6ytboi");
  // 0x66 splits into 01100 and 110 padded to 11000, giving "my"; "mz" would end in 11001.
  EXPECT_EQ(base32_encode(to_bytes("f")), "my");
  EXPECT_EQ(base32_decode("MZXW6YTBOI"), to_bytes("foobar"));
  EXPECT_FALSE(base32_decode("mz"));  // non-zero unused bits
  EXPECT_EQ(hex_encode(to_bytes("\x01\xab")), "01ab");
  EXPECT_EQ(hex_decode("01AB"), to_bytes("\x01\xab"));
  EXPECT_FALSE(hex_decode("0g"));
}
