// The backup passphrase: strength as properties of the estimator's answer,
// the key derivation against Debian's argon2 program, the passphrase copy of
// the account key, suggestions, and the commands' refusals before any
// request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "account.h"
#include "api.h"
#include "app/backup.h"
#include "client/backup.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"
#include "text.h"

namespace lorvane {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::fresh_dir;
using testing::json_reply;

using Inputs = std::vector<std::string>;
// Strong enough for change_backup_passphrase_row to accept, so a refusal in a case that uses it
// has another cause. Single spaces between the words make it its own normalised form.
constexpr const char* kStrong = "glimmer trombone pewter ladle quarry";

TEST(PassphraseStrength, WhiteSpaceChangesNeitherScoreNorForm) {
  const std::vector<std::string> bases = {kStrong, "password1", "correct horse battery staple",
                                          "abacus", "x"};
  // Leading, trailing and repeated white space of several kinds, no-break
  // and ideographic spaces included.
  const std::vector<std::pair<std::string, std::string>> wrappings = {
      {" ", " "}, {"\t\n", "\r\n"}, {"\xc2\xa0", "\xe3\x80\x80"}, {"", "\xe2\x80\xa8"}};
  // Each inner space becomes a space, a tab and the wrapping's first string: with the tab-newline
  // wrapping, "correct horse" gets space, tab, tab, newline between its words. The bases are
  // already normalised, so the result must equal `base` and keep its score.
  for (const std::string& base : bases) {
    int score = estimate_passphrase_strength(base, {});
    for (const auto& [before, after] : wrappings) {
      std::string spaced = before;
      for (char c : base) {
        if (c == ' ')
          spaced += " \t" + before;
        else
          spaced += c;
      }
      spaced += after;
      SCOPED_TRACE(spaced);
      EXPECT_EQ(std::string(normalize_passphrase(spaced)), base);
      EXPECT_EQ(estimate_passphrase_strength(spaced, {}), score);
    }
  }
}

TEST(PassphraseStrength, WhiteSpaceAloneScoresZero) {
  for (const char* text : {"", " ", "\t\n ", "\xe3\x80\x80\xc2\xa0"}) {
    EXPECT_EQ(normalize_passphrase(text), "");
    EXPECT_EQ(estimate_passphrase_strength(text, Inputs{"anything"}), 0);
  }
}

TEST(PassphraseStrength, TheHandleInsideLowersIt) {
  const std::string handle = "quorbleflax.first.test";
  const std::string passphrase = "my " + handle + " pass";
  // Without inputs the handle counts as hard-to-guess text and the score is 4. Given as an input,
  // the same text becomes easy to guess and the score must drop.
  EXPECT_EQ(estimate_passphrase_strength(passphrase, {}), 4);
  EXPECT_LT(estimate_passphrase_strength(passphrase, Inputs{handle}), 4);
  // A handle that isn't in it changes nothing; empty inputs count as none.
  EXPECT_EQ(estimate_passphrase_strength(kStrong, Inputs{handle, ""}),
            estimate_passphrase_strength(kStrong, {}));
}

TEST(PassphraseStrength, ScoreFromGuesses) {
  // Each score starts exactly at its bound: 1004.9 guesses give 0 and 1005 give 1, with the next
  // steps at 1000005, 100000005 and 10000000005. Infinity (HUGE_VAL) must still give 4.
  const std::vector<std::pair<double, int>> cases = {
      {0, 0},           {1004.9, 0},    {1005, 1},      {1000004, 1},
      {1000005, 2},     {100000004, 2}, {100000005, 3}, {10000000004, 3},
      {10000000005, 4}, {1e300, 4},     {HUGE_VAL, 4}};
  for (const auto& [guesses, score] : cases)
    EXPECT_EQ(strength_score_for_guesses(guesses), score) << guesses;
}

// ---- Settings and key derivation

Argon2Settings settings(uint64_t m, uint64_t t, uint64_t p,
                        std::string_view salt = "sixteen byte slt") {
  // Copies exactly 16 bytes, so a shorter `salt` would be read past its end. As Argon2 takes them,
  // m is memory in KiB, t the number of passes and p the lanes.
  Argon2Settings s;
  std::copy(salt.begin(), salt.begin() + 16, s.salt.begin());
  s.m = m;
  s.t = t;
  s.p = p;
  return s;
}

TEST(PassphraseSettings, Limits) {
  constexpr const char* kOut = "the backup's passphrase settings are out of range";
  struct Case {
    uint64_t m, t, p;
    bool in_range;
  };
  // The bounds are m up to 1048576, t up to 16, p up to 4, and m at least 8 * p: for p = 4, 16
  // fails and 32 passes. Zero t or p is in range here and left to Argon2 to refuse. Cut to 32
  // bits, the last three rows would all read 65536, 3, 1, so the check has to see the full 64-bit
  // values.
  const std::vector<Case> cases = {{1048576, 16, 4, true},
                                   {1048577, 3, 1, false},
                                   {65536, 17, 1, false},
                                   {65536, 3, 5, false},
                                   {16, 1, 4, false},
                                   {32, 1, 4, true},
                                   {8, 1, 1, true},
                                   {7, 1, 1, false},
                                   {65536, 0, 1, true},
                                   {0, 1, 0, true},
                                   {(1ull << 32) + 65536, 3, 1, false},
                                   {65536, (1ull << 32) + 3, 1, false},
                                   {65536, 3, (1ull << 32) + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "/" + std::to_string(c.t) + "/" + std::to_string(c.p));
    lv::Status checked = check_passphrase_settings(settings(c.m, c.t, c.p));
    EXPECT_EQ(checked.ok(), c.in_range);
    if (c.in_range) continue;
    EXPECT_EQ(checked.error().text(), kOut);
    // The derivation applies the same limits itself, so a caller that skips the check still gets
    // the same refusal.
    auto key = derive_backup_key(settings(c.m, c.t, c.p), kStrong);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text(), kOut);
  }
  // In range, but Argon2 itself refuses: its own words follow "argon2: ".
  for (const Argon2Settings& s : {settings(64, 0, 1), settings(0, 1, 0), settings(4, 1, 0)}) {
    // With p = 0 the lower bound on m is 0 too, which lets m = 0 and m = 4 through the range
    // check; t has no lower bound there.
    auto key = derive_backup_key(s, kStrong);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text().rfind("argon2: ", 0), 0u) << key.error().text();
    EXPECT_GT(key.error().text().size(), 8u);
  }
}

