// Known-answer tests: RFC 9180 base mode, Wycheproof ML-KEM-768, X-Wing.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hpke/hpke.h"
#include "hpke/mlkem.h"
#include "hpke/xwing.h"
#include "support/testdata.h"

using hpke_test::hex;
using hpke_test::read_json;
using hpke_test::unhex;

namespace {

// The RFC 9180 file: "~~~" blocks of "name: hex" records separated by blank
// lines; long values continue on the following lines.
using Record = std::map<std::string, std::string>;
// Returns blocks, each a list of records, each a map from name to value. The variable last
// remembers the current name, so a line "ct: ab" followed by a line "cd" gives ct the value
// "abcd".
std::vector<std::vector<Record>> parse_rfc_blocks(const std::string& text) {
  std::vector<std::vector<Record>> blocks;
  bool in_block = false;
  std::string last;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("~~~", 0) == 0) {
      in_block = !in_block;
      // The flag flips at each fence, so only an opening fence adds a block. The block starts with
      // one empty record, which keeps recs.back() valid from the first line on.
      if (in_block) blocks.push_back({Record{}});
      continue;
    }
    if (!in_block) continue;
    auto& recs = blocks.back();
    if (line.empty()) {
      if (!recs.back().empty()) recs.push_back({});
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      recs.back()[last] += line;
    } else {
      last = line.substr(0, colon);
      std::string v = line.substr(colon + 1);
      if (!v.empty() && v[0] == ' ') v.erase(0, 1);
      recs.back()[last] = v;
    }
  }
  // A blank line before the closing fence leaves an empty record at the end; dropping it lets the
  // loops over records use at() without meeting a missing name.
  for (auto& b : blocks)
    if (!b.empty() && b.back().empty()) b.pop_back();
  return blocks;
}

TEST(HpkeRfcVectors, BaseModeX25519) {
  auto blocks = parse_rfc_blocks(
      hpke_test::read_text(hpke_test::testdata_path("hpke/base-x25519-sha256-aes128gcm.txt")));
  // The first block holds the setup values, the second the encryptions, the third the exports.
  ASSERT_EQ(blocks.size(), 3u);
  const Record& s = blocks[0][0];
  ASSERT_EQ(s.at("mode"), "0");
  // The file writes ids in decimal: 32 is 0x0020, the X25519 KEM.
  ASSERT_EQ(s.at("kem_id"), "32");
  auto kem = hpke::kDhkemX25519;

  auto e = hpke::derive_key_pair(kem, unhex(s.at("ikmE")));
  auto r = hpke::derive_key_pair(kem, unhex(s.at("ikmR")));
  ASSERT_TRUE(e && r);
  EXPECT_EQ(hex(e->private_key), s.at("skEm"));
  EXPECT_EQ(hex(e->public_key), s.at("pkEm"));
  EXPECT_EQ(hex(r->private_key), s.at("skRm"));
  EXPECT_EQ(hex(r->public_key), s.at("pkRm"));
  EXPECT_EQ(hex(*hpke::public_key_from_private(kem, r->private_key)), s.at("pkRm"));

  lv::Bytes info = unhex(s.at("info")), ikm_e = unhex(s.at("ikmE"));
  // Passing ikmE as the randomness makes the ephemeral key the file's own, so enc and everything
  // derived from it can be compared byte for byte.
  auto sender = hpke::setup_base_sender(kem, r->public_key, info, lv::ByteView(ikm_e));
  ASSERT_TRUE(sender) << sender.error().text();
  EXPECT_EQ(hex(sender->enc), s.at("enc"));
  auto receiver = hpke::setup_base_receiver(kem, sender->enc, r->private_key, info);
  ASSERT_TRUE(receiver) << receiver.error().text();
  for (const hpke::Context* c : {&sender->context, &*receiver}) {
    EXPECT_EQ(hex(c->key()), s.at("key"));
    EXPECT_EQ(hex(c->base_nonce()), s.at("base_nonce"));
    EXPECT_EQ(hex(c->exporter_secret()), s.at("exporter_secret"));
  }

  size_t checked = 0;
  for (const Record& enc : blocks[1]) {
    uint64_t seq = std::stoull(enc.at("sequence number"));
    // Empty messages move both contexts on together: at sequence 2 with the next record at 4, two
    // are sealed and opened. Records must come in rising order, as neither context is ever moved
    // back.
    while (sender->context.sequence() < seq) {  // skipped sequence numbers
      auto ct = sender->context.seal({}, {});
      ASSERT_TRUE(ct);
      ASSERT_TRUE(receiver->open({}, *ct));
    }
    lv::Bytes pt = unhex(enc.at("pt")), aad = unhex(enc.at("aad"));
    auto ct = sender->context.seal(aad, pt);
    ASSERT_TRUE(ct);
    EXPECT_EQ(hex(*ct), enc.at("ct")) << "seq " << seq;
    auto opened = receiver->open(aad, *ct);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, pt);
    ++checked;
  }
  // Guards against a parse that yields fewer records, in which case the loop above would pass
  // without checking them.
  EXPECT_EQ(checked, 6u);

  for (const Record& ex : blocks[2]) {
    lv::Bytes ctx = unhex(ex.at("exporter_context"));
    size_t len = std::stoul(ex.at("L"));
    // Exports do not depend on the sequence number, so running this after the messages changes
    // nothing.
    for (const hpke::Context* c : {&sender->context, &*receiver}) {
      auto v = c->export_secret(ctx, len);
      ASSERT_TRUE(v);
      EXPECT_EQ(hex(*v), ex.at("exported_value"));
    }
  }
}

