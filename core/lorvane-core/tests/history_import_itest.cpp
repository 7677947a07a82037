// Importing a history text against the loopback homeserver, which serves the
// signer's account chain: the lines that end an import, and which signed
// messages are taken, passed over or skipped.
#include <gtest/gtest.h>

#include "client/chats.h"
#include "client/history.h"
#include "lv/codec.h"
#include "signed.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

// Writes small history texts, runs import_history on them and checks the counts, the chats and the
// errors. A history is a header line followed by chat and msg lines, each a JSON object of its
// own, and the static helpers build one such line each. The homeserver is shared by the suite,
// while each test registers its own user so that the accounts don't mix. Registration has to come
// first, since a message is taken only if its key is on the signer's chain.
struct HistoryImport : ::testing::Test {
  static void SetUpTestSuite() {
    hs = new TestHomeserver("history.test");
    ASSERT_TRUE(hs->ok()) << hs->error();
  }
  static void TearDownTestSuite() {
    delete hs;
    hs = nullptr;
  }
  static TestHomeserver* hs;

  static std::string line(const JsonValue& v) { return write_json_text(v).value() + "\n"; }
  // Version 1 is the one the import accepts; a test passes 2 to be refused. The id must be that of
  // the importing account.
  static std::string header(const std::string& id, int64_t v = 1) {
    return line(json_object({{"t", json_text("history")},
                             {"v", JsonValue::integer(v)},
                             {"id", json_text(id)},
                             {"made", json_uint(1)}}));
  }
  // A "text" message of `from` in the direct chat with `peer`, signed by `key`.
  static std::string message(const std::string& peer, const std::string& from,
                             const SigningKey& key, uint64_t ts, const std::string& body) {
    // The message ID is the first 16 bytes of the SHA-256 of the body. Different bodies so get
    // different IDs, and the same body gets the same ID each time, without a counter.
    lv::Bytes id = lv::sha256(lv::to_bytes(body));
    id.resize(16);
    JsonValue content = json_object({{"t", json_text("text")},
                                     {"id", JsonValue::bytes(id)},
                                     {"body", json_text(body)},
                                     {"ts", json_uint(ts)}});
    // The timestamp stands twice, in the content and in the signed body around it, with the same
    // value.
    JsonValue signed_body =
        json_object({{"id", json_text(from)}, {"ts", json_uint(ts)}, {"c", std::move(content)}});
    SignedEnvelope env = sign_object("app-message", signed_body, key).value();
    // The chat value sits outside the signed envelope. It is the line and not the signature that
    // files a message under a chat.
    return line(json_object(
        {{"t", json_text("msg")}, {"chat", json_text(peer)}, {"msg", envelope_to_json(env)}}));
  }
  static lv::Result<HistoryCounts> import(AccountState& a, const std::string& text) {
    return import_history(a, lv::to_bytes(text));
  }
};
TestHomeserver* HistoryImport::hs = nullptr;

TEST_F(HistoryImport, LinesThatEndTheImport) {
  auto reg = testing::register_on(hs->url(), "hana");
  AccountState& a = reg.account();
  const std::string chat = line(json_object(
      {{"t", json_text("chat")}, {"chat", json_text("gv:x")}, {"kind", json_text("direct")}}));
  // want holds only the start of the error, and the comparison below cuts the error to that
  // length. After "isn't JSON: " come the parser's own words, which aren't pinned.
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"no header", chat, "history has to start with its header"},
      {"version 2", header(a.id, 2), "history format version 2 isn't supported"},
      {"other account", header("gv:someoneelse"), "that history belongs to another account"},
      {"not JSON", header(a.id) + "{\"t\":\n", "a history line isn't JSON: "},
      {"only a carriage return", "\n\r\n" + header(a.id), "a history line isn't JSON: "},
      {"no t", header(a.id) + "{}\n", "missing text field \"t\""},
      {"message without msg", header(a.id) + "{\"t\":\"msg\",\"chat\":\"gv:x\"}\n", "msg"},
  };
  // An import that ends on a line returns an error and no counts, unlike a message that is merely
  // skipped.
  for (const Case& c : cases) {
    auto got = import(a, c.text);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text().substr(0, c.want.size()), c.want) << c.what;
  }
}

