// The housekeeping's backup flush against the loopback homeserver: when the
// queue is due, how it is cut into segments, and what the account data says.
#include <gtest/gtest.h>

#include <cstring>

#include "account.h"
#include "api.h"
#include "client/account_keys.h"
#include "client/backup.h"
#include "client/chats.h"
#include "client/history.h"
#include "client/session.h"
#include "lv/crypto.h"
#include "signed.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

// Drives flush_backup and compact_backup for a registered account, then reads the stored segments
// back from the server, decrypts them and compares their text. The tests set the queue, the switch
// and the counters in a.backup directly, so what a flush should do follows from values visible in
// the test. Where segments are expected, compact_backup runs first: it writes segment 0, the
// snapshot that later segments name in their first line. The homeserver is shared by the suite,
// and each test registers its own handle there so that no test sees another's segments.
struct Flush : ::testing::Test {
  static void SetUpTestSuite() {
    hs = new TestHomeserver("backup.test");
    ASSERT_TRUE(hs->ok()) << hs->error();
  }
  static void TearDownTestSuite() {
    delete hs;
    hs = nullptr;
  }
  static TestHomeserver* hs;

  // The segments on the server as (seq, text).
  static std::vector<std::pair<uint64_t, std::string>> segments(AccountState& a) {
    std::vector<std::pair<uint64_t, std::string>> out;
    auto list = call_client_api(a.session, "GET", "backup/list");
    EXPECT_TRUE(list.ok());
    // The key is derived here step by step instead of being taken from the client, so a change to
    // the client's labels, hash or 16-byte lengths shows up as segments that no longer open.
    lv::Secret prk =
        lv::hkdf_extract(lv::Hash::Sha256, lv::view(std::string_view("gostavel backup")),
                         lv::ByteView(a.account_key->data(), 16));
    lv::Secret okm =
        lv::hkdf_expand(lv::Hash::Sha256, lv::view(prk), lv::view(std::string_view("segments")), 16)
            .value();
    Key16 key{};
    std::memcpy(key.data(), okm.data(), 16);
    for (const JsonValue& s : *json_get_array(*list, "segments").value()) {
      uint64_t seq = json_get_uint(s, "seq").value();
      auto got = call_client_api(a.session, "GET", "backup/get?seq=" + std::to_string(seq));
      // The account id and the sequence number are part of the associated data, so a segment
      // handed out under another number or for another account fails to open.
      std::string aad = write_json_text(JsonValue::array({json_text("gostavel backup"),
                                                          json_text(a.id), json_uint(seq)}))
                            .value();
      auto plain = open_account_data(key, lv::view(aad), json_get_bytes(*got, "ct").value());
      EXPECT_TRUE(plain.ok()) << seq;
      // A segment that doesn't open still gets an entry, with empty text, so the counts and
      // numbers the tests check stay in step with the server's list.
      out.emplace_back(seq, plain.ok() ? lv::to_string(*plain) : "");
    }
    return out;
  }
  // The line each segment begins with (after the header in a snapshot's
  // first): the snapshot it belongs to.
  static std::string mark(uint64_t snapshot) {
    // The line feed belongs to the mark and counts towards a segment's size: for snapshot 0 the
    // mark is 29 bytes.
    return "{\"snapshot\":" + std::to_string(snapshot) + ",\"t\":\"segment\"}\n";
  }
  static std::string unmarked(std::string text, uint64_t snapshot) {
    const std::string m = mark(snapshot);
    // The mark is searched for anywhere in the text, because in a snapshot's first segment the
    // header line stands before it.
    for (size_t at; (at = text.find(m)) != std::string::npos;) text.erase(at, m.size());
    return text;
  }
};
TestHomeserver* Flush::hs = nullptr;

TEST_F(Flush, OffEmptyOrNotDueDoesNothing) {
  auto reg = testing::register_on(hs->url(), "una");
  AccountState& a = reg.account();
  // Even with true as the second argument nothing is sent while the switch is off, and the line
  // stays queued.
  a.backup.pending = {"x"};
  ASSERT_TRUE(flush_backup(a, true).ok());  // off
  EXPECT_EQ(a.backup.pending.size(), 1u);
  a.backup.on = true;
  ASSERT_TRUE(compact_backup(a).ok());  // segment 0, the snapshot the flushes follow
  // With the last flush set to the present, the size of the queue decides the two calls below.
  a.backup.last = server_now();
  // 1,048,575 bytes with line feeds is not due yet; one more byte is.
  a.backup.pending = {std::string(1048574, 'a')};
  ASSERT_TRUE(flush_backup(a, false).ok());
  EXPECT_EQ(segments(a).size(), 1u);
  a.backup.pending = {std::string(1048575, 'a')};
  ASSERT_TRUE(flush_backup(a, false).ok());
  auto segs = segments(a);
  ASSERT_EQ(segs.size(), 2u);
  // The mark isn't part of the size that makes the queue due. Here it takes the segment to
  // 1,048,605 bytes, past 1 MiB, and the single line is still sent whole.
  EXPECT_EQ(segs[1].second, mark(0) + std::string(1048575, 'a') + "\n");
  EXPECT_TRUE(a.backup.pending.empty());
}

