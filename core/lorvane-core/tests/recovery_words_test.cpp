// Recovery words, recovery keys, commitments and the recovery fork point.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "account.h"
#include "lv/codec.h"
#include "lv/crypto.h"

using namespace lorvane;

namespace {

// Follows a recovery code from its sixteen bytes of entropy to words and back, then on to the
// seed, the numbered signing keys and the commitment to each key. The later tests use those
// commitments in a chain state to find which key is next, and use lists of chain steps to find the
// entry a recovery should fork from. The helpers turn secret and fixed-size types into plain
// strings and byte vectors that gtest can compare and print. Hex passed to entropy_of must decode
// to no more than sixteen bytes, since the copy has no bound of its own.
Key16 entropy_of(const std::string& hex) {
  auto b = lv::hex_decode(hex).value();
  Key16 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::string str(const lv::SecretString& s) { return std::string(s.begin(), s.end()); }

lv::Bytes secret_bytes(const lv::Secret& s) { return lv::Bytes(s.begin(), s.end()); }

// Success gives "(ok)", so one string comparison covers both outcomes and a surprise shows the
// actual error text.
std::string parse_error(std::string_view text) {
  auto r = parse_recovery_words(text);
  return r.ok() ? "(ok)" : r.error().text();
}

// Each entry is an array with the entropy in hex first and the mnemonic second. A file that can't
// be opened makes parse throw, so the test fails and doesn't run on an empty list.
nlohmann::json english_vectors() {
  std::ifstream in(std::string(LORVANE_TESTDATA_DIR) + "/bip39/vectors.json");
  return nlohmann::json::parse(in)["english"];
}

}  // namespace

TEST(RecoveryWords, WordListIsTheEnglishList) {
  auto words = bip39_english_words();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_STREQ(words.front(), "abandon");
  EXPECT_STREQ(words.back(), "zoo");
  // The views compare the text; comparing the char pointers would compare addresses. Strict order
  // also rules out duplicates, so each of the 2048 words stands for its own 11-bit value.
  for (size_t i = 1; i < words.size(); ++i)
    ASSERT_LT(std::string_view(words[i - 1]), std::string_view(words[i])) << i;
}

// Every English vector, all lengths: encoding gives the mnemonic, decoding
// gives the entropy back; only the 12-word ones are recovery codes.
TEST(RecoveryWords, Bip39EnglishVectors) {
  auto vectors = english_vectors();
  ASSERT_EQ(vectors.size(), 24u);
  for (auto& v : vectors) {
    std::string hex = v[0], mnemonic = v[1];
    lv::Bytes entropy = lv::hex_decode(hex).value();
    EXPECT_EQ(str(bip39_words_for_entropy(entropy)), mnemonic);
    auto back = bip39_entropy_from_words(mnemonic);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(secret_bytes(*back), entropy);
    // 16 bytes are 128 bits, and with 4 checksum bits that makes 132, or 12 words of 11 bits.
    if (entropy.size() == 16) {
      EXPECT_EQ(str(new_recovery_words(entropy_of(hex))), mnemonic);
      auto parsed = parse_recovery_words(mnemonic);
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      EXPECT_EQ(secret_bytes(*parsed), entropy);
    } else {
      // These longer mnemonics are valid, as the decoding above showed, so the refusal is about
      // their length and has its own message, without the prefix the malformed codes get.
      EXPECT_EQ(parse_error(mnemonic), "a recovery code is exactly 12 words") << mnemonic;
    }
  }
}

TEST(RecoveryWords, TypedFormsOfTheSameCode) {
  Key16 e = entropy_of("7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f");
  std::string words = str(new_recovery_words(e));
  std::string caps = words, tabs, doubled;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : caps) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char c : words) {
    tabs += c == ' ' ? '\t' : c;
    doubled += c == ' ' ? std::string("  ") : std::string(1, c);
  }
  // U+3000 (ideographic space) and U+00A0 are Unicode white space too.
  std::string unicode_spaces = words;
  size_t at = unicode_spaces.find(' ');
  unicode_spaces.replace(at, 1, "\xe3\x80\x80");
  // The first space is gone by now, so this search finds the next one and the two special spaces
  // end up in different places.
  at = unicode_spaces.find(' ');
  unicode_spaces.replace(at, 1, "\xc2\xa0");
  // Full-width capitals lower-case and decompose to the plain word.
  std::string fullwidth;
  size_t first_end = words.find(' ');
  for (char c : words.substr(0, first_end)) {
    // U+FF21 is the full-width A, and the next three lines write the code point as three UTF-8
    // bytes. For l this gives U+FF2C, or EF BC AC. The sum relies on the word being made of the
    // letters a to z.
    char32_t u = 0xFF21 + (c - 'a');
    fullwidth += static_cast<char>(0xE0 | (u >> 12));
    fullwidth += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    fullwidth += static_cast<char>(0x80 | (u & 0x3F));
  }
  fullwidth += words.substr(first_end);
  for (const std::string& typed : {words, caps, tabs, doubled, words + "\n", "  " + words + " \r\n",
                                   unicode_spaces, fullwidth}) {
    auto r = parse_recovery_words(typed);
    ASSERT_TRUE(r.ok()) << typed << ": " << r.error().text();
    EXPECT_EQ(secret_bytes(*r), lv::Bytes(e.begin(), e.end()));
  }
}

