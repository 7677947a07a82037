// Sealing under the 16-byte account key and the account-data associated data.
#include <gtest/gtest.h>

#include "account.h"
#include "lv/crypto.h"

using namespace lorvane;

namespace {

Key16 key_of(uint8_t fill) {
  Key16 k;
  k.fill(fill);
  return k;
}

std::array<uint8_t, 12> nonce_of(uint8_t fill) {
  std::array<uint8_t, 12> n;
  n.fill(fill);
  return n;
}

// Turns both outcomes into one string, so a case that opens by mistake shows up as "(ok)" in the
// comparison.
std::string open_error(const Key16& key, lv::ByteView aad, lv::ByteView sealed) {
  auto r = open_account_data(key, aad, sealed);
  return r.ok() ? "(ok)" : r.error().text();
}

// A wrong key, other associated data and altered bytes all give this one text, as a failed GCM tag
// doesn't tell them apart.
const char* kBad = "couldn't decrypt: wrong key, or the server changed or swapped it";
const std::string kId = "gv:abcdefghijklmnopqrstuvwx";

}  // namespace

TEST(AccountSeal, LayoutIsNonceCiphertextTag) {
  Key16 key = key_of(1);
  auto nonce = nonce_of(2);
  lv::Bytes aad = lv::to_bytes("aad"), pt = lv::to_bytes("hello account");
  auto sealed = seal_account_data(key, nonce, aad, pt);
  ASSERT_TRUE(sealed.ok());
  // Sealing adds 28 bytes, a 12-byte nonce and a 16-byte tag, so the 13 bytes of text become 41.
  ASSERT_EQ(sealed->size(), pt.size() + 28);
  EXPECT_EQ(lv::Bytes(sealed->begin(), sealed->begin() + 12),
            lv::Bytes(nonce.begin(), nonce.end()));
  // Sealing the same input directly shows that what follows the nonce is the plain AES-GCM output.
  auto direct = lv::aes_gcm_seal(key, nonce, aad, pt);
  EXPECT_EQ(lv::Bytes(sealed->begin() + 12, sealed->end()), *direct);
  auto opened = open_account_data(key, aad, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, pt);

  auto empty = seal_account_data(key, nonce, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(open_account_data(key, {}, *empty).value(), lv::Bytes{});
}

TEST(AccountSeal, OpeningRefusals) {
  Key16 key = key_of(3);
  lv::Bytes aad5 = account_data_aad(kId, 5), aad4 = account_data_aad(kId, 4);
  lv::Bytes sealed = seal_account_data(key, nonce_of(9), aad5, lv::to_bytes("{\"v\":1}")).value();
  EXPECT_EQ(open_error(key, aad5, sealed), "(ok)");
  // The version number is part of the associated data, so data sealed as version 5 can't be
  // presented as version 4.
  EXPECT_EQ(open_error(key, aad4, sealed), kBad);
  EXPECT_EQ(open_error(key, account_data_aad("gv:other", 5), sealed), kBad);
  EXPECT_EQ(open_error(key_of(4), aad5, sealed), kBad);
  // Flips one bit in each of the 35 bytes in turn, which covers nonce, ciphertext and tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    lv::Bytes t = sealed;
    t[i] ^= 0x80;
    EXPECT_EQ(open_error(key, aad5, t), kBad) << i;
  }
  // 27 bytes is one short of nonce plus tag; the 28 bytes on the next line pass the length check
  // and fail on the tag instead.
  EXPECT_EQ(open_error(key, aad5, lv::Bytes(27, 0)), "too short to be encrypted data");
  EXPECT_EQ(open_error(key, {}, lv::Bytes(28, 0)), kBad);
  EXPECT_EQ(open_error(key, aad5, {}), "too short to be encrypted data");
}

TEST(AccountSeal, AssociatedDataIsCanonicalArray) {
  EXPECT_EQ(lv::to_string(account_data_aad(kId, 7)),
            "[\"gostavel account data\",\"" + kId + "\",7]");
  // The quotes in the id need escaping and the number is 2^53 - 1, so both edge cases are compared
  // with the JSON writer's own output.
  JsonValue arr = JsonValue::array(
      {json_text("gostavel account data"), json_text("gv:\"q\""), json_uint(9007199254740991)});
  EXPECT_EQ(lv::to_string(account_data_aad("gv:\"q\"", 9007199254740991)),
            write_json_text(arr).value());
  EXPECT_EQ(lv::to_string(account_data_aad(kId, 0)),
            "[\"gostavel account data\",\"" + kId + "\",0]");
}
