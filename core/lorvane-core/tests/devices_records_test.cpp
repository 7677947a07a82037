// The records of the devices' side without a homeserver (or with a scripted
// one): link addresses as typed or scanned, the history snapshot, and which
// recovery copy of the account key is taken.
#include <gtest/gtest.h>

#include "account.h"
#include "client/account_keys.h"
#include "client/backup.h"
#include "client/chats.h"
#include "client/devices.h"
#include "client/history.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

// Starts from one formatted address and rewrites it in ways a person might type it. Each spelling
// must give back the same device key, and the hash and server just where the text carries them.
// The second half pins the exact error text for input that can't be read.
TEST(LinkAddress, TypedAndScannedFormsReadTheSame) {
  const SigningKey device = SigningKey::generate();
  Key32 hash{};
  // A hash that isn't zero, so a reader that found no hash but handed back a zeroed one would fail
  // the comparison below.
  hash.fill(7);
  const std::string shown = format_link_address(device.public_key(), hash, "home.test");
  // Skips the five characters of "link-" and stops before the at sign, which leaves the encoded
  // part with its dashes.
  std::string groups = shown.substr(5, shown.find('@') - 5);
  std::string upper = groups;
  // toupper is undefined for negative values, so each char goes through unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = groups;
  std::erase(bare, '-');
  // The short form encodes the 32 key bytes alone. With no hash behind them the address still
  // reads, but hpke_hash stays empty.
  const std::string short_form =
      "link-" + lv::base32_encode(lv::ByteView(device.public_key().data(), 32));
  struct Case {
    std::string typed;
    bool full;
    std::optional<std::string> server;
  } cases[] = {
      {shown, true, "home.test"},
      {"  " + upper + "@ HOME.test ", true, "home.test"},
      {"LINK " + bare.substr(0, 10) + " " + bare.substr(10), true, std::nullopt},
      {groups + "@", true, std::nullopt},  // an at sign at the end is no server part
      {short_form, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The ASSERT on the next line has to come before any use of read->, since a failed result
    // holds no address.
    auto read = read_link_address(c.typed);
    ASSERT_TRUE(read.ok()) << c.typed << ": " << read.error().text();
    EXPECT_EQ(read->device, device.public_key()) << c.typed;
    EXPECT_EQ(read->hpke_hash.has_value(), c.full) << c.typed;
    if (c.full) {
      EXPECT_EQ(*read->hpke_hash, hash);
    }
    EXPECT_EQ(read->server, c.server) << c.typed;
  }
  // Two kinds of refusal. Text that decodes to the wrong number of bytes has the wrong length:
  // nothing at all gives 0 bytes, eight characters of 5 bits give 5. Text that can't be decoded
  // doesn't look like a code: a lone character has 5 bits, too few for a byte, and "ab" has 10,
  // one byte and two bits over.
  struct Bad {
    std::string typed, error;
  } bad[] = {
      {"", "that link code is the wrong length"},
      {"link-", "that link code is the wrong length"},
      {"link-a\xC3\xA9", "that doesn't look like a link code"},
      {"a", "that doesn't look like a link code"},
      {"link-ab", "that doesn't look like a link code"},  // left-over bits that aren't zero
      {"link-aaaaaaaa", "that link code is the wrong length"},
      {short_form + "aaaaaaaa", "that link code is the wrong length"},
  };
  for (const Bad& b : bad) {
    auto read = read_link_address(b.typed);
    ASSERT_FALSE(read.ok()) << b.typed;
    EXPECT_EQ(read.error().text(), b.error) << b.typed;
  }
}

struct Snapshot : ::testing::Test {
  // Must stay above the account state: members are initialised in the order they are declared, and
  // the state is built from this key.
  SigningKey key = SigningKey::generate();
  AccountState a =
      new_account_state(testing::fresh_dir("snap"), new_api_session("http://127.0.0.1:9"),
                        "hs.test", "gv:aaaaaaaaaaaaaaaaaaaaaaaa", "me.hs.test", key,
                        new_mls_identity("gv:aaaaaaaaaaaaaaaaaaaaaaaa", key, std::nullopt).value());

  // A signed message from this account. Without ts or group the member is left out of the body
  // altogether, not written as null, which is how the tests get a message with no time.
  std::string envelope(std::optional<int64_t> ts, std::optional<lv::Bytes> group = std::nullopt) {
    JsonValue body =
        json_object({{"id", json_text(a.id)}, {"c", json_object({{"t", json_text("text")}})}});
    if (ts) body.push_member("ts", JsonValue::integer(*ts));
    if (group) body.push_member("group", JsonValue::bytes(*group));
    return envelope_json_text(sign_object("app-message", body, key).value());
  }
  // Parses each line of a snapshot. The text must end in a newline: without one, find gives npos,
  // and npos + 1 wraps round to 0, which would start the loop over.
  static std::vector<JsonValue> lines(const std::string& text) {
    std::vector<JsonValue> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      out.push_back(parse_json_bytes(text.substr(pos, end - pos)).value());
      pos = end + 1;
    }
    return out;
  }
};

