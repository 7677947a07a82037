// Storing media blobs on the loopback homeserver and reading them back
// through their MediaRefs.
#include <gtest/gtest.h>

#include "api.h"
#include "client/media.h"
#include "client/mod.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "progress.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

// One homeserver serves the whole suite, so its accounts outlast a single test and each test
// registers under a name of its own.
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

  // Stores `plain` the way a sending device does and returns the record a
  // message would carry.
  static JsonValue upload(AccountState& a, const lv::Bytes& plain, std::string_view mime = "") {
    auto refs = upload_media(a, plain, "notes.txt", mime);
    EXPECT_TRUE(refs.ok()) << (refs.ok() ? "" : refs.error().text());
    if (!refs.ok() || refs->size() != 1) return JsonValue::map();
    return std::move(refs->front());
  }

  // Copies the record with one member replaced, or added if it wasn't there, so a test can spoil a
  // single detail and leave the rest valid. The new member goes last.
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
  // A single byte is the smallest file that makes a blob, since an empty one isn't uploaded at
  // all.
  for (size_t n : {size_t{1}, size_t{100000}}) {
    lv::Bytes plain = lv::random_bytes(n);
    JsonValue ref = upload(a, plain);
    auto got = fetch_media_file(a, ref);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, plain);
    auto parsed = read_media_ref(ref);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    // The record gives the size of the plaintext, not of the blob, which is longer by the tag.
    EXPECT_EQ(parsed->size, n);
    EXPECT_EQ(parsed->name, "notes.txt");
    EXPECT_FALSE(parsed->mime);
  }
}

TEST_F(MediaFetch, RefusesWhatDoesNotMatchItsRecord) {
  auto reg = testing::register_on(hs->url(), "max");
  AccountState& a = reg.account();
  // The record's hash covers the sealed blob. The rows below that change only the size or the key
  // therefore still pass the hash check and reach the later ones.
  const JsonValue ref = upload(a, lv::random_bytes(64));
  lv::Bytes other_hash = lv::sha256(lv::random_bytes(8));
  struct Case {
    const char* what;
    JsonValue ref;
    std::string want;
  } cases[] = {
      {"wrong hash", with(ref, "sha256", JsonValue::bytes(other_hash)),
       "the file doesn't match its hash"},
      {"short hash", with(ref, "sha256", JsonValue::bytes(lv::random_bytes(31))),
       "the file doesn't match its hash"},
      {"wrong size", with(ref, "size", json_uint(63)), "the file isn't the size its sender said"},
      // The key is looked at only once the download matched its hash.
      {"15-byte key", with(ref, "key", JsonValue::bytes(lv::random_bytes(15))), "bad file key"},
      {"other key", with(ref, "key", JsonValue::bytes(lv::random_bytes(16))),
       "couldn't decrypt: wrong key, or the server changed or swapped it"},
      {"no server", with(ref, "server", json_uint(1)), "missing text field \"server\""},
      {"no id", with(ref, "id", json_text("!!")), "missing byte field \"id\""},
      {"15-byte id", with(ref, "id", JsonValue::bytes(lv::random_bytes(15))), "bad media id"},
      {"server with /", with(ref, "server", json_text("a/b")), "bad media server"},
  };
  // Compares the full error text, which shows which check refused the record and so pins their
  // order. A key of the wrong length is named as such, while a wrong key of the right length only
  // fails when decrypting.
  for (const Case& c : cases) {
    auto got = fetch_media_file(a, c.ref);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text(), c.want) << c.what;
  }
}

TEST_F(MediaFetch, UploadKeepsTheRecordsMembers) {
  auto reg = testing::register_on(hs->url(), "mel");
  AccountState& a = reg.account();
  // An empty file succeeds with no records at all. It is uploaded directly because the helper
  // expects exactly one.
  auto none = upload_media(a, {}, "empty.txt", "text/plain");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());

  lv::Bytes plain = lv::random_bytes(300);
  JsonValue typed = upload(a, plain, "text/plain");
  auto read = read_media_ref(typed);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->server, a.server);
  EXPECT_EQ(read->mime, "text/plain");
  JsonValue untyped = upload(a, plain);
  // The member itself has to be missing; empty text would not pass.
  EXPECT_EQ(json_get(untyped, "mime"), nullptr);
  // Fresh key per blob, so the same bytes never make the same blob.
  EXPECT_NE(json_get_bytes(typed, "key").value(), json_get_bytes(untyped, "key").value());
  EXPECT_NE(json_get_bytes(typed, "sha256").value(), json_get_bytes(untyped, "sha256").value());
  EXPECT_EQ(fetch_media_file(a, untyped).value(), plain);
}