TEST(RecoveryWords, Refusals) {
  // The cases are small changes to this valid code. Word numbers in the messages count from 0, so
  // the misspelt third word is word 2 and the twelfth is word 11. "zoo" and "year" are in the list
  // and so fail at the checksum instead.
  std::string good = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  std::string prefix = "those words aren't a valid recovery code: ";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"legal winner thank year wave sausage worth useful legal winner thank",
       prefix + "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
      {"",
       prefix + "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {good + " yellow",
       prefix + "mnemonic has an invalid word count: 13. Word count must be 12, 15, 18, 21, or 24"},
      {"legal winner thank year wave sausage worth useful legal winner thank wrongly",
       prefix + "mnemonic contains an unknown word (word 11)"},
      {"legal winner thonk year wave sausage worth useful legal winner thank wrong",
       prefix + "mnemonic contains an unknown word (word 2)"},
      {"legal winner thank year wave sausage worth useful legal winner thank zoo",
       prefix + "the mnemonic has an invalid checksum"},
      {"legal winner thank year wave sausage worth useful legal winner thank year",
       prefix + "the mnemonic has an invalid checksum"},
      {"legal winner thank year wave sausage worth useful legal winner thank yel\xff",
       prefix + "mnemonic contains an unknown word (word 11)"},
  };
  for (auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  EXPECT_EQ(parse_error(good), "(ok)");
}

// RFC 5869 Extract with the recovery salt, and the documented derivation of
// key i from it.
TEST(RecoveryKeys, DerivationFollowsHkdf) {
  Key16 e = entropy_of("000102030405060708090a0b0c0d0e0f");
  RecoverySeed seed = derive_recovery_seed(e);
  // The salt is the HMAC key and the entropy the message; swapping them would give another seed
  // and so other keys for the same words.
  lv::Bytes mac = lv::hmac_sha256(lv::view("gostavel recovery"), e);
  EXPECT_EQ(lv::Bytes(seed.bytes().begin(), seed.bytes().end()), mac);

  // 0x01020304 has four different bytes, so a wrong byte order in the index would show.
  for (uint32_t i : {1u, 2u, 0x01020304u}) {
    lv::Bytes info = lv::to_bytes("signing");
    // Appends the index with its highest byte first: for key 2, "signing" is followed by 00 00 00
    // 02 and then the block number 01. One HMAC-SHA256 block is 32 bytes, which is the whole key
    // seed.
    for (int s = 24; s >= 0; s -= 8) info.push_back(static_cast<uint8_t>(i >> s));
    info.push_back(1);  // T(1) of HKDF-Expand
    lv::Bytes okm = lv::hmac_sha256(seed.bytes(), info);
    SigningKey key = derive_identity_key(seed, i);
    EXPECT_EQ(secret_bytes(key.seed()), okm);
    // The commitment is the hash of the public key, so it can be checked against a key without
    // revealing that key beforehand.
    Key32 c = recovery_commitment(seed, i);
    EXPECT_EQ(lv::Bytes(c.begin(), c.end()), lv::sha256(key.public_key()));
  }
  EXPECT_NE(recovery_commitment(seed, 1), recovery_commitment(seed, 2));
}

TEST(RecoveryKeys, FindIndexUpToUsesPlusOne) {
  RecoverySeed seed = derive_recovery_seed(entropy_of("11111111111111111111111111111111"));
  RecoverySeed other = derive_recovery_seed(entropy_of("22222222222222222222222222222222"));
  ChainState st;
  st.recovery_uses = 2;
  // With two uses the search covers keys 1 to 3, so the key just after the used ones is still
  // found. Once the uses drop to 1 below, it ends at key 2 and finds nothing.
  st.commitment = recovery_commitment(seed, 3);
  EXPECT_EQ(find_recovery_key_index(seed, st), 3u);
  EXPECT_TRUE(identity_key_matches(seed, st, 3));
  EXPECT_FALSE(identity_key_matches(seed, st, 2));
  EXPECT_EQ(find_recovery_key_index(other, st), std::nullopt);
  st.recovery_uses = 1;  // index 3 is beyond the uses
  EXPECT_EQ(find_recovery_key_index(seed, st), std::nullopt);
  st.recovery_uses = 0;
  st.commitment = recovery_commitment(seed, 1);
  EXPECT_EQ(find_recovery_key_index(seed, st), 1u);
  // One more than this doesn't fit in 32 bits. The expected answer is no index, even though the
  // commitment still belongs to key 1.
  st.recovery_uses = UINT32_MAX;
  EXPECT_EQ(find_recovery_key_index(seed, st), std::nullopt);
}

