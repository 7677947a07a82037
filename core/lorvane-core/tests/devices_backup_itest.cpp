// The history backup against the loopback homeserver: enabling it with a
// suggested passphrase, what is due when, snapshots, restoring elsewhere by
// the passphrase, uploads that fail at every segment, and a homeserver that
// withholds the newest segments.
#include <gtest/gtest.h>

#include <set>

#include "app.h"
#include "client/account_keys.h"
#include "client/backup.h"
#include "client/chats.h"
#include "client/history.h"
#include "client/sync.h"
#include "support/homeserver.h"
#include "support/own_devices.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
using testing::failing_command;
using testing::run_command;

struct Backup : ::testing::Test {
  static void SetUpTestSuite() {
    hs = new TestHomeserver("backup.test", TestHomeserver::Options{{}, {"--test-switches"}});
    ASSERT_TRUE(hs->ok()) << hs->error();
  }
  static void TearDownTestSuite() {
    delete hs;
    hs = nullptr;
  }
  static TestHomeserver* hs;

  static constexpr const char* kPeer = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
  static inline const std::string kPeerChat = std::string("d:") + kPeer;

  // `n` text messages of the account in its chat with kPeer, recorded as
  // sent (and queued while the backup is on), each `size` characters long.
  static void say(AccountState& a, int n, size_t size = 20) {
    if (!find_chat(a.chats, kPeerChat)) {
      Chat chat;
      chat.peer = kPeer;
      insert_chat(a.chats, kPeerChat, std::move(chat));
    }
    for (int i = 0; i < n; ++i) {
      std::string body = "m" + std::to_string(next++) + " ";
      body.resize(size, 'x');
      JsonValue content = json_object({{"t", json_text("text")},
                                       {"id", JsonValue::bytes(lv::random_bytes(16))},
                                       {"body", json_text(body)},
                                       {"ts", json_uint(1000 + next)}});
      JsonValue signed_body = json_object(
          {{"id", json_text(a.id)}, {"ts", json_uint(1000 + next)}, {"c", std::move(content)}});
      record_signed_original(a, kPeerChat,
                             sign_object("app-message", signed_body, a.device).value());
    }
  }
  static inline int next = 0;

  // The bodies a restore on `reader` brings back, its chats emptied first.
  static std::set<std::string> restored(AccountState& reader,
                                        std::optional<std::string_view> passphrase = {}) {
    reader.chats.clear();
    reader.signed_originals.clear();
    auto n = restore_from_backup(reader, passphrase);
    EXPECT_TRUE(n.ok()) << n.error().text();
    std::set<std::string> out;
    if (const Chat* chat = find_chat(reader.chats, kPeerChat))
      for (const StoredMessage& m : chat->messages) out.insert(m.body.substr(0, m.body.find(' ')));
    return out;
  }
  static std::set<std::string> said(const AccountState& a) {
    std::set<std::string> out;
    for (const std::string& text : a.signed_originals.at(kPeerChat)) {
      SignedEnvelope e = read_signed_envelope(parse_json_bytes(text).value()).value();
      std::string body =
          json_get_text(*json_get(parse_json_bytes(e.b).value(), "c"), "body").value();
      out.insert(body.substr(0, body.find(' ')));
    }
    return out;
  }

  static std::vector<BackupSegment> listed(AccountState& a) {
    return list_backup_segments(a).value();
  }

