/*
 * Tests the wire codec against literal bytes and by round trips: length prefixes, optional fields,
 * enums, extensions and fields whose presence depends on others. Most failing inputs differ from a
 * valid one in a single point, and several tests also check the error text, so that a refusal for
 * another reason doesn't pass.
 */
#include "mls/codec.h"

#include <gtest/gtest.h>

#include "lv/codec.h"
#include "mls/extensions.h"
#include "mls/messages.h"

using namespace mls;

namespace {

// Dereferences the decode result unchecked, so the literals passed in must be valid hex.
Bytes H(const char* hex) { return *lv::hex_decode(hex); }

// A minimal struct with one fixed-width, one length-prefixed and one optional field; the order in
// MLS_FIELDS is the order on the wire.
struct Pair {
  uint16_t a = 0;
  Bytes b;
  std::optional<uint8_t> c;
  MLS_FIELDS(a, b, c)
  friend bool operator==(const Pair&, const Pair&) = default;
};

}  // namespace

// The lengths sit on both sides of each size change. The top two bits give the size: 63 fits one
// byte, 64 becomes 0x4000 | 64 = 4040, and 16384 becomes 0x80000000 | 0x4000.
TEST(MlsCodec, VarintLengthsAreMinimalAndBounded) {
  struct Case {
    uint64_t len;
    const char* hex;
  } cases[] = {
      {0, "00"},       {63, "3f"},          {64, "4040"},
      {16383, "7fff"}, {16384, "80004000"}, {(1u << 30) - 1, "bfffffff"},
  };
  for (auto& c : cases) {
    tls::Writer w;
    w.varint(c.len);
    EXPECT_EQ(lv::hex_encode(w.take()), c.hex);
  }
  tls::Writer w;
  // 2^30 needs a bit that the prefix takes up, so it has no encoding; the writer reports this
  // through ok().
  w.varint(uint64_t{1} << 30);
  EXPECT_FALSE(w.ok());

  // Non-minimal encodings and the reserved 11 prefix are refused.
  for (const char* bad : {"4000", "403f", "80000000", "80003fff", "c0000000"}) {
    // 4000 and 403f put 0 and 63 into two bytes, and 80000000 and 80003fff put 0 and 16383 into
    // four, where fewer bytes would do.
    Bytes data = H(bad);
    tls::Reader r(data);
    r.varint();
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(MlsCodec, DerivedStructRoundTripsAndRefusesMalformedInput) {
  // On the wire: 0102 for a, 03 010203 for b with its length, then 01 07 for a present c.
  Pair p{0x0102, {1, 2, 3}, 7};
  Bytes enc = *encode(p);
  EXPECT_EQ(lv::hex_encode(enc),
            "01020301020301"
            "07");
  EXPECT_EQ(*decode<Pair>(enc), p);

  // Each input breaks that layout once: an extra ff, no presence byte, a presence byte of 02,
  // length 3 written as 4003, and a length of 5 with four bytes left.
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"0102030102030107ff", "trailing bytes"},
      {"010203010203", "short input"},
      {"01020301020302", "bad optional presence byte"},
      {"0102400301020300", "non-minimal length"},
      {"01020501020300", "short input"},  // the vector claims more than there is
  };
  for (auto& c : cases) {
    auto r = decode<Pair>(H(c.hex));
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(MlsCodec, UnknownEnumAndSelectValuesAreErrors) {
  // Sender type 5 does not exist; proposal type 0x0099 has no known layout.
  EXPECT_FALSE(decode<Sender>(H("0500000001")).ok());
  // The same four bytes after a known type decode, so the refusal above is due to the type and not
  // to the length.
  EXPECT_TRUE(decode<Sender>(H("0100000001")).ok());
  auto unknown = decode<Proposal>(H("009900"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().text().find("unknown"), std::string::npos);
  // Protocol version 2 is unknown.
  EXPECT_FALSE(decode<MLSMessage>(H("00020005")).ok());
  // Wire format 6 is unknown.
  EXPECT_FALSE(decode<MLSMessage>(H("00010006")).ok());
}

TEST(MlsCodec, UnknownExtensionsTravelUnchangedBesideTypedOnes) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, 1);
  leaf.signature_key = Bytes(32, 2);
  leaf.credential = BasicCredential{{'a', 'b'}};
  leaf.capabilities.versions = {ProtocolVersion::mls10};
  leaf.capabilities.cipher_suites = {0x004F, 0x0A0A};  // a GREASE value passes
  leaf.capabilities.extensions = {0xF0A1};
  leaf.capabilities.credentials = {credential_type::kBasic};
  leaf.source = Lifetime{1, 2};
  // A made-up signature is enough, since encoding and decoding don't verify it.
  leaf.signature = Bytes(64, 3);

  KeyPackage kp;
  kp.cipher_suite = 0x004F;
  kp.init_key = Bytes(1216, 4);
  kp.leaf_node = leaf;
  kp.extensions.push_back(*make_extension(LastResortExt{}));
  kp.extensions.push_back({0xF0A1, to_bytes(std::string_view("opaque payload"))});

  Bytes enc = *encode(MLSMessage{ProtocolVersion::mls10, kp});
  MLSMessage back = *decode<MLSMessage>(enc);
  const KeyPackage& got = back.body.get<KeyPackage>();
  EXPECT_EQ(got, kp);
  // There are two layers: the outer result says whether decoding worked, the inner optional
  // whether the extension is there. An absent extension is a success without a value.
  EXPECT_TRUE((*read_extension<LastResortExt>(got.extensions)).has_value());
  const Extension* custom = find_extension(got.extensions, 0xF0A1);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(lv::to_string(custom->extension_data), "opaque payload");
  EXPECT_EQ(find_extension(got.extensions, extension_type::kLastResort)->extension_data.size(), 0u);
  EXPECT_FALSE((*read_extension<ExternalPubExt>(got.extensions)).has_value());

  // A present but malformed typed payload is an error, not "absent".
  Extensions bad{{extension_type::kRequiredCapabilities, {0x05}}};
  // The single byte 05 announces five bytes of which none follow.
  EXPECT_FALSE(read_extension<RequiredCapabilitiesExt>(bad).ok());
  EXPECT_FALSE(check_unique_extensions({{1, {}}, {1, {}}}).ok());
  EXPECT_EQ(extension_type_name(extension_type::kLastResort), "LastResort");
  // 0xF0A1 is 61601 in decimal.
  EXPECT_EQ(extension_type_name(0xF0A1), "Unknown(61601)");
  EXPECT_EQ(proposal_type_name(proposal_type::kPsk), "PreSharedKey");
}

TEST(MlsCodec, LayoutsThatDependOnOtherFieldsAreEnforcedWhenWriting) {
  PublicMessage pm;
  pm.content.sender = MemberSender{LeafIndex(0)};
  pm.content.content = Commit{};
  // A commit needs its confirmation tag, a member message its membership tag.
  EXPECT_FALSE(encode(pm).ok());
  pm.auth.confirmation_tag = Bytes(32, 0);
  // The confirmation tag is now set, so the membership tag is the one still missing.
  EXPECT_FALSE(encode(pm).ok());
  pm.membership_tag = Bytes(32, 0);
  Bytes enc = *encode(pm);
  EXPECT_EQ(*decode<PublicMessage>(enc), pm);
  pm.content.sender = NewMemberCommitSender{};
  // The membership tag is still set from before, and a sender who isn't a member must not carry
  // one.
  EXPECT_FALSE(encode(pm).ok());
}

TEST(MlsCodec, TruncationsOfAValidMessageAllFail) {
  GroupInfo gi;
  gi.group_context.cipher_suite = 1;
  gi.group_context.group_id = Bytes(32, 9);
  gi.group_context.extensions = {{0xF0A1, Bytes(100, 1)}};
  gi.confirmation_tag = Bytes(32, 5);
  gi.signer = LeafIndex(3);
  gi.signature = Bytes(64, 6);
  Bytes enc = *encode(MLSMessage{ProtocolVersion::mls10, gi});
  // Without this, the loop below would also pass for a message that could never be decoded.
  ASSERT_TRUE(decode<MLSMessage>(enc).ok());
  // Takes each proper prefix, from the empty input up to one byte short.
  for (size_t n = 0; n < enc.size(); ++n)
    EXPECT_FALSE(decode<MLSMessage>(ByteView(enc.data(), n)).ok()) << n;
}