TEST_F(HistoryImport, TakesASignedMessageOnceAndSkipsAForeignDevice) {
  auto reg = testing::register_on(hs->url(), "ivo");
  AccountState& a = reg.account();
  const std::string peer = "gv:peeraccount";
  const std::string chat = line(json_object({{"t", json_text("chat")},
                                             {"chat", json_text(peer)},
                                             {"kind", json_text("direct")},
                                             {"name", json_text("Pat")}}));
  // The message with the greater timestamp goes into the text first, so the order checked below
  // can only come from sorting.
  const std::string later = message(peer, a.id, a.device, 2000, "second");
  const std::string earlier = message(peer, a.id, a.device, 1000, "first");
  // A line may end in a carriage return before its line feed.
  const std::string text =
      header(a.id) + chat + later.substr(0, later.size() - 1) + "\r\n" + earlier;

  auto first = import(a, text);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->imported, 2u);
  EXPECT_EQ(first->skipped, 0u);
  EXPECT_EQ(first->chats, 1u);
  // The account keeps a direct chat under "d:" and the peer's identifier, while the history line
  // carries the bare identifier. Groups get "g:" in the same way.
  const Chat* c = find_chat(a.chats, "d:" + peer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "Pat");
  ASSERT_EQ(c->messages.size(), 2u);
  EXPECT_EQ(c->messages[0].body, "first");  // sorted by time
  EXPECT_EQ(c->messages[1].body, "second");
  // The signed envelopes are kept next to the readable messages, one for each and under the same
  // chat key.
  EXPECT_EQ(a.signed_originals["d:" + peer].size(), 2u);

  // The same lines again: already held, counted neither way.
  auto again = import(a, text);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->skipped, 0u);
  EXPECT_EQ(find_chat(a.chats, "d:" + peer)->messages.size(), 2u);

  // A key that was never on the chain is refused; so is a broken signature.
  std::string forged = message(peer, a.id, a.device, 3000, "forged");
  // The search text is 5 characters long, so adding 6 lands on the second character of the
  // signature. Flipping its lowest bit breaks the signature and leaves the rest of the line as it
  // was.
  forged[forged.find("\"s\":\"") + 6] ^= 1;
  auto foreign = import(
      a, header(a.id) + message(peer, a.id, SigningKey::generate(), 3000, "intruder") + forged);
  // Neither message ends the import: the call succeeds and counts both as skipped. The text has no
  // chat line, as the chat is held from the first import.
  ASSERT_TRUE(foreign.ok()) << foreign.error().text();
  EXPECT_EQ(foreign->imported, 0u);
  EXPECT_EQ(foreign->skipped, 2u);
  EXPECT_EQ(find_chat(a.chats, "d:" + peer)->messages.size(), 2u);
}

TEST_F(HistoryImport, GroupValuesNameTheirGroup) {
  auto reg = testing::register_on(hs->url(), "jo");
  AccountState& a = reg.account();
  const lv::Bytes group = lv::random_bytes(32);
  const std::string value = lv::base64url_encode(group);
  // Besides returning the key, the call creates the chat if need be, so find_chat sees it straight
  // away.
  auto id = check_history_chat(a, json_text(value), "group", "Team");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "g:" + value);
  const Chat* c = find_chat(a.chats, *id);
  ASSERT_NE(c, nullptr);
  // A group known only from a history text comes in as one the account has left, since the text
  // brings no membership with it.
  EXPECT_TRUE(c->left);
  EXPECT_EQ(c->name, "Team");
  // The kind decides how the value is read. A group needs one that decodes to a group ID, which
  // "gv:x" doesn't, and a direct chat needs text, which the number 3 isn't.
  EXPECT_EQ(check_history_chat(a, json_text("gv:x"), "group", "").error().text(),
            "a group chat without a group ID");
  EXPECT_EQ(check_history_chat(a, json_uint(3), "direct", "").error().text(),
            "a direct chat named by something other than an identifier");

  // A message filed under this group whose body names no group is skipped.
  lv::Bytes mid(16, 7);
  JsonValue body = json_object({{"id", json_text(a.id)},
                                {"ts", json_uint(5)},
                                {"c", json_object({{"t", json_text("text")},
                                                   {"id", JsonValue::bytes(mid)},
                                                   {"body", json_text("x")},
                                                   {"ts", json_uint(5)}})}});
  // Author, device key and signature are in order, so the skip counted below comes from the body
  // not naming the group.
  SignedEnvelope env = sign_object("app-message", body, a.device).value();
  auto got = import(a, header(a.id) + line(json_object({{"t", json_text("msg")},
                                                        {"chat", json_text(value)},
                                                        {"msg", envelope_to_json(env)}})));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->skipped, 1u);
  EXPECT_EQ(got->imported, 0u);
}

}  // namespace
}  // namespace lorvane