TEST_F(Snapshot, HeaderChatLinesThenMessagesByTime) {
  // With no chats yet the snapshot is the header line alone. The value of "made" changes from run
  // to run, so just the text on both sides of it is compared.
  const std::string only = build_history_snapshot(a);
  EXPECT_TRUE(only.starts_with("{\"id\":\"gv:aaaaaaaaaaaaaaaaaaaaaaaa\",\"made\":")) << only;
  EXPECT_TRUE(only.ends_with(",\"t\":\"history\",\"v\":1}\n")) << only;

  Chat direct;
  direct.peer = "gv:bbbbbbbbbbbbbbbbbbbbbbbb";
  insert_chat(a.chats, "d:gv:bbbbbbbbbbbbbbbbbbbbbbbb", direct);
  Chat group;
  group.kind = ChatKind::group;
  group.name = "Team";
  group.group = lv::Bytes(32, 2);
  insert_chat(a.chats, "g:team", group);
  const std::string d5 = envelope(5), d_none = envelope(std::nullopt), d_neg = envelope(-3);
  // g_old names a group id of nines while the chat now holds one of twos. The snapshot is expected
  // to give that older id a chat line of its own, under the same name.
  const std::string g5 = envelope(5), g_old = envelope(1, lv::Bytes(32, 9));
  // Kept out of time order on purpose, with an entry that isn't JSON among them: it has to be
  // skipped without losing the others.
  a.signed_originals["d:gv:bbbbbbbbbbbbbbbbbbbbbbbb"] = {d5, "not json", d_none, d_neg};
  a.signed_originals["g:team"] = {g5, g_old};
  // No chat with this id was inserted, so its message must not appear in the snapshot.
  a.signed_originals["g:gone"] = {envelope(2)};

  std::vector<JsonValue> got = lines(build_history_snapshot(a));
  // One header, three chat lines (the direct chat and the group under its two ids) and five
  // messages: three direct, two from the group.
  ASSERT_EQ(got.size(), 9u);
  auto text = [](const JsonValue& v) { return write_json_text(v).value(); };
  EXPECT_EQ(text(got[1]), R"({"chat":"gv:bbbbbbbbbbbbbbbbbbbbbbbb","kind":"direct","t":"chat"})");
  const std::string stored = lv::base64url_encode(lv::Bytes(32, 2)),
                    older = lv::base64url_encode(lv::Bytes(32, 9));
  EXPECT_EQ(text(got[2]),
            R"({"chat":")" + stored + R"(","kind":"group","name":"Team","t":"chat"})");
  EXPECT_EQ(text(got[3]), R"({"chat":")" + older + R"(","kind":"group","name":"Team","t":"chat"})");
  // No ts and a negative one first, then by time; equal times in chat id order.
  std::vector<std::string> order;
  // Messages start at index 4, after the header and the three chat lines.
  for (size_t i = 4; i < got.size(); ++i) order.push_back(text(*json_get(got[i], "msg")));
  auto as_object = [&](const std::string& e) { return text(parse_json_bytes(e).value()); };
  // The message with no ts stands before the one at -3. Were a missing time sorted as 0 and -3 as
  // itself, these two would change places.
  EXPECT_EQ(order, (std::vector<std::string>{as_object(d_none), as_object(d_neg), as_object(g_old),
                                             as_object(d5), as_object(g5)}));
}

