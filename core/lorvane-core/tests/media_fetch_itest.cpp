// Downloading one media blob from the loopback homeserver: the blob is
// sealed here the way a sending device does it, stored with a raw upload, and
// read back through its MediaRef.
#include <gtest/gtest.h>

#include "api.h"
#include "client/media.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

struct MediaFetch : ::testing::Test {
  static void SetUpTestSuite() {
    hs = new TestHomeserver("media.test");
    ASSERT_TRUE(hs->ok()) << hs->error();
  }
  static void TearDownTestSuite() {
    delete hs;
    hs = nullptr;
  }
  static TestHomeserver* hs;

  // Seals `plain` under a fresh key with the zero nonce, uploads it and
  // returns the record a message would carry.
  static JsonValue upload(AccountState& a, const lv::Bytes& plain) {
    lv::Bytes key = lv::random_bytes(16);
    lv::Bytes nonce(12, 0);
    lv::Bytes blob = lv::aes_gcm_seal(key, nonce, {}, plain).value();
    auto base = client_api_base(a.session);
    EXPECT_TRUE(base.ok());
    HttpHeaders headers = {{"Content-Type", "application/octet-stream"},
                           {"Authorization", "Bearer " + *a.session.token()}};
    auto reply = read_api_reply(http_request("POST", *base + "media/upload", headers, lv::ByteView(blob)));
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().text());
    JsonValue ref = JsonValue::map();
    ref.push_member("server", json_text(hs->name()));
    ref.push_member("id", JsonValue::bytes(json_get_bytes(*reply, "id").value()));
    ref.push_member("key", JsonValue::bytes(key));
    ref.push_member("sha256", JsonValue::bytes(lv::sha256(blob)));
    ref.push_member("size", json_uint(plain.size()));
    ref.push_member("name", json_text("notes.txt"));
    return ref;
  }

  static JsonValue with(const JsonValue& ref, std::string_view member, JsonValue value) {
    JsonValue out = JsonValue::map();
    for (const JsonMember& m : ref.as_map())
      if (m.key != member) out.push_member(m.key, clone_json_value(m.value));
    out.push_member(std::string(member), std::move(value));
    return out;
  }
};
TestHomeserver* MediaFetch::hs = nullptr;

TEST_F(MediaFetch, ReturnsThePlaintextOfAnUploadedBlob) {
  auto reg = testing::register_on(hs->url(), "mia");
  AccountState& a = reg.account();
  for (size_t n : {size_t{1}, size_t{100000}}) {
    lv::Bytes plain = lv::random_bytes(n);
    JsonValue ref = upload(a, plain);
    auto got = fetch_media_file(a, ref);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, plain);
    auto parsed = read_media_ref(ref);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->size, n);
    EXPECT_EQ(parsed->name, "notes.txt");
    EXPECT_FALSE(parsed->mime);
  }
}

TEST_F(MediaFetch, RefusesWhatDoesNotMatchItsRecord) {
  auto reg = testing::register_on(hs->url(), "max");
  AccountState& a = reg.account();
  const JsonValue ref = upload(a, lv::random_bytes(64));
  lv::Bytes other_hash = lv::sha256(lv::random_bytes(8));
  struct Case {
    const char* what;
    JsonValue ref;
    std::string want;
  } cases[] = {
      {"wrong hash", with(ref, "sha256", JsonValue::bytes(other_hash)), "the file doesn't match its hash"},
      {"short hash", with(ref, "sha256", JsonValue::bytes(lv::random_bytes(31))), "the file doesn't match its hash"},
      {"wrong size", with(ref, "size", json_uint(63)), "the file isn't the size its sender said"},
      // The key is looked at only once the download matched its hash.
      {"15-byte key", with(ref, "key", JsonValue::bytes(lv::random_bytes(15))), "bad file key"},
      {"other key", with(ref, "key", JsonValue::bytes(lv::random_bytes(16))),
       "couldn't decrypt: wrong key, or the server changed or swapped it"},
      {"no server", with(ref, "server", json_uint(1)), "missing text field \"server\""},
      {"no id", with(ref, "id", json_text("!!")), "missing byte field \"id\""},
  };
  for (const Case& c : cases) {
    auto got = fetch_media_file(a, c.ref);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text(), c.want) << c.what;
  }
}

TEST_F(MediaFetch, AMissingBlobIsTheServersError) {
  auto reg = testing::register_on(hs->url(), "mo");
  AccountState& a = reg.account();
  JsonValue ref = with(upload(a, lv::random_bytes(20)), "id", JsonValue::bytes(lv::random_bytes(16)));
  auto got = fetch_media_file(a, ref);
  ASSERT_FALSE(got.ok());
  const ApiError* api = api_error_of(got.error());
  ASSERT_NE(api, nullptr) << got.error().text();
  EXPECT_EQ(api->status, 404);
}

}  // namespace
}  // namespace lorvane
