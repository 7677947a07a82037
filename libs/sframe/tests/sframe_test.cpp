/*
 * Checks the SFrame functions against published vectors and against damaged input. The vector
 * tests compare each stage with the file's bytes, from header and derived keys to nonce and sealed
 * frame, then open the result again. The tamper test seals its own frames and plays the receiver
 * on altered copies, taking the key from whatever KID the altered header shows.
 */
#include "sframe/sframe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "lv/codec.h"

namespace {

// Reads the file anew on each call. EXPECT_TRUE does not stop the run, so with a missing file the
// parse below throws and fails the test.
nlohmann::json vectors() {
  std::ifstream in(std::string(LORVANE_TESTDATA_DIR) + "/sframe/test-vectors.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

// Bad hex is recorded as a failure and yields empty bytes, so the calling test carries on.
lv::Bytes hex(const nlohmann::json& v) {
  auto b = lv::hex_decode(v.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b.value_or(lv::Bytes{});
}

TEST(SframeHeader, PublicVectorsEncodeAndParse) {
  auto all = vectors()["header"];
  // Without a minimum count, an empty list would let the loop pass with nothing checked.
  ASSERT_GT(all.size(), 200u);
  for (const auto& v : all) {
    uint64_t kid = v["kid"].get<uint64_t>(), ctr = v["ctr"].get<uint64_t>();
    lv::Bytes encoded = hex(v["encoded"]);
    EXPECT_EQ(sframe::encode_header(kid, ctr), encoded) << kid << "/" << ctr;
    // Parsing sees the header at the front of a longer frame.
    lv::Bytes frame = encoded;
    // The extra byte shows that size comes from the config byte and not from the length of the
    // input.
    frame.push_back(0xAA);
    auto h = sframe::parse_header(lv::view(frame));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->kid, kid);
    EXPECT_EQ(h->ctr, ctr);
    EXPECT_EQ(h->size, encoded.size());
    // Every cut of the header is refused.
    for (size_t n = 0; n < encoded.size(); ++n)
      EXPECT_FALSE(sframe::parse_header(lv::ByteView(encoded.data(), n)).ok());
  }
}

TEST(SframeSuite4, PublicVectorsSealAndOpen) {
  int seen = 0;
  auto all = vectors()["sframe"];
  for (const auto& v : all) {
    if (v["cipher_suite"].get<int>() != 4 && v["cipher_suite"].get<int>() != 5) continue;
    ++seen;
    uint16_t suite = v["cipher_suite"].get<uint16_t>();
    uint64_t kid = v["kid"].get<uint64_t>(), ctr = v["ctr"].get<uint64_t>();
    auto keys = sframe::derive_key_salt(suite, lv::view(hex(v["base_key"])), kid);
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    EXPECT_EQ(lv::to_bytes(lv::view(keys->key)), hex(v["sframe_key"]));
    EXPECT_EQ(lv::to_bytes(lv::view(keys->salt)), hex(v["sframe_salt"]));
    EXPECT_EQ(sframe::frame_nonce(lv::view(keys->salt), ctr), hex(v["nonce"]));
    lv::Bytes metadata = hex(v["metadata"]), pt = hex(v["pt"]), ct = hex(v["ct"]);
    auto sealed = sframe::seal(suite, *keys, kid, ctr, lv::view(metadata), lv::view(pt));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*sealed, ct);
    auto h = sframe::parse_header(lv::view(ct));
    ASSERT_TRUE(h.ok());
    auto opened = sframe::open(suite, *keys, *h, lv::view(metadata), lv::view(ct));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, pt);
  }
  // One vector for each of suites 4 and 5; this catches a filter that skips them all.
  EXPECT_EQ(seen, 2);
}

// Flipping any bit of a sealed frame (config byte, KID, counter, ciphertext or
// tag) must make opening fail, whichever key the changed KID selects.
TEST(SframeOpen, RefusesEveryTamperedByte) {
  const lv::Bytes base(16, 0x42);
  struct Case {
    uint64_t kid, ctr;
  } cases[] = {{3, 0}, {0x52, 7}, {0x123, 0x4567}, {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFull}};
  lv::Bytes pt = lv::to_bytes("an opus packet of some length");
  for (auto c : cases) {
    auto keys = sframe::derive_key_salt(4, lv::view(base), c.kid);
    ASSERT_TRUE(keys.ok());
    auto frame = sframe::seal(4, *keys, c.kid, c.ctr, {}, lv::view(pt));
    ASSERT_TRUE(frame.ok());
    for (size_t i = 0; i < frame->size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        lv::Bytes t = *frame;
        t[i] ^= static_cast<uint8_t>(1 << bit);
        auto h = sframe::parse_header(lv::view(t));
        // A refusal at parsing would count too, but these frames have at least 46 bytes and a
        // header announces at most 17, so the flips get past it.
        if (!h.ok()) continue;
        // A flip in the config byte can move the header's end: 0x30 becomes 0xB0, and four
        // ciphertext bytes are then read as the KID.
        auto k = sframe::derive_key_salt(4, lv::view(base), h->kid);
        ASSERT_TRUE(k.ok());
        EXPECT_FALSE(sframe::open(4, *k, *h, {}, lv::view(t)).ok())
            << "byte " << i << " bit " << bit;
      }
    }
    // Truncated frames, and a header that is not the frame's own, are refused.
    auto h = sframe::parse_header(lv::view(*frame));
    ASSERT_TRUE(h.ok());
    for (size_t n = 0; n < frame->size(); ++n)
      EXPECT_FALSE(sframe::open(4, *keys, *h, {}, lv::ByteView(frame->data(), n)).ok());
    sframe::Header other = *h;
    // The key still fits, so this is stopped by the comparison with the frame's own header, before
    // any decryption.
    other.ctr ^= 1;
    EXPECT_FALSE(sframe::open(4, *keys, other, {}, lv::view(*frame)).ok());
    // The wrong metadata fails as well.
    EXPECT_FALSE(sframe::open(4, *keys, *h, lv::view(lv::to_bytes("x")), lv::view(*frame)).ok());
  }
}

TEST(SframeSuite, UnknownSuitesAreRefused) {
  lv::Bytes base(16, 1);
  for (uint16_t s : {0, 1, 2, 3, 6, 0xFFFF}) {
    EXPECT_FALSE(sframe::derive_key_salt(s, lv::view(base), 1).ok()) << s;
  }
  // The suite is valid here, so the refusal comes from the empty base key.
  EXPECT_FALSE(sframe::derive_key_salt(4, {}, 1).ok());
}

}  // namespace
