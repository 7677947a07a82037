// Uploading media to a homeserver that answers what a well-behaved one never
// would: the upload is refused unless the reply names a 16-byte blob whose
// hash is the one of the bytes sent, and the request is the raw blob.
#include <gtest/gtest.h>

#include <string>

#include "api.h"
#include "client/media.h"
#include "client/mod.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::json_reply;

// Runs upload_media and fetch_media_file against a fake homeserver and checks both what they
// return and which requests the server saw. Each test starts a server whose handler fixes the
// reply, builds an account on that server's url, and then makes the call, so the server has to
// exist before the account. The honest reply is computed from the body that arrived, while the
// table of bad replies swaps in other builders of the same type and compares the exact error text.
AccountState account_on(const std::string& url) {
  const std::string id = "gv:zzzzzzzzzzzzzzzzzzzzzzzz";
  SigningKey device = SigningKey::generate();
  // The MLS identity is built from the device key, which is moved into the account state further
  // down, so this has to come first.
  auto mls = new_mls_identity(id, device, std::nullopt);
  ApiSession session = new_api_session(url);
  // The upload test expects this token back in the header as "Bearer tok-1", so the two change
  // together.
  session.set_token("tok-1");
  return new_account_state(testing::fresh_dir("upload"), std::move(session), "fake.test", id,
                           "me.fake.test", std::move(device), std::move(*mls));
}

// The reply's members built from the body the server received.
using ReplyFor = JsonValue (*)(const lv::Bytes& body);

// The id may be any 16 bytes, but the hash has to cover the body as received, ciphertext and tag
// together, and not the plaintext.
JsonValue honest(const lv::Bytes& body) {
  return json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                      {"sha256", JsonValue::bytes(lv::sha256(body))}});
}