TEST_F(Flush, CutsTheQueueAndRecordsTheLastSegment) {
  auto reg = testing::register_on(hs->url(), "val");
  AccountState& a = reg.account();
  a.backup.on = true;
  ASSERT_TRUE(compact_backup(a).ok());  // segment 0
  // Set to a value other than zero so the check below can tell adding from overwriting: 3 plus the
  // four segments of this flush is 7.
  a.backup.since_snapshot = 3;
  const std::string big(600000, 'b');
  // With line feeds, "one", "two" and the first big line come to 600,009 bytes. The second big
  // line would take that past 1,048,576, so it opens segment 2. The 1,100,001-byte line fits with
  // nothing and goes alone into segment 3, which leaves "tail" for segment 4.
  a.backup.pending = {"one", "two", big, big, std::string(1100000, 'c'), "tail"};
  ASSERT_TRUE(flush_backup(a, true).ok());
  auto segs = segments(a);
  ASSERT_EQ(segs.size(), 5u);
  EXPECT_EQ(segs[1], std::make_pair(uint64_t{1}, mark(0) + "one\ntwo\n" + big + "\n"));
  EXPECT_EQ(segs[2], std::make_pair(uint64_t{2}, mark(0) + big + "\n"));
  EXPECT_EQ(segs[3].second.size(), mark(0).size() + 1100001u);  // a long line alone
  EXPECT_EQ(segs[4], std::make_pair(uint64_t{4}, mark(0) + "tail\n"));
  EXPECT_TRUE(a.backup.pending.empty());
  EXPECT_EQ(a.backup.since_snapshot, 7u);
  EXPECT_GT(a.backup.last, 0u);
  ASSERT_TRUE(a.account.backup);
  EXPECT_EQ(a.account.backup->seq, 4u);
  // The record names the writing device as well as the number. A flush that finds another device's
  // key there switches the backup off, as the last test shows.
  EXPECT_EQ(a.account.backup->device, a.device.public_key());
  // The record is on the server too, and numbering goes on from it.
  a.account.backup.reset();
  ASSERT_TRUE(fetch_account_data(a).ok());
  ASSERT_TRUE(a.account.backup);
  EXPECT_EQ(a.account.backup->seq, 4u);
  a.backup.pending = {"more"};
  ASSERT_TRUE(flush_backup(a, true).ok());
  EXPECT_EQ(segments(a).back(), std::make_pair(uint64_t{5}, mark(0) + "more\n"));
}

// A snapshot is the history text cut before a line that would take its
// segment past 1 MiB: every segment as full as whole lines allow.
TEST_F(Flush, SnapshotCutAtWholeLines) {
  auto reg = testing::register_on(hs->url(), "xan");
  AccountState& a = reg.account();
  const auto peer_of = [](int c) { return "gv:" + std::string(23, 'a') + char('b' + c); };
  for (int c = 0; c < 3; ++c) {
    Chat chat;
    chat.peer = peer_of(c);
    insert_chat(a.chats, "d:" + peer_of(c), std::move(chat));
  }
  // Each chat gets 300 messages. Bodies run from 500 to 4,499 bytes (n = 108 gives 4,496, n = 109
  // gives 533), over 2 MiB in all, hence at least three segments. The times repeat every seven
  // messages, so many are equal and the order among them has to come out the same in both builds
  // of the snapshot.
  for (int n = 0; n < 900; ++n) {
    const std::string peer = peer_of(n % 3);
    JsonValue content = json_object(
        {{"t", json_text("text")}, {"body", json_text(std::string(500 + n * 37 % 4000, 'x'))}});
    JsonValue body = json_object(
        {{"id", json_text(a.id)}, {"ts", json_uint(5000 - n % 7)}, {"c", std::move(content)}});
    a.signed_originals["d:" + peer].push_back(
        envelope_json_text(sign_object("app-message", body, a.device).value()));
  }
  a.backup.on = true;
  ASSERT_TRUE(compact_backup(a).ok());
  auto segs = segments(a);
  ASSERT_GE(segs.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& text = segs[i].second;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LE(text.size(), 1048576u);
    if (i + 1 < segs.size()) {
      const std::string next = unmarked(segs[i + 1].second, 0);
      // The next segment's first line, without its mark, must not have fitted into this one; the 1
      // is for its line feed, since find gives the position before it. The last segment has no
      // successor and may be short.
      EXPECT_GT(text.size() + next.find('\n') + 1, 1048576u) << i;
    }
    joined += unmarked(text, 0);
  }
  // The same text as built whole, but for the header's time.
  const std::string whole = build_history_snapshot(a);
  EXPECT_EQ(joined.substr(joined.find('\n')), whole.substr(whole.find('\n')));
}

TEST_F(Flush, AnotherWriterSwitchesItOffAndFailuresKeepTheQueue) {
  auto reg = testing::register_on(hs->url(), "wes");
  AccountState& a = reg.account();
  a.backup.on = true;
  // The key is not this device's, which makes the record another writer's. The flush then reports
  // success, but it turns the switch off and leaves the queue alone.
  a.account.backup = BackupDevice{Key32{9}, 5};
  a.backup.pending = {"kept"};
  ASSERT_TRUE(flush_backup(a, true).ok());
  EXPECT_FALSE(a.backup.on);
  EXPECT_EQ(a.backup.pending.size(), 1u);

  a.account.backup.reset();
  a.backup.on = true;
  a.backup.pending = {"first", "second"};
  // The server doesn't accept this token, so the flush fails. Both lines must still be queued in
  // their old order, or later segments would lose or reorder history.
  a.session.set_token(std::string("expired"));
  auto failed = flush_backup(a, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(a.backup.pending, (std::vector<std::string>{"first", "second"}));

  // The token is still the bad one, so the flush fails with this higher count too and must again
  // keep both lines.
  a.backup.since_snapshot = 30;
  EXPECT_FALSE(flush_backup(a, true).ok());
  EXPECT_EQ(a.backup.pending.size(), 2u);
}

}  // namespace
}  // namespace lorvane
