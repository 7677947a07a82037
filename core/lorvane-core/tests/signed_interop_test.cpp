// Envelopes cross an independent Ed25519 and canonical-JSON peer (node's
// crypto and npm "canonicalize") in both directions.
#include <gtest/gtest.h>

#include "interop/node_peer.h"
#include "signed.h"

namespace lorvane {
namespace {

TEST(SignedInterop, OursVerifyThere) {
  if (!testing::node_available()) GTEST_SKIP() << "node is not installed";
  std::vector<std::string> lines;
  // The index also sets the length of the bytes member, 0 to 7, so every base64 remainder (0, 1 or
  // 2 bytes over) occurs.
  for (int i = 0; i < 8; ++i) {
    SigningKey k = SigningKey::generate();
    // The two non-ASCII names test the sort order. Canonical JSON sorts by UTF-16 units, where the
    // emoji's D83D comes before FF01, while their UTF-8 bytes sort the other way round.
    JsonValue body = json_object(
        {{"seq", json_uint(uint64_t(i))},
         {"text", json_text("\xF0\x9F\x98\x80 \"q\" \\ \t \xEF\xBC\x81")},
         {"\xEF\xBC\x81", JsonValue::integer(-kJsonMaxInteger)},
         {"\xF0\x9F\x98\x80", JsonValue::bytes(lv::Bytes(size_t(i), 0xfe))},
         {"nested", json_object({{"b", JsonValue::null()}, {"a", JsonValue::array()}})}});
    lines.push_back(envelope_json_text(*sign_object("app-message", body, k)));
  }
  // One forged: the body changed after signing.
  SignedEnvelope forged = *read_signed_envelope(*parse_json_bytes(lines[0]));
  // Key and signature stay as they were, so only the body no longer fits.
  forged.b = R"({"seq":1})";
  lines.push_back(envelope_json_text(forged));

  testing::ScratchDir dir;
  testing::write_lines(dir.path() / "in", lines);
  testing::run_peer({"verify", (dir.path() / "in").string(), (dir.path() / "out").string()});
  auto results = testing::read_lines(dir.path() / "out");
  ASSERT_EQ(results.size(), lines.size());
  // Stops before the last line, which is the forged one.
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(results[i], "ok") << lines[i];
  EXPECT_EQ(results.back(), "bad signature");
}

TEST(SignedInterop, TheirsVerifyHere) {
  if (!testing::node_available()) GTEST_SKIP() << "node is not installed";
  testing::ScratchDir dir;
  testing::run_peer({"sign", (dir.path() / "out").string()});
  auto lines = testing::read_lines(dir.path() / "out");
  // The lines are matched by position with the types below, so the count must be exact.
  ASSERT_EQ(lines.size(), 3u);
  const char* types[] = {"chain-entry", "app-message", "auth"};
  for (size_t i = 0; i < lines.size(); ++i) {
    auto parsed = parse_json_bytes(lines[i]);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    auto env = read_signed_envelope(*parsed);
    ASSERT_TRUE(env.ok()) << env.error().text();
    EXPECT_EQ(envelope_json_text(*env), lines[i]);  // their canonical text is ours
    // The body is a string inside the envelope, so its own canonical form needs this separate
    // check.
    EXPECT_EQ(*write_json_text(*parse_json_bytes(env->b)), env->b);
    EXPECT_TRUE(verify_signed(*env, types[i], *envelope_signer_key(*env)).ok()) << lines[i];
    SignedEnvelope other = *env;
    // The wanted type changes along with it, so the type check passes and the signature, which
    // covers the type, must fail.
    other.t = "x";
    EXPECT_EQ(verify_signed(other, "x", *envelope_signer_key(*env)).error().text(),
              "signed: bad signature");
  }
}

}  // namespace
}  // namespace lorvane
