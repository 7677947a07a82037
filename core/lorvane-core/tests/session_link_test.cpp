// Device-link addresses, their QR codes, and confirmation codes.
#include <gtest/gtest.h>

#include <regex>

#include "client/session.h"
#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane {
namespace {

// Lets the tests write a pending-link record as a braced list of fields, also inside the case
// tables below.
JsonValue record(std::initializer_list<JsonField> fields) { return json_object(fields); }

TEST(PendingLinkAddress, FullAndShortForms) {
  SigningKey device = SigningKey::generate();
  // The record holds the private seed, while the address spells the public key: the function has
  // to derive one from the other, and the comparison below checks that it did.
  lv::Bytes seed(device.seed().begin(), device.seed().end());
  lv::Bytes hpke = lv::random_bytes(1216);

  auto full = pending_link_address(record({{"device", JsonValue::bytes(seed)},
                                           {"hpke_pub", JsonValue::bytes(hpke)},
                                           {"server", json_text("home.test")},
                                           {"handle", json_text("ann.home.test")}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->handle, "ann.home.test");
  // 64 bytes are 512 bits, at five bits a letter 102.4, so 103 letters: 25 groups of four and one
  // of three.
  EXPECT_TRUE(
      std::regex_match(full->address, std::regex("link-([a-z2-7]{4}-){25}[a-z2-7]{3}@home\\.test")))
      << full->address;
  // The groups spell the device key and the hash of the HPKE key.
  std::string groups = full->address.substr(5, full->address.find('@') - 5);
  groups.erase(std::remove(groups.begin(), groups.end(), '-'), groups.end());
  lv::Bytes data = lv::base32_decode(groups).value();
  // The expected order is the 32 key bytes first, then the 32 bytes of the hash.
  lv::Bytes want(device.public_key().begin(), device.public_key().end());
  lv::Bytes digest = lv::sha256(lv::view(hpke));
  want.insert(want.end(), digest.begin(), digest.end());
  EXPECT_EQ(data, want);

  // The direct formatter takes the hash as a Key32, so the digest is copied over. Both ways must
  // give the same address.
  Key32 hash{};
  std::copy(digest.begin(), digest.end(), hash.begin());
  EXPECT_EQ(format_link_address(device.public_key(), hash, "home.test"), full->address);

  auto short_form = pending_link_address(record({{"device", JsonValue::bytes(seed)},
                                                 {"server", json_text("home.test")},
                                                 {"handle", json_text("ann.home.test")}}));
  ASSERT_TRUE(short_form);
  // Without an HPKE key the address holds the device key alone: 256 bits make 52 letters, 13
  // groups of four. The server is left out even though the record has one.
  EXPECT_TRUE(
      std::regex_match(short_form->address, std::regex("link-([a-z2-7]{4}-){12}[a-z2-7]{4}")))
      << short_form->address;
  // hpke_pub of the wrong kind counts as missing.
  auto odd = pending_link_address(record({{"device", JsonValue::bytes(seed)},
                                          {"hpke_pub", JsonValue::integer(4)},
                                          {"handle", json_text("ann.home.test")}}));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->address, short_form->address);
}

TEST(PendingLinkAddress, MalformedRecordsGiveNone) {
  lv::Bytes seed = lv::random_bytes(32);
  // A device key of the wrong length or a handle of the wrong kind gives no address. A server is
  // required only along with an HPKE key given as bytes, since only the long form prints it.
  struct Case {
    const char* name;
    JsonValue record;
  } cases[] = {
      {"31-byte device",
       record({{"device", JsonValue::bytes(lv::random_bytes(31))}, {"handle", json_text("h")}})},
      {"no device", record({{"handle", json_text("h")}})},
      {"hpke key without server", record({{"device", JsonValue::bytes(seed)},
                                          {"hpke_pub", JsonValue::bytes({1})},
                                          {"handle", json_text("h")}})},
      {"no handle", record({{"device", JsonValue::bytes(seed)}})},
      {"handle not text",
       record({{"device", JsonValue::bytes(seed)}, {"handle", JsonValue::integer(1)}})},
      {"not an object", JsonValue::array()},
  };
  for (const Case& c : cases) EXPECT_FALSE(pending_link_address(c.record)) << c.name;
}

TEST(QrCode, GeometryOnlyInTwoColours) {
  auto svg = qr_code_svg("link-abcd-efgh@home.test");
  ASSERT_TRUE(svg.ok()) << svg.error().text();
  std::smatch m;
  // The pattern must match the whole image, so no other element can be in it. The back-references
  // tie height to width, and the background to the view box. The dark modules are drawn as runs
  // one unit high.
  ASSERT_TRUE(std::regex_match(
      *svg, m,
      std::regex("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"(\\d+)\" height=\"\\1\" "
                 "viewBox=\"0 0 (\\d+) \\2\" shape-rendering=\"crispEdges\"><rect "
                 "width=\"\\2\" height=\"\\2\" fill=\"#fff\"/><path fill=\"#000\" "
                 "d=\"(M\\d+ \\d+h\\d+v1h-\\d+z)+\"/></svg>")))
      << *svg;
  // A module is ceil(200 / side) pixels, the quiet zone included in the side.
  const int side = std::stoi(m[2].str());
  // Rounding up keeps each module a whole number of pixels and the image at least 200 wide. With a
  // side of 33, for example, (200 + 32) / 33 is 7, giving 231 pixels.
  EXPECT_EQ(std::stoi(m[1].str()), (200 + side - 1) / side * side);
  // Nothing of the encoded text shows up as text.
  EXPECT_EQ(svg->find("home"), std::string::npos);
}

TEST(LinkCodes, NewCodesUseTheAlphabet) {
  // Digits and capitals without I, L, O and U: 32 characters in all.
  const std::regex shape("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = new_link_code();
    ASSERT_TRUE(std::regex_match(code, shape)) << code;
    // Normalising a fresh code only takes out the dash at index 4.
    EXPECT_EQ(normalize_link_code(code), code.substr(0, 4) + code.substr(5));
    seen.insert(code);
  }
  // Leaves room for a few chance repeats, while a generator that keeps giving the same codes would
  // fail.
  EXPECT_GT(seen.size(), 190u);
}

TEST(LinkCodes, Normalise) {
  // Letters are folded to capitals, and look-alikes to digits: "oil0" becomes OIL0, then 0110. New
  // codes use none of I, L and O, so this can't turn one valid code into another. Input with
  // nothing usable gives an empty string, not an error.
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {"abcd-1234", "ABCD1234"},
      {"oil0", "0110"},
      {" ab cd\t12-34 ", "ABCD1234"},
      {"ÄB-ßx", "BSSX"},  // upper-cased first; what isn't ASCII goes
      {"", ""},
      {"----", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_link_code(c.typed), c.want) << c.typed;
}

}  // namespace
}  // namespace lorvane