// Debian's argon2 program (package argon2) on the same input: the raw hash in
// hex. The password goes through a file, never the command line.
std::string argon2_program(const Argon2Settings& s, std::string_view password) {
  std::filesystem::path file = fresh_dir("argon2") / "password";
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it. No newline is added, since it would be hashed as part of the password.
  std::ofstream(file, std::ios::binary) << password;
  std::string salt(s.salt.begin(), s.salt.end());
  // The salt is quoted because it can contain spaces; it must not hold a single quote or a zero
  // byte. -l 16 matches the size of the derived key, and -r prints the bare hex. With 2>&1 an
  // error, such as the program not being installed, shows up in the failed comparison.
  std::string command = "argon2 '" + salt + "' -id -v 13 -t " + std::to_string(s.t) + " -k " +
                        std::to_string(s.m) + " -p " + std::to_string(s.p) + " -l 16 -r < '" +
                        file.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
  }
  std::filesystem::remove_all(file.parent_path());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(DeriveBackupKey, EqualsTheArgon2Program) {
  struct Case {
    std::string typed, normalised;
    Argon2Settings s;
  };
  // The program gets the normalised text and derive_backup_key the typed one, so equal hashes show
  // that it normalises before hashing. The third literal is split before "caf" because those
  // letters are hex digits and would be read as part of the \x80 escape.
  const std::vector<Case> cases = {
      {"  glimmer   trombone\tpewter\nladle ", "glimmer trombone pewter ladle",
       settings(65536, 3, 1)},
      {kStrong, kStrong, settings(64, 1, 2, "another16bytesal")},
      {"\xc3\xa9t\xc3\xa9\xe3\x80\x80"
       "caf\xc3\xa9",
       "\xc3\xa9t\xc3\xa9 caf\xc3\xa9", settings(256, 2, 4)},
      {"x", "x", settings(8, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.normalised);
    auto key = derive_backup_key(c.s, c.typed);
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(lv::hex_encode(lv::ByteView(key->data(), key->size())),
              argon2_program(c.s, c.normalised));
    auto same = derive_backup_key(c.s, c.normalised);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, *key);
  }
  // Another salt, another key.
  auto a = derive_backup_key(settings(64, 1, 1, "aaaaaaaaaaaaaaaa"), kStrong);
  auto b = derive_backup_key(settings(64, 1, 1, "aaaaaaaaaaaaaaab"), kStrong);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(PassphraseCopy, OpensToTheAccountKeyWithItsOwnSettings) {
  Key16 account_key{};
  lv::random_fill(account_key);
  const std::string id = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
  Argon2Settings s = settings(64, 1, 1);
  lv::random_fill(s.salt);
  auto pkey = derive_backup_key(s, kStrong);
  ASSERT_TRUE(pkey.ok());
  auto copy = wrap_account_key_with_passphrase(id, *pkey, account_key, s);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->via, "passphrase");
  EXPECT_FALSE(copy->commit);
  EXPECT_EQ(copy->ct.size(), 16u + kSealOverhead);

  // As the homeserver hands it back.
  auto parsed = parse_key_wrap(write_key_wrap(*copy));
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(parsed->argon2);
  // The settings come from the parsed copy, not from `s`: besides the passphrase, the copy must
  // carry all that is needed to derive the key again.
  auto again = derive_backup_key(*parsed->argon2, std::string("  ") + kStrong + "\n");
  ASSERT_TRUE(again.ok());
  auto opened = unwrap_account_key(*parsed, id, *again);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, account_key);

  // One letter short. The derivation can't tell and succeeds; the wrong key shows up at the
  // unwrap.
  auto wrong = derive_backup_key(*parsed->argon2, "glimmer trombone pewter ladle quarr");
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(unwrap_account_key(*parsed, id, *wrong).ok());
  // Bound to the account: another id doesn't open it.
  EXPECT_FALSE(unwrap_account_key(*parsed, "gv:bbbbbbbbbbbbbbbbbbbbbbbb", *again).ok());
}