  // From now on the homeserver's lists leave `omit` out and flag `flag`.
  static void tamper_list(std::vector<uint64_t> omit, std::vector<uint64_t> flag) {
    auto list = [](const std::vector<uint64_t>& seqs) {
      JsonValue out = JsonValue::array();
      for (uint64_t n : seqs) out.push_element(json_uint(n));
      return out;
    };
    auto r = call_client_api(new_api_session(hs->url()), "POST", "test/backup-list",
                             json_object({{"omit", list(omit)}, {"flag", list(flag)}}));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  static std::vector<std::string> notices(AccountState& a) {
    std::vector<std::string> out;
    for (const ClientEvent& e : a.runtime.events)
      if (const auto* alert = std::get_if<EvAccountAlert>(&e)) out.push_back(alert->text);
    a.runtime.events.clear();
    return out;
  }
  static std::string missing(const std::string& up_to, uint64_t says) {
    return "Part of your backup is missing: your server has segments up to " + up_to +
           ", but your account says " + std::to_string(says) +
           ". It lost or withheld the newest messages.";
  }

  static void fail_put_after(uint64_t n) {
    auto r = call_client_api(new_api_session(hs->url()), "POST", "test/fail-backup-put",
                             build_one_member_object("after", json_uint(n)));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
};
TestHomeserver* Backup::hs = nullptr;

TEST_F(Backup, EnabledWithASuggestedPassphraseAndRestoredOnAnotherDevice) {
  auto reg = testing::register_on(hs->url(), "ada");
  AccountState& a = reg.account();
  say(a, 3);
  EXPECT_TRUE(a.backup.pending.empty());  // off: nothing queues
  EXPECT_EQ(failing_command(reg.client, "enable_backup", {{"passphrase", "ada backup"}}),
            "that passphrase is too easy to guess. Use the suggested one, or a longer one.");
  const std::string passphrase = run_command(reg.client, "suggest_passphrase");
  run_command(reg.client, "enable_backup", {{"passphrase", passphrase}});
  EXPECT_EQ(listed(a), (std::vector<BackupSegment>{{0, true}}));
  say(a, 2);
  Json account = run_command(reg.client, "account");
  EXPECT_EQ(account["backup"], (Json{{"on", true},
                                     {"elsewhere", false},
                                     {"seq", 0},
                                     {"last", a.backup.last},
                                     {"pending", 2}}));
  run_command(reg.client, "backup_now");
  EXPECT_EQ(listed(a), (std::vector<BackupSegment>{{0, true}, {1, false}}));
  EXPECT_TRUE(a.backup.pending.empty());

  auto other = testing::second_device(a, testing::fresh_dir("other"));
  EXPECT_EQ(failing_command(*other, "restore_backup", {{"passphrase", "  "}}),
            "enter your backup passphrase");
  EXPECT_EQ(
      failing_command(*other, "restore_backup", {{"passphrase", "not the passphrase at all"}}),
      "that passphrase doesn't open your backup");
  EXPECT_EQ(run_command(*other, "restore_backup", {{"passphrase", "  " + passphrase + "\n"}}),
            Json(5));
  EXPECT_EQ(other->account_state->account_key, a.account_key);
  EXPECT_EQ(run_command(*other, "account")["backup"]["elsewhere"], true);

  // Switched off: the copy and the record go, the segments stay.
  run_command(reg.client, "disable_backup");
  EXPECT_FALSE(a.backup.on);
  EXPECT_FALSE(a.account.backup);
  EXPECT_EQ(listed(a).size(), 2u);
  EXPECT_EQ(failing_command(reg.client, "backup_now"), "the backup is off");
  auto third = testing::second_device(a, testing::fresh_dir("third"));
  EXPECT_EQ(failing_command(*third, "restore_backup", {{"passphrase", passphrase}}),
            "there's no backup passphrase on this account");
}

TEST_F(Backup, DueAtADayOrAMebibyteAndASnapshotEvery30Segments) {
  auto reg = testing::register_on(hs->url(), "bea");
  AccountState& a = reg.account();
  a.backup.on = true;
  say(a, 1);
  ASSERT_TRUE(flush_backup(a, false).ok());  // no record yet: a snapshot
  EXPECT_EQ(listed(a), (std::vector<BackupSegment>{{0, true}}));
  say(a, 1);
  ASSERT_TRUE(flush_backup(a, false).ok());
  EXPECT_EQ(listed(a).size(), 1u);  // not due
  const int64_t offset = clock_offset();
  set_clock_offset(offset + 86400);
  ASSERT_TRUE(flush_backup(a, false).ok());
  set_clock_offset(offset);
  EXPECT_EQ(listed(a).size(), 2u);
  say(a, 1, 1048575);  // a mebibyte with its line feed
  ASSERT_TRUE(flush_backup(a, false).ok());
  EXPECT_EQ(listed(a).size(), 3u);

  a.backup.since_snapshot = 29;
  say(a, 1);
  ASSERT_TRUE(flush_backup(a, true).ok());
  EXPECT_EQ(a.backup.since_snapshot, 30u);
  EXPECT_EQ(listed(a).back(), (BackupSegment{3, false}));
  say(a, 1);
  ASSERT_TRUE(flush_backup(a, true).ok());
  EXPECT_EQ(a.backup.since_snapshot, 0u);
  // The whole history again, the long line in a segment of its own.
  EXPECT_EQ(listed(a),
            (std::vector<BackupSegment>{
                {0, true}, {1, false}, {2, false}, {3, false}, {4, true}, {5, false}, {6, false}}));
  EXPECT_TRUE(a.backup.pending.empty());
}

TEST_F(Backup, UploadsFailingAtEverySegmentLoseNoMessage) {
  auto reg = testing::register_on(hs->url(), "cai");
  AccountState& a = reg.account();
  auto other = testing::second_device(a, testing::fresh_dir("reader"));
  AccountState& reader = *other->account_state;
  reader.account_key = a.account_key;
  say(a, 1200, 2000);  // about 2.5 MB: three segments
  a.backup.on = true;

  for (uint64_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("snapshot fails at segment " + std::to_string(k));
    fail_put_after(k);
    EXPECT_FALSE(compact_backup(a).ok());
    EXPECT_EQ(a.backup.since_snapshot, 30u);
    // No half snapshot to start from: nothing, or the last whole one.
    auto got = restored(reader);
    EXPECT_TRUE(got.empty() || got == said(a)) << got.size();
  }
  say(a, 3, 1000);
  ASSERT_TRUE(flush_backup(a, true).ok());  // the snapshot that was due
  EXPECT_EQ(a.backup.since_snapshot, 0u);
  EXPECT_EQ(restored(reader), said(a));

  for (uint64_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("flush fails at segment " + std::to_string(k));
    say(a, 1200, 2000);
    fail_put_after(k);
    EXPECT_FALSE(flush_backup(a, true).ok());
    EXPECT_FALSE(a.backup.pending.empty());
    ASSERT_TRUE(flush_backup(a, true).ok());
    EXPECT_TRUE(a.backup.pending.empty());
    EXPECT_EQ(restored(reader), said(a));
  }
}

TEST_F(Backup, WithheldSegmentsGiveTheMissingPartNotice) {
  auto reg = testing::register_on(hs->url(), "dov");
  AccountState& a = reg.account();
  a.backup.on = true;
  say(a, 2);
  ASSERT_TRUE(compact_backup(a).ok());
  say(a, 1);
  ASSERT_TRUE(flush_backup(a, true).ok());
  // The account data names segment 4; the homeserver lists up to 1.
  AccountData claimed = clone_account_data(a.account);
  claimed.backup->seq = 4;
  ASSERT_TRUE(write_account_data(a, claimed).ok());
  a.runtime.events.clear();
  auto n = restore_from_backup(a, std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);  // all held already
  ASSERT_EQ(a.runtime.events.size(), 1u);
  const auto* alert = std::get_if<EvAccountAlert>(&a.runtime.events[0]);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text,
            "Part of your backup is missing: your server has segments up to 1, but your account "
            "says 4. It lost or "
            "withheld the newest messages.");
}

// The homeserver leaves segments out of its list or flags a later one as a
// snapshot: the restore reads from the snapshot the account data names and
// says what is missing.
TEST_F(Backup, AServerThatHidesSegmentsCantDropHistoryUnseen) {
  auto reg = testing::register_on(hs->url(), "eli");
  AccountState& a = reg.account();
  auto other = testing::second_device(a, testing::fresh_dir("reader"));
  AccountState& reader = *other->account_state;
  reader.account_key = a.account_key;
  a.backup.on = true;
  say(a, 2);
  ASSERT_TRUE(compact_backup(a).ok());
  for (int i = 0; i < 3; ++i) {
    say(a, 1);
    ASSERT_TRUE(flush_backup(a, true).ok());
  }
  ASSERT_EQ(listed(a).size(), 4u);
  ASSERT_EQ(a.account.backup->snapshot, 0u);

  // Five messages: two in the snapshot, one in each later segment.
  struct Case {
    std::vector<uint64_t> omit, flag;
    std::string up_to;  // empty: nothing is missing
    size_t kept;
  } cases[] = {
      {{2}, {}, "1", 4},     // one from the middle
      {{3}, {}, "2", 4},     // the newest
      {{0}, {}, "none", 0},  // the snapshot itself, without which nothing reads
      {{}, {3}, "", 5},      // the newest flagged as a snapshot
      {{}, {1, 2}, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.omit) + " left out, " +
                 ::testing::PrintToString(c.flag) + " flagged");
    tamper_list(c.omit, c.flag);
    const std::set<std::string> got = restored(reader);
    if (c.up_to.empty()) {
      EXPECT_TRUE(notices(reader).empty());
    } else {
      EXPECT_EQ(notices(reader), std::vector<std::string>{missing(c.up_to, 3)});
    }
    EXPECT_EQ(got.size(), c.kept);
    for (const std::string& body : got) EXPECT_TRUE(said(a).contains(body)) << body;
  }
  tamper_list({}, {});
}