namespace {

constexpr uint64_t kNow = 2000000000;
constexpr uint64_t kHour = 3600;

struct StepSpec {
  uint64_t age;  // seconds before now
  const char* home;
  bool recovery = false;
};

// A step's seq is its position in the list, and its time is kNow minus the age, so ages must not
// exceed kNow. Leaving recovery out of a spec means an ordinary entry.
std::vector<ChainStep> steps_of(std::initializer_list<StepSpec> specs) {
  std::vector<ChainStep> out;
  for (auto& s : specs) {
    ChainStep step;
    step.state.seq = out.size();
    step.state.ts = kNow - s.age;
    step.state.home = s.home;
    step.recovery_signed = s.recovery;
    out.push_back(step);
  }
  return out;
}

}  // namespace

// The result is the index of the last entry to keep. The expected values follow from walking back
// from the end through entries less than 71 hours old, stopping at a recovery-signed one, and
// taking the entry before the earliest change of home on the way. With homes a, a, b, c and recent
// moves at 2 and 3 that is 1. Without such a change it is the last entry.
TEST(RecoveryForkPoint, UndoesOnlyRecentMoves) {
  // Far beyond the 71-hour limit, so these entries count as settled in every case.
  const uint64_t old = 500 * kHour;
  struct Case {
    const char* name;
    std::vector<ChainStep> steps;
    size_t want;
  } cases[] = {
      {"genesis only", steps_of({{1, "a"}}), 0},
      {"recent entries, no move", steps_of({{1, "a"}, {1, "a"}}), 1},
      {"a recent move right after the genesis", steps_of({{old, "a"}, {1, "b"}}), 0},
      {"last entry recovery-signed", steps_of({{old, "a"}, {2 * kHour, "b"}, {kHour, "b", true}}),
       2},
      {"entry 5 moved home 10h ago, entry 6 added a device 2h ago",
       steps_of({{old, "a"},
                 {old, "a"},
                 {old, "a"},
                 {old, "a"},
                 {old, "a"},
                 {10 * kHour, "b"},
                 {2 * kHour, "b"}}),
       4},
      {"the same move 71h and 1s ago",
       steps_of({{old, "a"},
                 {old, "a"},
                 {old, "a"},
                 {old, "a"},
                 {old, "a"},
                 {71 * kHour + 1, "b"},
                 {2 * kHour, "b"}}),
       6},
      {"the move exactly 71h ago is not recent",
       steps_of({{old, "a"}, {71 * kHour, "b"}, {kHour, "b"}}), 2},
      {"the move 71h minus 1s ago is recent",
       steps_of({{old, "a"}, {71 * kHour - 1, "b"}, {kHour, "b"}}), 0},
      {"only devices added recently",
       steps_of({{old, "a"}, {3 * kHour, "a"}, {2 * kHour, "a"}, {kHour, "a"}}), 3},
      {"a recovery entry stops the walk back",
       steps_of(
           {{old, "a"}, {5 * kHour, "b"}, {4 * kHour, "b", true}, {3 * kHour, "c"}, {kHour, "c"}}),
       2},
      {"first of several recent moves",
       steps_of({{old, "a"}, {9 * kHour, "a"}, {8 * kHour, "b"}, {7 * kHour, "c"}}), 1},
  };
  for (auto& c : cases) EXPECT_EQ(find_recovery_fork_point(c.steps, kNow), c.want) << c.name;
}

TEST(RecoveryKeys, RemoveDeviceOpsInKeyOrder) {
  DeviceMap devices;
  Key32 a{}, b{};
  // The key inserted first is the larger one, so the expected order, b before a, can't come from
  // the order of insertion.
  a[0] = 9;
  b[0] = 1;
  devices[a] = "laptop";
  devices[b] = "";
  // One operation is there beforehand, to show that the removals are appended after it and don't
  // replace it.
  JsonArray ops = {json_object({{"op", json_text("set-home")}, {"home", json_text("x")}})};
  remove_device_ops(ops, devices);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(write_json_text(ops[1]).value(),
            "{\"key\":\"" + lv::base64url_encode(b) + "\",\"op\":\"remove-device\"}");
  EXPECT_EQ(*json_get_bytes(ops[2], "key"), lv::Bytes(a.begin(), a.end()));
  // Two calls must give different keys; a fixed or repeated seed would make them equal.
  SigningKey k1 = new_device_key(), k2 = new_device_key();
  EXPECT_NE(k1.public_key(), k2.public_key());
}