TEST(SuggestPassphrase, SixWordsOfTheList) {
  auto words = passphrase_words();
  ASSERT_EQ(words.size(), 7776u);
  EXPECT_EQ(words.front(), "abacus");
  EXPECT_EQ(words.back(), "zoom");
  std::set<std::string_view> list(words.begin(), words.end());
  EXPECT_EQ(list.size(), 7776u);
  // Its own copies: the views into each suggestion die with it.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = suggest_passphrase();
    ASSERT_FALSE(s.empty());
    // No space at either end, five in all and none doubled: together these checks leave exactly
    // six words.
    EXPECT_NE(s.front(), ' ');
    EXPECT_NE(s.back(), ' ');
    EXPECT_EQ(std::count(s.begin(), s.end(), ' '), 5) << s;
    EXPECT_EQ(s.find("  "), std::string::npos);
    for (std::string_view w : split_white_space(s)) {
      EXPECT_TRUE(list.count(w)) << w;
      seen.emplace(w);
    }
  }
  // 1,200 draws over 7,776 words: repeats are rare, a stuck source is not.
  EXPECT_GT(seen.size(), 1000u);
}

// ---- The commands

AccountState fake_account(const std::string& url, bool with_key) {
  // Sends nothing: `url` is just where the account's session would go. Without `with_key` the
  // account_key stays unset, as on a device that doesn't hold the key.
  const std::string id = "gv:zzzzzzzzzzzzzzzzzzzzzzzz";
  SigningKey device = SigningKey::generate();
  // Made from the device key, so this must come before the key is moved into the account state.
  auto mls = new_mls_identity(id, device, std::nullopt);
  AccountState a = new_account_state(fresh_dir("account"), new_api_session(url), "fake.test", id,
                                     "quorbleflax.fake.test", std::move(device), std::move(*mls));
  if (with_key) {
    Key16 k{};
    lv::random_fill(k);
    a.account_key = k;
  }
  return a;
}