// A history large enough to be read by several threads comes out as one
// thread would write it: chat lines in chat order, then every message by
// time, equal times in chat and kept order.
TEST_F(Snapshot, ALargeHistoryInTheSameOrder) {
  std::vector<std::string> signed_texts;
  // 37 and 97 share no factor, so the times jump about (0, 37, 74, 14, ...) and run through all 97
  // values. Over 600 messages each time comes up six or seven times, which gives plenty of ties to
  // keep in order.
  for (int i = 0; i < 600; ++i) signed_texts.push_back(envelope((i * 37) % 97));
  Chat group;
  group.kind = ChatKind::group;
  group.group = lv::Bytes(32, 7);
  insert_chat(a.chats, "g:big", group);
  // 100 messages here and 600 in each of the 40 direct chats below make 24,100.
  a.signed_originals["g:big"] = {signed_texts.begin(), signed_texts.begin() + 100};
  struct Expected {
    int64_t ts;
    std::string chat, msg;
  };
  std::vector<Expected> expected;
  std::vector<std::string> chat_lines;
  for (int c = 0; c < 40; ++c) {
    // Two letters count the peers: 0 gives "aa", 25 "az", 26 "ba" and 39 "bn", so the ids are
    // distinct and sort in the order they are made.
    const std::string peer = "gv:" + std::string(22, 'p') + char('a' + c / 26) + char('a' + c % 26);
    Chat direct;
    direct.peer = peer;
    insert_chat(a.chats, "d:" + peer, direct);
    a.signed_originals["d:" + peer] = signed_texts;
  }
  // Goes through signed_originals in the container's own order, so the expected chat lines and the
  // ties between messages follow it.
  for (const auto& [id, texts] : a.signed_originals) {
    const Chat* chat = find_chat(a.chats, id);
    // The chat's address with its JSON quotes already on: the peer for a direct chat, the encoded
    // group id otherwise. These messages name no group themselves, so the chat's own id is the one
    // expected.
    const std::string where =
        chat->peer ? "\"" + *chat->peer + "\"" : "\"" + lv::base64url_encode(*chat->group) + "\"";
    // Written by hand with the members in alphabetical order. The group was given no name, and its
    // line has no "name" member.
    chat_lines.push_back("{\"chat\":" + where + ",\"kind\":\"" + (chat->peer ? "direct" : "group") +
                         "\",\"t\":\"chat\"}");
    for (const std::string& t : texts) {
      // The time is inside the signed body, which is JSON text of its own within the envelope,
      // hence the second parse.
      JsonValue body =
          parse_json_bytes(read_signed_envelope(parse_json_bytes(t).value()).value().b).value();
      expected.push_back({json_get(body, "ts")->as_integer(), where, t});
    }
  }
  // Has to be the stable sort: equal times must stay in the chat and kept order they were pushed
  // in, which std::sort doesn't promise.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Expected& x, const Expected& y) { return x.ts < y.ts; });

  const std::string text = build_history_snapshot(a);
  std::vector<std::string> got;
  // Starts behind the first newline, so the header line isn't counted.
  for (size_t pos = text.find('\n') + 1; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    got.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(got.size(), chat_lines.size() + expected.size());
  for (size_t i = 0; i < chat_lines.size(); ++i) EXPECT_EQ(got[i], chat_lines[i]) << i;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string want =
        "{\"chat\":" + expected[i].chat + ",\"msg\":" + expected[i].msg + ",\"t\":\"msg\"}";
    // ASSERT, so the first wrong line ends the test; one line out of place could otherwise report
    // thousands of failures.
    ASSERT_EQ(got[chat_lines.size() + i], want) << i;
    // Each line is the canonical form of what it holds.
    if (i % 5000 == 0) {
      EXPECT_EQ(write_json_text(parse_json_bytes(want).value()).value(), want);
    }
  }
}

// ---- Recovery copies of the account key

struct Copies : ::testing::Test {
  // What the fake server hands out as the account's key copies. The handler reads it anew at each
  // GET, so a test can change it between two loads.
  std::vector<JsonValue> items;
  // Serves the list on GET and answers anything else with an empty object. A POST is thus accepted
  // but leaves items as they were; posted() shows what was sent.
  testing::FakeServer server{[this](const testing::FakeRequest& r) {
    if (r.op() == "account/keys" && r.method == "GET") {
      JsonValue list = JsonValue::array();
      for (const JsonValue& i : items) list.push_element(clone_json_value(i));
      return testing::json_reply(build_one_member_object("items", std::move(list)));
    }
    return testing::FakeReply{200, "{}"};
  }};
  SigningKey device = SigningKey::generate();
  const std::string id = "gv:cccccccccccccccccccccccc";
  AccountState a = new_account_state(testing::fresh_dir("copies"), new_api_session(server.url()),
                                     "fake.test", id, "c.fake.test", device,
                                     new_mls_identity(id, device, std::nullopt).value());
  RecoverySeed seed = derive_recovery_seed(lv::random_bytes(16));
  RecoverySeed other = derive_recovery_seed(lv::random_bytes(16));
  // The key sealed in every copy. It is random, so finding it in the account means that a copy was
  // opened.
  Key16 real{};