TEST(MediaUpload, TheRequestIsTheSealedBlob) {
  FakeServer server([](const FakeRequest& r) { return json_reply(honest(lv::to_bytes(r.body))); });
  AccountState a = account_on(server.url());
  lv::Bytes plain = lv::random_bytes(1000);
  auto refs = upload_media(a, plain, "a.bin", "application/x-test");
  ASSERT_TRUE(refs.ok()) << refs.error().text();
  // A thousand bytes go out as one blob, hence one record here and one request below.
  ASSERT_EQ(refs->size(), 1u);
  auto sent = server.requests_to("media/upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  // Ciphertext and tag under the record's key with the zero nonce.
  ASSERT_EQ(sent[0].body.size(), plain.size() + kMediaTagSize);
  // The key is taken from the returned record, so opening the body with it shows that the record
  // is enough to decrypt what was sent.
  const lv::Bytes key = json_get_bytes(refs->front(), "key").value();
  auto opened = lv::aes_gcm_open(key, lv::Bytes(12, 0), {}, lv::to_bytes(sent[0].body));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ(json_get_text(refs->front(), "server").value(), "fake.test");
  // The size counts plaintext: 1000, although the body sent is longer by the tag.
  EXPECT_EQ(json_get_uint(refs->front(), "size").value(), 1000u);
  EXPECT_EQ(json_get_text(refs->front(), "name").value(), "a.bin");
  EXPECT_EQ(json_get_text(refs->front(), "mime").value(), "application/x-test");
}

TEST(MediaUpload, RefusesABadReply) {
  // The reply builder is a plain function pointer, so the lambdas in the table can't capture and
  // get all they need from the body.
  struct Case {
    const char* what;
    ReplyFor reply;
    const char* want;
  } cases[] = {
      {"no hash",
       [](const lv::Bytes&) {
         return json_object({{"id", JsonValue::bytes(lv::random_bytes(16))}});
       },
       "missing byte field \"sha256\""},
      {"hash as a number",
       [](const lv::Bytes&) {
         // A member of the wrong type gives the same error as an absent one.
         return json_object(
             {{"sha256", json_uint(3)}, {"id", JsonValue::bytes(lv::random_bytes(16))}});
       },
       "missing byte field \"sha256\""},
      {"other hash",
       [](const lv::Bytes& b) {
         lv::Bytes h = lv::sha256(b);
         // One flipped bit leaves the length as it was, so only comparing the contents can tell
         // the hashes apart.
         h[0] ^= 1;
         return json_object(
             {{"sha256", JsonValue::bytes(h)}, {"id", JsonValue::bytes(lv::random_bytes(16))}});
       },
       "the server stored something other than what was uploaded"},
      {"short hash",
       [](const lv::Bytes& b) {
         lv::Bytes h = lv::sha256(b);
         // What is left is a true prefix of the right hash. Comparing just the shorter length
         // would accept it, so the length has to count too.
         h.pop_back();
         return json_object(
             {{"sha256", JsonValue::bytes(h)}, {"id", JsonValue::bytes(lv::random_bytes(16))}});
       },
       "the server stored something other than what was uploaded"},
      {"no id",
       [](const lv::Bytes& b) {
         // The hash is right in this row and the next two, which leaves the id as the one thing to
         // refuse.
         return json_object({{"sha256", JsonValue::bytes(lv::sha256(b))}});
       },
       "missing byte field \"id\""},
      {"15-byte id",
       [](const lv::Bytes& b) {
         // One byte under 16 here and one byte over in the next row: the length has to be equal,
         // not just large enough.
         return json_object({{"sha256", JsonValue::bytes(lv::sha256(b))},
                             {"id", JsonValue::bytes(lv::random_bytes(15))}});
       },
       "the server answered with a bad media id"},
      {"17-byte id",
       [](const lv::Bytes& b) {
         return json_object({{"sha256", JsonValue::bytes(lv::sha256(b))},
                             {"id", JsonValue::bytes(lv::random_bytes(17))}});
       },
       "the server answered with a bad media id"},
      {"not an object", [](const lv::Bytes&) { return JsonValue::array(); },
       "missing byte field \"sha256\""},
  };
  for (const Case& c : cases) {
    // The handler holds c by reference, which lasts because the server is destroyed at the end of
    // the same pass.
    FakeServer server(
        [&](const FakeRequest& r) { return json_reply(c.reply(lv::to_bytes(r.body))); });
    AccountState a = account_on(server.url());
    auto refs = upload_media(a, lv::random_bytes(40), "x", "");
    ASSERT_FALSE(refs.ok()) << c.what;
    EXPECT_EQ(refs.error().text(), c.want) << c.what;
  }
}

TEST(MediaUpload, AServerErrorEndsTheUpload) {
  FakeServer server([](const FakeRequest&) { return testing::api_error_reply(413, "too-large"); });
  AccountState a = account_on(server.url());
  auto refs = upload_media(a, lv::random_bytes(10), "x", "");
  ASSERT_FALSE(refs.ok());
  // The pointer can be null, so it is asserted before the status is read. The 413 stays available
  // to callers as a number, not just as text.
  const ApiError* api = api_error_of(refs.error());
  ASSERT_NE(api, nullptr) << refs.error().text();
  EXPECT_EQ(api->status, 413);
}

TEST(MediaUpload, EmptyDataSendsNothing) {
  FakeServer server([](const FakeRequest& r) { return json_reply(honest(lv::to_bytes(r.body))); });
  AccountState a = account_on(server.url());
  auto refs = upload_media(a, {}, "x", "");
  // No data means no blobs: the call succeeds with an empty list, and the server isn't contacted
  // although it would have answered properly.
  ASSERT_TRUE(refs.ok());
  EXPECT_TRUE(refs->empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(MediaFetchId, ABadIdIsRefusedBeforeAnyRequest) {
  FakeServer server([](const FakeRequest&) { return FakeReply{200, ""}; });
  AccountState a = account_on(server.url());
  // The hash and the size agree with each other, zero bytes and the hash of nothing, so the
  // 20-byte id is what gets this record refused.
  JsonValue ref = json_object({{"server", json_text("fake.test")},
                               {"id", JsonValue::bytes(lv::random_bytes(20))},
                               {"key", JsonValue::bytes(lv::random_bytes(16))},
                               {"sha256", JsonValue::bytes(lv::sha256({}))},
                               {"size", json_uint(0)}});
  auto got = fetch_media_file(a, ref);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "bad media id");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace lorvane