TEST(PassphraseCommands, StrengthWithAndWithoutAnAccount) {
  Client empty(fresh_dir("empty"));
  const nlohmann::json with_handle = {{"passphrase", "my quorbleflax.fake.test pass"}};
  // With no account there is no handle to count against the passphrase, so it scores 4. The
  // signed-in client below has that very handle, and the same arguments must score less.
  auto unsigned_score = passphrase_strength_row(empty, with_handle);
  ASSERT_TRUE(unsigned_score.ok());
  EXPECT_EQ(*unsigned_score, 4);

  FakeServer server([](const FakeRequest&) { return FakeReply{404, "{}"}; });
  Client signed_in(fresh_dir("signed"));
  signed_in.account_state = fake_account(server.url(), true);
  auto score = passphrase_strength_row(signed_in, with_handle);
  ASSERT_TRUE(score.ok());
  EXPECT_LT(*score, 4);
  EXPECT_TRUE(server.requests().empty());

  // A missing passphrase, one that isn't a string and arguments that aren't an object all give the
  // same error.
  for (const nlohmann::json& bad : {nlohmann::json::object(), nlohmann::json{{"passphrase", 5}},
                                    nlohmann::json::array(), nlohmann::json("passphrase")}) {
    auto r = passphrase_strength_row(empty, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "missing argument \"passphrase\"");
  }
  auto suggested = suggest_passphrase_row(empty, nlohmann::json());
  ASSERT_TRUE(suggested.ok());
  EXPECT_TRUE(suggested->is_string());
}

