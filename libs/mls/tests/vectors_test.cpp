// The harness itself: it must notice a wrong expectation, not just pass.
#include "vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {
// A file that cannot be opened yields an empty string, which the parse in the tests then rejects
// by throwing, so missing test data fails the test.
std::string read(const std::string& name) {
  std::ifstream in(std::string(LORVANE_TESTDATA_DIR) + "/mls/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(MlsVectors, AlteredExpectationsAreReportedAsFailures) {
  struct Case {
    const char* kind;
    const char* file;
    const char* pointer;
  } cases[] = {
      {"key-schedule", "key-schedule.json", "/0/epochs/1/membership_key"},
      {"secret-tree", "secret-tree.json", "/0/leaves/0/0/application_nonce"},
      {"transcript-hashes", "transcript-hashes.json", "/0/interim_transcript_hash_after"},
      {"crypto-basics", "crypto-basics.json", "/0/encrypt_with_label/ciphertext"},
      {"psk_secret", "psk_secret.json", "/3/psk_secret"},
  };
  for (const auto& c : cases) {
    auto doc = nlohmann::json::parse(read(c.file));
    nlohmann::json::json_pointer ptr(c.pointer);
    std::string hex = doc[ptr].get<std::string>();
    // The replaced digit is certain to differ and is still valid hex, so the case fails on the
    // value and not as malformed input.
    hex[0] = hex[0] == '0' ? '1' : '0';
    doc[ptr] = hex;
    auto out = mls::vectors::run_text(c.kind, doc.dump());
    ASSERT_TRUE(out.ok()) << c.kind;
    // Just one, because the other cases in the file are untouched.
    EXPECT_EQ(out->failed, 1u) << c.kind;
  }
}

TEST(MlsVectors, MessagesWithTrailingBytesFail) {
  auto doc = nlohmann::json::parse(read("messages.json"));
  nlohmann::json one = nlohmann::json::array({doc[0]});
  // Two more hex digits are one extra byte after a complete message.
  one[0]["commit"] = one[0]["commit"].get<std::string>() + "00";
  auto out = mls::vectors::run_text("messages", one.dump());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->failed, 1u);
  // An unknown kind or a document that is not an array is an error of the run, not a failed case.
  EXPECT_FALSE(mls::vectors::run_text("nonsense", "[]").ok());
  EXPECT_FALSE(mls::vectors::run_text("messages", "{}").ok());
}