// Wycheproof: result "valid" must reproduce the values, "invalid" must fail.
TEST(HpkeWycheproof, MlKem768KeygenFromSeed) {
  auto doc = read_json("wycheproof/mlkem_768_keygen_seed_test.json");
  size_t n = 0;
  for (auto& g : doc["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      auto kp = hpke::mlkem768::keygen_from_seed(unhex(t["seed"]));
      if (t["result"] == "invalid") {
        EXPECT_FALSE(kp);
        continue;
      }
      ASSERT_TRUE(kp) << kp.error().text();
      EXPECT_EQ(hex(kp->encaps_key), t["ek"].get<std::string>());
      EXPECT_EQ(hex(kp->decaps_key), t["dk"].get<std::string>());
      // Counts valid cases alone, so the final check fails if the file holds none.
      ++n;
    }
  EXPECT_GT(n, 0u);
}

TEST(HpkeWycheproof, MlKem768Encapsulation) {
  auto doc = read_json("wycheproof/mlkem_768_encaps_test.json");
  size_t valid = 0, invalid = 0;
  for (auto& g : doc["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      auto r = hpke::mlkem768::encapsulate(unhex(t["ek"]), unhex(t["m"]));
      if (t["result"] == "invalid") {
        EXPECT_FALSE(r);
        // EXPECT_FALSE lets the test go on, so error() is read only once the result is known to
        // hold one.
        if (!r) {
          EXPECT_TRUE(r.error().is(hpke::kErrKey) || r.error().is(hpke::kErrLength));
        }
        ++invalid;
        continue;
      }
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(hex(r->ciphertext), t["c"].get<std::string>());
      EXPECT_EQ(hex(r->shared_secret), t["K"].get<std::string>());
      ++valid;
    }
  EXPECT_GT(valid, 0u);
  EXPECT_GT(invalid, 0u);
}

// Decapsulation from a seed, covering implicit rejection and bad lengths.
TEST(HpkeWycheproof, MlKem768Decapsulation) {
  auto doc = read_json("wycheproof/mlkem_768_test.json");
  size_t n = 0;
  for (auto& g : doc["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      auto kp = hpke::mlkem768::keygen_from_seed(unhex(t["seed"]));
      // Starts as an error so that a seed refused by keygen leaves k failed, which satisfies an
      // invalid case and fails a valid one.
      lv::Result<lv::Secret> k = lv::err("no key");
      if (kp) {
        // ek is compared where the case carries a non-empty one; an absent field is skipped rather
        // than failing the test.
        if (t.contains("ek") && !t["ek"].get<std::string>().empty()) {
          EXPECT_EQ(hex(kp->encaps_key), t["ek"].get<std::string>());
        }
        k = hpke::mlkem768::decapsulate(kp->decaps_key, unhex(t["c"]));
      }
      if (t["result"] == "invalid") {
        EXPECT_FALSE(k);
      } else {
        ASSERT_TRUE(k) << k.error().text();
        EXPECT_EQ(hex(*k), t["K"].get<std::string>());
      }
      ++n;
    }
  // n counts valid and invalid cases alike, so this floor guards against a truncated file.
  EXPECT_GT(n, 100u);
}

TEST(HpkeWycheproof, MlKem768SemiExpandedDecapsulation) {
  auto doc = read_json("wycheproof/mlkem_768_semi_expanded_decaps_test.json");
  for (auto& g : doc["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      // The key comes straight from the file instead of from a seed, so a malformed or
      // inconsistent key reaches decapsulate's own checks.
      auto k = hpke::mlkem768::decapsulate(unhex(t["dk"]), unhex(t["c"]));
      if (t["result"] == "invalid") {
        EXPECT_FALSE(k);
      } else {
        ASSERT_TRUE(k) << k.error().text();
        EXPECT_EQ(hex(*k), t["K"].get<std::string>());
      }
    }
}

TEST(HpkeXWingVectors, KeysEncapsulationDecapsulation) {
  auto doc = read_json("xwing/test-vectors.json");
  ASSERT_FALSE(doc.empty());
  for (auto& t : doc) {
    lv::Bytes sk = unhex(t["sk"]);
    // The X-Wing private key is itself the 32-byte seed, so both fields must match.
    EXPECT_EQ(hex(sk), t["seed"].get<std::string>());
    auto pk = hpke::xwing::public_key(sk);
    ASSERT_TRUE(pk) << pk.error().text();
    EXPECT_EQ(hex(*pk), t["pk"].get<std::string>());
    auto enc = hpke::xwing::encapsulate(*pk, unhex(t["eseed"]));
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ(hex(enc->ciphertext), t["ct"].get<std::string>());
    EXPECT_EQ(hex(enc->shared_secret), t["ss"].get<std::string>());
    // Uses the ciphertext from the file, not the one in enc, so decapsulation is checked on its
    // own even if encapsulation went wrong.
    auto ss = hpke::xwing::decapsulate(sk, unhex(t["ct"]));
    ASSERT_TRUE(ss) << ss.error().text();
    EXPECT_EQ(hex(*ss), t["ss"].get<std::string>());
  }
}

}  // namespace
