// Project Wycheproof vectors against the crypto layer. Every test case of each
// file runs; a failure names the file and the tcId.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "lv/codec.h"
#include "lv/crypto.h"

using namespace lv;
using nlohmann::json;

namespace {

json load(const std::string& name) {
  std::ifstream in(std::string(LORVANE_TESTDATA_DIR) + "/wycheproof/" + name);
  EXPECT_TRUE(in.good()) << name;
  if (!in.good()) return json::object();
  return json::parse(in);
}

Bytes hex(const json& v) {
  auto b = hex_decode(v.get<std::string>());
  EXPECT_TRUE(b.has_value()) << v;
  return b.value_or(Bytes{});
}

bool has_flag(const json& t, const char* flag) {
  for (auto& f : t["flags"])
    if (f == flag) return true;
  return false;
}

// Runs fn(group, test) over every test and returns how many ran, so that a
// silently empty or renamed file fails the test instead of passing it.
template <class Fn>
size_t each_test(const json& doc, Fn fn) {
  size_t n = 0;
  for (auto& g : doc["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                   t["comment"].get<std::string>());
      fn(g, t);
      ++n;
    }
  return n;
}

}  // namespace

// OpenSSL's verification, as the crypto layer offers it. Signed envelopes add
// stricter checks on top (non-canonical and small-order points), which refuse
// some signatures these vectors call valid; their own tests cover that.
TEST(Wycheproof, Ed25519Verify) {
  auto doc = load("ed25519_test.json");
  size_t n = each_test(doc, [](const json& g, const json& t) {
    Bytes pk = hex(g["publicKey"]["pk"]);
    bool ok = ed25519_verify(pk, hex(t["msg"]), hex(t["sig"]));
    EXPECT_EQ(ok, t["result"] == "valid");
  });
  EXPECT_EQ(n, doc["numberOfTests"].get<size_t>());
}

// "acceptable" cases are low-order or non-canonical public keys. The layer
// refuses an all-zero shared secret; every other case must give the
// expected secret.
TEST(Wycheproof, X25519) {
  auto doc = load("x25519_test.json");
  size_t n = each_test(doc, [](const json&, const json& t) {
    auto shared = x25519(hex(t["private"]), hex(t["public"]));
    Bytes want = hex(t["shared"]);
    bool zero = want == Bytes(32, 0);
    if (t["result"] == "invalid") {
      EXPECT_FALSE(shared.ok());
    } else if (zero) {
      EXPECT_TRUE(has_flag(t, "ZeroSharedSecret") || t["result"] == "acceptable");
      EXPECT_FALSE(shared.ok());
    } else {
      ASSERT_TRUE(shared.ok()) << shared.error().text();
      EXPECT_EQ(Bytes(shared->begin(), shared->end()), want);
    }
  });
  EXPECT_EQ(n, doc["numberOfTests"].get<size_t>());
}

// Every key, nonce and tag size the vectors use. Valid cases must seal to the
// given ciphertext and tag and open again; invalid ones must not open (and the
// empty nonce must be refused outright). OpenSSL 3.0 takes nonces of at most
// 128 bytes; the 257-byte ones must be refused cleanly rather than misused.
constexpr size_t kMaxNonce = 128;
TEST(Wycheproof, AesGcm) {
  auto doc = load("aes_gcm_test.json");
  std::set<int> key_sizes, iv_sizes;
  size_t long_nonces = 0;
  size_t n = each_test(doc, [&](const json& g, const json& t) {
    size_t tag_len = g["tagSize"].get<size_t>() / 8;
    key_sizes.insert(g["keySize"].get<int>());
    iv_sizes.insert(g["ivSize"].get<int>());
    Bytes key = hex(t["key"]), iv = hex(t["iv"]), aad = hex(t["aad"]), msg = hex(t["msg"]);
    Bytes sealed = concat({hex(t["ct"]), hex(t["tag"])});
    auto opened = aes_gcm_open(key, iv, aad, sealed, tag_len);
    if (iv.size() > kMaxNonce) {
      ++long_nonces;
      EXPECT_FALSE(opened.ok());
      EXPECT_FALSE(aes_gcm_seal(key, iv, aad, msg, tag_len).ok());
    } else if (t["result"] == "valid") {
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(*opened, msg);
      auto again = aes_gcm_seal(key, iv, aad, msg, tag_len);
      ASSERT_TRUE(again.ok()) << again.error().text();
      EXPECT_EQ(*again, sealed);
    } else {
      EXPECT_FALSE(opened.ok());
      if (iv.empty()) {
        EXPECT_FALSE(aes_gcm_seal(key, iv, aad, msg, tag_len).ok());
      }
    }
  });
  EXPECT_EQ(n, doc["numberOfTests"].get<size_t>());
  EXPECT_EQ(key_sizes, (std::set<int>{128, 192, 256}));
  EXPECT_GT(iv_sizes.size(), 10u);
  EXPECT_LT(long_nonces, 10u);
}

// Extract and expand run as the two separate steps the layer offers; the
// combined call must agree. Oversized outputs are refused.
TEST(Wycheproof, HkdfSha256) {
  auto doc = load("hkdf_sha256_test.json");
  size_t n = each_test(doc, [](const json&, const json& t) {
    Bytes ikm = hex(t["ikm"]), salt = hex(t["salt"]), info = hex(t["info"]);
    size_t size = t["size"].get<size_t>();
    Secret prk = hkdf_extract(Hash::Sha256, salt, ikm);
    auto okm = hkdf_expand(Hash::Sha256, view(prk), info, size);
    auto both = hkdf(Hash::Sha256, salt, ikm, info, size);
    if (t["result"] == "valid") {
      ASSERT_TRUE(okm.ok()) << okm.error().text();
      EXPECT_EQ(Bytes(okm->begin(), okm->end()), hex(t["okm"]));
      ASSERT_TRUE(both.ok());
      EXPECT_EQ(Bytes(both->begin(), both->end()), hex(t["okm"]));
    } else {
      EXPECT_FALSE(okm.ok());
      EXPECT_FALSE(both.ok());
    }
  });
  EXPECT_EQ(n, doc["numberOfTests"].get<size_t>());
}

// Tags shorter than the hash are its leading bytes; a modified tag must not
// compare equal.
TEST(Wycheproof, HmacSha256) {
  auto doc = load("hmac_sha256_test.json");
  size_t n = each_test(doc, [](const json& g, const json& t) {
    size_t tag_len = g["tagSize"].get<size_t>() / 8;
    Bytes mac = hmac_sha256(hex(t["key"]), hex(t["msg"]));
    ASSERT_LE(tag_len, mac.size());
    mac.resize(tag_len);
    EXPECT_EQ(equal_ct(mac, hex(t["tag"])), t["result"] == "valid");
  });
  EXPECT_EQ(n, doc["numberOfTests"].get<size_t>());
}