TEST(PassphraseCommands, ChangeRefusesBeforeAnyRequest) {
  FakeServer server([](const FakeRequest&) { return FakeReply{200, "{}"}; });
  struct Case {
    bool account, key;
    nlohmann::json args;
    std::string error;
  };
  // The first row lacks a passphrase too, so its error shows that the account is checked before
  // the arguments. The fourth passphrase scores 4 without an account and is refused here for
  // containing the account's handle. The last one is strong, but there is no key to wrap.
  const std::vector<Case> cases = {
      {false, false, nlohmann::json::object(), "not signed in"},
      {true, true, nlohmann::json::object(), "missing argument \"passphrase\""},
      {true, true, {{"passphrase", "password1"}}, "that passphrase is too easy to guess"},
      {true,
       true,
       {{"passphrase", "my quorbleflax.fake.test pass"}},
       "that passphrase is too easy to guess"},
      {true, false, {{"passphrase", kStrong}}, "no account key on this device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Client client(fresh_dir("change"));
    if (c.account) client.account_state = fake_account(server.url(), c.key);
    auto r = change_backup_passphrase_row(client, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The server answers 200 to everything, so a request sent too early wouldn't fail by itself; the
  // empty list is what shows that none went out.
  EXPECT_TRUE(server.requests().empty());
}

TEST(PassphraseCommands, ChangeStoresACopyThatOpensToTheAccountKey) {
  FakeServer server([](const FakeRequest&) { return FakeReply{200, "{}"}; });
  Client client(fresh_dir("change"));
  client.account_state = fake_account(server.url(), true);
  auto r =
      change_backup_passphrase_row(client, {{"passphrase", std::string(" ") + kStrong + "  "}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_null());
  auto posts = server.requests_to("account/keys");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  // `set` points into `body`, so the parsed body is kept in a variable for as long as `set` is
  // used.
  JsonValue body = posts[0].json();
  const JsonValue* set = json_get(body, "set");
  ASSERT_TRUE(set);
  auto copy = parse_key_wrap(*set);
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  EXPECT_EQ(copy->via, "passphrase");
  ASSERT_TRUE(copy->argon2);
  // The settings a new copy is made with. They travel inside it and are used to open it, so a copy
  // made with other settings can still be opened.
  EXPECT_EQ(copy->argon2->m, 65536u);
  EXPECT_EQ(copy->argon2->t, 3u);
  EXPECT_EQ(copy->argon2->p, 1u);
  auto key = derive_backup_key(*copy->argon2, kStrong);
  ASSERT_TRUE(key.ok());
  auto opened = unwrap_account_key(*copy, client.account_state->id, *key);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, *client.account_state->account_key);

  // A second change draws a new salt.
  ASSERT_TRUE(change_backup_passphrase_row(client, {{"passphrase", kStrong}}).ok());
  posts = server.requests_to("account/keys");
  ASSERT_EQ(posts.size(), 2u);
  auto second = parse_key_wrap(*json_get(posts[1].json(), "set"));
  ASSERT_TRUE(second.ok());
  // The passphrase is the same both times, so the salt is what makes the two derived keys differ.
  EXPECT_NE(second->argon2->salt, copy->argon2->salt);
}

TEST(PassphraseCommands, ChangeReturnsTheHomeserversError) {
  FakeServer server(
      [](const FakeRequest&) { return testing::api_error_reply(503, "unavailable", "later"); });
  Client client(fresh_dir("change"));
  client.account_state = fake_account(server.url(), true);
  // A copy, not a reference, so a change to the key by the failing command would be caught.
  auto before = *client.account_state->account_key;
  auto r = change_backup_passphrase_row(client, {{"passphrase", kStrong}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("503"), std::string::npos) << r.error().text();
  EXPECT_EQ(*client.account_state->account_key, before);
}

TEST(BackupStatus, ElsewhereOnlyWhileOffAndAnotherDeviceWrites) {
  AccountState a = fake_account("http://127.0.0.1:9", false);
  const Key32 mine = a.device.public_key();
  Key32 other = mine;
  other[0] ^= 1;
  struct Case {
    bool on;
    std::optional<Key32> writer;
    bool elsewhere;
  };
  // `elsewhere` needs all of these: backup off here, a writer recorded, and that writer not this
  // device. The last row has another writer but backup is on here, so it stays false.
  const std::vector<Case> cases = {
      {false, std::nullopt, false}, {true, std::nullopt, false}, {false, mine, false},
      {true, mine, false},          {false, other, true},        {true, other, false},
  };
  for (const Case& c : cases) {
    a.backup.on = c.on;
    a.backup.last = 77;
    a.backup.pending = {"a", "b", "c"};
    // `a` is shared by the cases, so a row without a writer would otherwise see the one left by
    // the row before.
    a.account.backup.reset();
    if (c.writer) a.account.backup = BackupDevice{*c.writer, 12};
    BackupStatus s = backup_status(a);
    EXPECT_EQ(s.on, c.on);
    EXPECT_EQ(s.elsewhere, c.elsewhere);
    // 12 is the number stored beside the writer, so without a writer there is no seq. `last` and
    // `pending` don't depend on the row, and `pending` is a count: three names give 3.
    EXPECT_EQ(s.seq, c.writer ? std::optional<uint64_t>(12) : std::nullopt);
    EXPECT_EQ(s.last, 77u);
    EXPECT_EQ(s.pending, 3u);
  }
}

}  // namespace
}  // namespace lorvane