TEST_F(MediaFetch, AMissingBlobIsTheServersError) {
  auto reg = testing::register_on(hs->url(), "mo");
  AccountState& a = reg.account();
  // The random id has the right length of 16 bytes, so it passes the local check that refuses 15
  // and the request really reaches the server.
  JsonValue ref =
      with(upload(a, lv::random_bytes(20)), "id", JsonValue::bytes(lv::random_bytes(16)));
  auto got = fetch_media_file(a, ref);
  ASSERT_FALSE(got.ok());
  // The server's answer has to survive as an ApiError, so that callers can tell by its status that
  // the blob is missing.
  const ApiError* api = api_error_of(got.error());
  ASSERT_NE(api, nullptr) << got.error().text();
  EXPECT_EQ(api->status, 404);
}

// What a watched thread's transfers tell, and a stop that cuts them short.
struct RecordingWatch final : ProgressWatch {
  std::vector<std::pair<uint64_t, uint64_t>> bytes;
  bool stopped = false;
  // Keeps only the reports counted in bytes; other units are dropped.
  void progress(std::string_view unit, uint64_t done, uint64_t total) override {
    if (unit == "bytes") bytes.emplace_back(done, total);
  }
  bool cancelled() override { return stopped; }
};

TEST_F(MediaFetch, AWatchedTransferTellsItsBytesAndAStopCutsItShort) {
  auto reg = testing::register_on(hs->url(), "wes");
  AccountState& a = reg.account();
  const lv::Bytes plain = lv::random_bytes(3 << 20);
  // What travels is the sealed blob, so the expected totals are the 3,145,728 bytes of plaintext
  // plus the tag.
  const uint64_t blob = plain.size() + kMediaTagSize;
  RecordingWatch watch;
  // Applies to this thread only and is held by pointer, so it is replaced below and finally set to
  // null while both watches still exist.
  watch_this_thread(&watch);
  JsonValue ref;
  {
    // A span counts from its base: this upload is the second half of 2 blobs.
    TransferSpan span(blob, 2 * blob);
    ref = upload(a, plain);
  }
  ASSERT_FALSE(watch.bytes.empty());
  // The first report already stands at the span's base, before any byte of this upload is counted,
  // and the last one reaches the span's total.
  EXPECT_EQ(watch.bytes.front(), std::make_pair(blob, 2 * blob));
  EXPECT_EQ(watch.bytes.back(), std::make_pair(2 * blob, 2 * blob));
  // Equal neighbours are allowed, but the count may never go back.
  for (size_t i = 1; i < watch.bytes.size(); ++i)
    EXPECT_LE(watch.bytes[i - 1].first, watch.bytes[i].first);

  // A download counts its blob, of the size the server gives.
  watch.bytes.clear();
  auto got = fetch_media_file(a, ref);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, plain);
  ASSERT_FALSE(watch.bytes.empty());
  // The span above ended with its block, so the total here is this one blob again and not two.
  EXPECT_EQ(watch.bytes.back(), std::make_pair(blob, blob));

  // Stopped, the transfer ends with its kind; requests outside a transfer
  // still run, and nothing is told once the watch is gone.
  RecordingWatch stopping;
  stopping.stopped = true;
  watch_this_thread(&stopping);
  auto cut = fetch_media_file(a, ref);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), kTransferCancelled);
  {
    // Uploads have to stop in the same way as the download above, also inside a span.
    TransferSpan span(0, blob);
    auto refs = upload_media(a, plain, "again.bin", "");
    ASSERT_FALSE(refs.ok());
    EXPECT_EQ(refs.error().kind(), kTransferCancelled);
  }
  // Asks the watch of the calling thread, so the answer turns to false once that watch is removed
  // below.
  EXPECT_TRUE(work_cancelled());
  EXPECT_TRUE(call_client_api(a.session, "GET", "backup/list").ok());
  watch_this_thread(nullptr);
  EXPECT_FALSE(work_cancelled());
  // The count is taken after the watch is removed, and a full download must leave it unchanged.
  const size_t told = stopping.bytes.size();
  EXPECT_TRUE(fetch_media_file(a, ref).ok());
  EXPECT_EQ(stopping.bytes.size(), told);
}

}  // namespace
}  // namespace lorvane
