// Signed envelopes: reading, signing, strict verification, hashes and ids.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lv/codec.h"
#include "signed.h"
#include "support/seeded_keys.h"

namespace lorvane {
namespace {

// Dereferences without a check, so it is only for input known to be valid hex.
lv::Bytes hex(std::string_view h) { return *lv::hex_decode(h); }

using testing::key_from;

// The members are deliberately out of alphabetical order; the tests expect the signed text to have
// them sorted as id, ops, seq.
JsonValue body() {
  return json_object({{"seq", json_uint(1)}, {"id", json_text("x")}, {"ops", JsonValue::array()}});
}

SignedEnvelope signed_body(const SigningKey& k, std::string_view type = "chain-entry") {
  return *sign_object(type, body(), k);
}

// The JSON form with one member replaced (or added), or removed.
JsonValue with_field(JsonValue j, std::string_view name, JsonValue v) {
  // Replaces only the first match and keeps its position. `j` is a copy, so one base envelope can
  // serve many cases.
  for (auto& p : j.as_map())
    if (p.key == name) {
      p.value = std::move(v);
      return j;
    }
  j.push_member(std::string(name), std::move(v));
  return j;
}
JsonValue with_field(const SignedEnvelope& e, std::string_view name, JsonValue v) {
  return with_field(envelope_to_json(e), name, std::move(v));
}
JsonValue without_member(JsonValue j, std::string_view name) {
  // Removes every member of that name, unlike the replacement above, which stops at the first.
  std::erase_if(j.as_map(), [&](const JsonMember& p) { return p.key == name; });
  return j;
}
JsonValue without_member(const SignedEnvelope& e, std::string_view name) {
  return without_member(envelope_to_json(e), name);
}

TEST(SignedEnvelope, Rfc8032Vector) {
  auto k = SigningKey::from_seed(
      hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(lv::hex_encode(lv::ByteView(k->public_key().data(), 32)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The message is empty. Ed25519 signatures are deterministic, so the result can be compared byte
  // for byte with the published one.
  EXPECT_EQ(lv::hex_encode(lv::view(k->sign({}))),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(SigningKey::from_seed(lv::Bytes(31)).error().text(), "bad signing key seed");
}

TEST(SignedEnvelope, SignsAndRoundTrips) {
  SigningKey k = key_from(7);
  SignedEnvelope e = signed_body(k);
  EXPECT_EQ(e.t, "chain-entry");
  EXPECT_EQ(e.b, R"({"id":"x","ops":[],"seq":1})");
  EXPECT_EQ(e.s.size(), 64u);
  ASSERT_TRUE(e.k.has_value());
  EXPECT_EQ(*e.k, k.public_key());
  // What gets signed is a JSON array of a fixed tag, the type and the body as a string, hence the
  // escaped quotes. The type is thus covered by the signature too.
  EXPECT_EQ(lv::to_string(signing_input("chain-entry", e.b)),
            R"(["gostavel/v1","chain-entry","{\"id\":\"x\",\"ops\":[],\"seq\":1}"])");
  EXPECT_TRUE(verify_signed(e, "chain-entry", *envelope_signer_key(e)).ok());

  std::string text = envelope_json_text(e);
  // With a start position of 0, rfind matches only at the beginning. Together with the next two
  // checks this pins the member order b, k, s, t.
  EXPECT_EQ(text.rfind("{\"b\":", 0), 0u);
  EXPECT_LT(text.find("\"k\":"), text.find("\"s\":"));
  EXPECT_LT(text.find("\"s\":"), text.find("\"t\":"));
  auto back = read_signed_envelope(*parse_json_bytes(text));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(hash_envelope(*back), hash_envelope(e));
  EXPECT_EQ(envelope_json_text(*back), text);

  SignedEnvelope kid = e;
  // An envelope names its signer by k or by kid, never both, so k goes when kid is set. The old
  // signature can stay because reading checks its length and doesn't verify it.
  kid.k.reset();
  kid.kid = "hub-1";
  EXPECT_EQ(envelope_signer_key(kid).error().text(), "signed: k isn't a public key");
  auto kid_back = read_signed_envelope(*parse_json_bytes(envelope_json_text(kid)));
  ASSERT_TRUE(kid_back.ok()) << kid_back.error().text();
  EXPECT_EQ(*kid_back, kid);
  EXPECT_NE(hash_envelope(kid), hash_envelope(e));

  auto list =
      read_signed_envelopes(std::vector<JsonValue>{envelope_to_json(e), envelope_to_json(kid)});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(clone_signed_envelopes(*list), (std::vector<SignedEnvelope>{e, kid}));

  // A body outside the writer's range is reported, not signed.
  EXPECT_EQ(sign_object("x", json_object({{"n", json_uint(UINT64_MAX)}}), k).error().text(),
            "json: integer outside ±(2^53 − 1)");
}

TEST(SignedEnvelope, ReadRefusesWithExactTexts) {
  SignedEnvelope e = signed_body(key_from(1));
  // One byte short of a key (32) and of a signature (64).
  const lv::Bytes k31(31, 5), s63(63, 5);
  struct Case {
    JsonValue value;
    std::string error;
  };
  // Apart from the array, each case changes one member of a valid envelope, so the expected text
  // belongs to that change. The cut-off body {"a": is 5 bytes long, which is why the parser
  // reports byte 5.
  const Case cases[] = {
      {JsonValue::array(), "signed: not an object"},
      {with_field(e, "x", JsonValue::null()), "signed: a member that isn't part of the envelope"},
      {with_field(e, "kid", json_text("id")), "signed: exactly one of k and kid"},
      {with_field(e, "k", json_text(lv::base64url_encode(lv::view(k31)))),
       "signed: k must be a 32-byte key"},
      {with_field(e, "k", JsonValue::integer(1)), "signed: k must be a 32-byte key"},
      {with_field(e, "k", json_text("AA==")), "signed: k must be a 32-byte key"},
      {with_field(e, "s", json_text(lv::base64url_encode(lv::view(s63)))),
       "signed: bad signature length"},
      {with_field(e, "s", JsonValue::integer(1)), "missing byte field \"s\""},
      {without_member(e, "s"), "missing byte field \"s\""},
      {with_field(e, "b", json_text("{\"a\":")), "signed body: json: unexpected input at byte 5"},
      {with_field(e, "b", JsonValue::map()), "missing text field \"b\""},
      {without_member(e, "t"), "missing text field \"t\""},
      {with_field(e, "t", JsonValue::integer(3)), "missing text field \"t\""},
  };
  for (const auto& c : cases) {
    auto r = read_signed_envelope(c.value);
    ASSERT_FALSE(r.ok()) << json_debug(c.value);
    EXPECT_EQ(r.error().text(), c.error) << json_debug(c.value);
  }
  // A kid that is not a text counts as absent.
  JsonValue numeric_kid = with_field(e, "kid", JsonValue::integer(4));
  EXPECT_TRUE(read_signed_envelope(numeric_kid).ok());
  // Since the numeric kid doesn't count, taking away k leaves neither of the two.
  EXPECT_EQ(read_signed_envelope(without_member(numeric_kid, "k")).error().text(),
            "signed: exactly one of k and kid");
  EXPECT_EQ(read_signed_envelope(without_member(e, "k")).error().text(),
            "signed: exactly one of k and kid");
  // The first of two equal names counts.
  JsonValue twice = envelope_to_json(e);
  // Appended behind the original "t", so the earlier value must win.
  twice.push_member("t", json_text("other"));
  EXPECT_EQ(read_signed_envelope(twice)->t, "chain-entry");
}

TEST(SignedEnvelope, VerifyIsStrict) {
  SigningKey k = key_from(9);
  SignedEnvelope e = signed_body(k, "auth");
  // The signature is valid for this key, so the refusal rests on the type alone.
  EXPECT_EQ(verify_signed(e, "chain-entry", k.public_key()).error().text(),
            "signed: type \"auth\", want \"chain-entry\"");

  // Passes the envelope's own type as the wanted one, so the type check can't fail and only the
  // signature decides.
  auto bad = [&](const SignedEnvelope& env, const Key32& pk) {
    lv::Status st = verify_signed(env, env.t, pk);
    return !st.ok() && st.error().text() == "signed: bad signature";
  };
  SignedEnvelope added = e;
  added.b = R"({"id":"x","ops":[],"seq":1,"z":0})";
  EXPECT_TRUE(bad(added, k.public_key()));
  SignedEnvelope reordered = e;
  // Same JSON value, other bytes: the signature covers the text of the body, not its meaning.
  reordered.b = R"({"seq":1,"id":"x","ops":[]})";
  EXPECT_TRUE(bad(reordered, k.public_key()));
  EXPECT_TRUE(bad(e, key_from(10).public_key()));
  SignedEnvelope short_sig = e;
  // read_signed_envelope refuses this length, but an envelope built in memory skips that step, so
  // verification has to check it too.
  short_sig.s.pop_back();
  EXPECT_TRUE(bad(short_sig, k.public_key()));

  // Small-order public keys, whatever the signature (encoding 5 with its top bit set too).
  Key32 zero{};
  Key32 enc5;
  // Little-endian ec ff .. ff is y = p - 1, with p = 2^255 - 19, plus the sign bit on top. Setting
  // the last byte to 7f below clears that bit and leaves the same y.
  enc5.fill(0xff);
  enc5[0] = 0xec;
  EXPECT_TRUE(bad(e, zero));
  EXPECT_TRUE(bad(e, enc5));
  enc5[31] = 0x7f;
  EXPECT_TRUE(bad(e, enc5));
  // Non-canonical y >= p.
  Key32 noncanon;
  // This is y = p + 3, as the low byte of p is ed and f0 - ed = 3. It would reduce to 3, so
  // accepting it would give one key two encodings.
  noncanon.fill(0xff);
  noncanon[0] = 0xf0;
  noncanon[31] = 0x7f;
  EXPECT_TRUE(bad(e, noncanon));

  // S + L verifies under the loose equation in some libraries; refused here.
  SignedEnvelope mall = e;
  const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Adds the group order L to S, the upper 32 bytes of the signature, lowest byte first. A sum of
  // 0x1f0 stores f0 and carries 1. S is below L, so the total fits in 32 bytes and no carry is
  // left over.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = mall.s[32 + i] + L[i] + carry;
    mall.s[32 + i] = uint8_t(sum);
    carry = sum >> 8;
  }
  EXPECT_TRUE(bad(mall, k.public_key()));
  // A small-order R (the identity) with S = 0 satisfies [S]B - [h]A = R only if
  // h*A is the identity; refused before any arithmetic.
  SignedEnvelope small_r = e;
  std::fill(small_r.s.begin(), small_r.s.end(), 0);
  // 01 followed by zeros encodes y = 1, the identity point.
  small_r.s[0] = 1;
  EXPECT_TRUE(bad(small_r, k.public_key()));
  // The untouched envelope still verifies, so the refusals above come from the changes made to the
  // copies and keys.
  EXPECT_TRUE(verify_signed(e, "auth", k.public_key()).ok());
}

TEST(SignedEnvelope, AccountIds) {
  for (std::string genesis : {"", "{}", "a much longer genesis entry text"}) {
    std::string id = account_id_for(lv::view(genesis));
    // 15 hash bytes are 120 bits, or 24 base32 characters of 5 bits each, plus the 3 of "gv:".
    ASSERT_EQ(id.size(), 27u);
    EXPECT_EQ(id.substr(0, 3), "gv:");
    for (char c : id.substr(3)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
  }
  // SHA-256("") = e3b0c442 98fc1c14 9afbf4c8 996fb924 ...: base32 of its first 15 bytes.
  EXPECT_EQ(account_id_for({}),
            "gv:" + lv::base32_encode(lv::view(hex("e3b0c44298fc1c149afbf4c8996fb9"))));
}

// Wycheproof's Ed25519 vectors through the strict check. The strict rule may
// only refuse more: a valid vector is refused only for a small-order or
// non-canonical A or R.
TEST(SignedEnvelope, WycheproofVectors) {
  std::ifstream f(std::string(LORVANE_TESTDATA_DIR) + "/wycheproof/ed25519_test.json");
  ASSERT_TRUE(f) << "missing wycheproof vectors";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = parse_json_bytes(ss.str());
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  size_t valid = 0, invalid = 0;
  for (const JsonValue& g : **json_get_array(*doc, "testGroups")) {
    lv::Bytes pk = hex(*json_get_text(*json_get(g, "publicKey"), "pk"));
    for (const JsonValue& t : **json_get_array(g, "tests")) {
      lv::Bytes msg = hex(*json_get_text(t, "msg"));
      lv::Bytes sig = hex(*json_get_text(t, "sig"));
      // Any result other than "valid" counts as one that must be refused.
      bool want = *json_get_text(t, "result") == "valid";
      // Calls the raw check, since the vectors sign plain messages and not the array that
      // signing_input builds.
      bool got = ed25519_verify_strict(lv::view(pk), lv::view(msg), lv::view(sig));
      if (want) {
        ++valid;
        EXPECT_TRUE(got) << "tcId " << *json_get_uint(t, "tcId");
      } else {
        ++invalid;
        EXPECT_FALSE(got) << "tcId " << *json_get_uint(t, "tcId");
      }
    }
  }
  // If the groups were empty, the loops would check nothing and still pass; these floors rule that
  // out.
  EXPECT_GT(valid, 50u);
  EXPECT_GT(invalid, 50u);
}

}  // namespace
}  // namespace lorvane