// A backup as it was written before the record named its snapshot: its
// segments carry no snapshot number and the record only its last segment.
// It is read by the list (the newest flagged segment that begins with a
// header), its holes are still seen, and the next upload starts a snapshot
// that names itself.
TEST_F(Backup, ABackupFromBeforeSnapshotsWereNamedIsReadAndContinued) {
  auto reg = testing::register_on(hs->url(), "fox");
  AccountState& a = reg.account();
  auto other = testing::second_device(a, testing::fresh_dir("reader"));
  AccountState& reader = *other->account_state;
  reader.account_key = a.account_key;
  a.backup.on = true;
  say(a, 2);
  ASSERT_TRUE(put_backup_segment(a, 0, build_history_snapshot(a), true).ok());
  a.backup.pending.clear();
  say(a, 1);
  ASSERT_TRUE(put_backup_segment(a, 1, a.backup.pending.at(0) + "\n", false).ok());
  a.backup.pending.clear();
  AccountData old = clone_account_data(a.account);
  old.backup->snapshot.reset();
  ASSERT_TRUE(write_account_data(a, old).ok());

  EXPECT_EQ(restored(reader), said(a));
  EXPECT_TRUE(notices(reader).empty());
  tamper_list({}, {1});
  EXPECT_EQ(restored(reader), said(a));
  EXPECT_TRUE(notices(reader).empty());
  tamper_list({1}, {});
  EXPECT_EQ(restored(reader).size(), 2u);
  EXPECT_EQ(notices(reader), std::vector<std::string>{missing("0", 1)});
  tamper_list({}, {});

  say(a, 1);
  ASSERT_TRUE(flush_backup(a, true).ok());
  EXPECT_EQ(listed(a).back().seq, 2u);
  EXPECT_EQ(a.account.backup->snapshot, 2u);
  EXPECT_EQ(restored(reader), said(a));
}

// Another device took the backup over while this one was away: its held
// record still names itself, but it doesn't write over the other's.
TEST_F(Backup, AWriterThatMissedATakeoverDoesntTakeItBack) {
  auto reg = testing::register_on(hs->url(), "gus");
  AccountState& a = reg.account();
  a.backup.on = true;
  say(a, 1);
  ASSERT_TRUE(flush_backup(a, true).ok());
  auto other = testing::second_device(a, testing::fresh_dir("taker"));
  AccountState& b = *other->account_state;
  b.account_key = a.account_key;
  ASSERT_TRUE(fetch_account_data(b).ok());
  ASSERT_TRUE(claim_backup_device(b).ok());
  ASSERT_EQ(a.account.backup->device, a.device.public_key());  // stale

  say(a, 1);
  ASSERT_TRUE(flush_backup(a, true).ok());
  EXPECT_FALSE(a.backup.on);
  EXPECT_EQ(listed(a).size(), 1u);
  ASSERT_TRUE(fetch_account_data(b).ok());
  EXPECT_EQ(b.account.backup->device, b.device.public_key());
  EXPECT_EQ(a.account.backup->device, b.device.public_key());
}

}  // namespace
}  // namespace lorvane