  Copies() { lv::random_fill(real); }

  // Builds one stored copy of the real key. Another account id gives a copy whose commitment still
  // fits the seed but which won't open for this account.
  JsonValue copy(const RecoverySeed& under, std::string via, bool with_commit = true,
                 std::string_view account = "") {
    KeyWrap w;
    w.via = std::move(via);
    if (with_commit) w.commit = recovery_commitment(under, 1);
    std::array<uint8_t, 12> nonce{};
    // Copies under one seed share a wrapping key, so each needs a nonce of its own.
    lv::random_fill(nonce);
    // The account id, via and commit are authenticated along with the key, so via and commit must
    // be set before sealing.
    w.ct =
        seal_account_data(
            recovery_wrap_key(under), nonce,
            lv::view(account_key_wrap_aad(account.empty() ? id : account, w.via, w.commit)), real)
            .value();
    return write_key_wrap(w);
  }
  // All changes sent to the key list so far, in order. The record isn't cleared between loads in
  // the same test.
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to("account/keys"))
      if (r.method == "POST")
        out.push_back(json_get(r.json(), "set")
                          ? "set " + json_get_text(*json_get(r.json(), "set"), "via").value()
                          : "remove " + json_get_text(r.json(), "remove").value());
    return out;
  }
};

// The first copy has the right commitment but is bound to another account, so the load must go on
// to the next. That one opens and is stored again as "recovery" before "recovery-next" is removed,
// so a copy is in place throughout.
TEST_F(Copies, TheFirstThatOpensWinsAndOldFormsAreReplaced) {
  items.push_back(
      copy(seed, "recovery", true, "gv:dddddddddddddddddddddddd"));  // sealed for another account
  items.push_back(copy(seed, "recovery-next"));
  ASSERT_TRUE(load_account_keys(a, seed).ok());
  EXPECT_EQ(a.account_key, real);
  EXPECT_EQ(posted(), (std::vector<std::string>{"set recovery", "remove recovery-next"}));
}

TEST_F(Copies, RefusalsAndANewKeyOnlyWithoutAnyRecoveryCopy) {
  // The commitment fits this seed, yet the copy doesn't open: the served copy is blamed, not the
  // words.
  items = {copy(seed, "recovery", true, "gv:dddddddddddddddddddddddd")};
  EXPECT_EQ(load_account_keys(a, seed).error().text(),
            "your homeserver served an account key that doesn't match your recovery code");
  // Here the commitment itself belongs to another seed, which gets a different message.
  items = {copy(other, "recovery")};
  EXPECT_EQ(load_account_keys(a, seed).error().text(),
            "your account data is locked under another recovery code than this one, and can't be "
            "opened with it");
  // A commitment one byte short of 32 is refused as malformed.
  JsonValue short_commit = copy(seed, "recovery");
  for (auto& member : short_commit.as_map())
    if (member.key == "commit") member.value = JsonValue::bytes(lv::Bytes(31, 1));
  items = {short_commit};
  EXPECT_EQ(load_account_keys(a, seed).error().text(), "commit isn't a hash");
  // After three refusals there is still no key and nothing was posted. Making a new key at any of
  // these points would replace one that existing data may depend on.
  EXPECT_FALSE(a.account_key);
  EXPECT_TRUE(posted().empty());

  // A copy under "recovery-next" alone doesn't count as a recovery copy for this question.
  items = {copy(seed, "recovery-next")};
  EXPECT_FALSE(has_recovery_wrap(a).value());
  // With just a passphrase copy there is no recovery copy to lose, so a new key is made and
  // stored. It differs from the real one although that copy was sealed under this very seed.
  items = {copy(seed, "passphrase", false)};
  ASSERT_TRUE(load_account_keys(a, seed).ok());
  ASSERT_TRUE(a.account_key);
  EXPECT_NE(*a.account_key, real);
  EXPECT_EQ(posted(), (std::vector<std::string>{"set recovery"}));
}

}  // namespace
}  // namespace lorvane
