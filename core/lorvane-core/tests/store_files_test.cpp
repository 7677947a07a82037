// The record readers and writers of the profile files other than
// "state.json": chats, chains, profiles, the log, mls.json and drafts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "client/chats.h"
#include "client/store.h"
#include "lv/codec.h"
#include "mls.h"
#include "platform.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

// With the defaults, b64(3) is "AQEB", the bytes 01 01 01, so a test picks only a length to get a
// key of the right or the wrong size.
std::string b64(size_t n, uint8_t fill = 1) { return lv::base64url_encode(lv::Bytes(n, fill)); }

// The value() call means the text must be well-formed JSON; what these tests damage is the members
// and their types, not the syntax.
Chat parsed_chat(const std::string& record) {
  return read_chat_record(parse_json_bytes(record).value());
}
// Goes through a JSON value tree; append_chat_record writes the bytes directly, and later tests
// hold the two to the same result.
std::string written(const Chat& c) { return write_json_text(chat_record_json(c)).value(); }

TEST(ChatRecord, Defaults) {
  Chat g = parsed_chat("{\"kind\":\"group\"}");
  EXPECT_EQ(g.kind, ChatKind::group);
  EXPECT_TRUE(g.messages.empty());
  EXPECT_EQ(g.seen, 0u);
  // The kind is matched by exact case, and a text that isn't known falls back to a direct chat.
  EXPECT_EQ(parsed_chat("{\"kind\":\"Group\"}").kind, ChatKind::direct);
  // A record that isn't even an object reads as a default chat. The kind, the messages and the
  // seen count are written even when empty; other members at their defaults are left out.
  EXPECT_EQ(written(parsed_chat("7")), "{\"kind\":\"direct\",\"messages\":[],\"seen\":0}");
}

TEST(ChatRecord, SeenAndMessages) {
  // The second message has an empty body and still counts: a message needs a body that is a
  // string, not one with text in it.
  std::string four = "[{\"body\":\"a\"},{\"body\":\"\"},{\"body\":\"c\"},{\"body\":\"d\"}]";
  struct Case {
    std::string seen;
    uint64_t want;
  } cases[] = {
      {",\"seen\":9", 4}, {"", 4}, {",\"seen\":-3", 4}, {",\"seen\":2", 2}, {",\"seen\":\"2\"", 4}};
  // The seen count can't pass the number of messages, so 9 becomes 4. A count that is missing,
  // negative or a string reads as everything seen, also 4; only the 2 is taken as given.
  for (const Case& c : cases) {
    Chat chat = parsed_chat("{\"messages\":" + four + c.seen + "}");
    EXPECT_EQ(chat.seen, c.want) << c.seen;
    EXPECT_NE(written(chat).find("\"seen\":" + std::to_string(c.want)), std::string::npos);
  }
  // Bad entries are dropped one by one: the first has no body, the second a number for a body, the
  // third isn't an object. The good one after them survives.
  Chat mixed = parsed_chat("{\"messages\":[{\"id\":\"x\"},{\"body\":5},\"s\",{\"body\":\"ok\"}]}");
  ASSERT_EQ(mixed.messages.size(), 1u);
  EXPECT_EQ(mixed.messages[0].body, "ok");
}

TEST(ChatRecord, MembersThatComeInPairsOrSets) {
  // An applied entry needs a key of exactly 32 bytes; the 31-byte one is there to be refused.
  std::string h32 = "\"" + b64(32) + "\"", h31 = "\"" + b64(31) + "\"";
  // Of the six applied entries two survive. [4] has no key, -1 is no uint, 5 comes with a short
  // key and "x" is no array; the entry for 6 is kept although a third element follows its key.
  Chat c = parsed_chat(
      "{\"picture_mime\":\"image/png\",\"successor\":\"g:n\",\"send_receipts\":false,"
      "\"applied\":[[3," +
      h32 + "],[4],[-1," + h32 + "],[5," + h31 + "],\"x\",[6," + h32 +
      ",9]],"
      "\"approvals\":{\"k\":{\"deep\":[1,{\"a\":null}]}},\"group\":\"" +
      b64(3) + "\"}");
  // A picture and its type make one value: either half alone reads as no picture, and so is not
  // written back.
  EXPECT_FALSE(c.picture);
  ASSERT_TRUE(c.successor);
  // This pair isn't symmetric. A successor without its "successor_by" is kept with an empty second
  // half, while "successor_by" alone gives no successor.
  EXPECT_EQ(c.successor->second, "");
  // This setting has three states: true, false and unset. A false has to be written out, since
  // leaving it out would turn it into unset at the next read.
  EXPECT_EQ(c.send_receipts, false);
  ASSERT_EQ(c.applied.size(), 2u);
  EXPECT_EQ(c.applied[0].first, 3u);
  EXPECT_EQ(c.applied[1].first, 6u);
  EXPECT_EQ(c.group, lv::Bytes(3, 1));
  std::string w = written(c);
  EXPECT_EQ(w.find("picture"), std::string::npos);
  EXPECT_NE(w.find("\"successor\":\"g:n\",\"successor_by\":\"\""), std::string::npos);
  EXPECT_NE(w.find("\"send_receipts\":false"), std::string::npos);
  // Approvals are kept as the JSON they came as, nulls included, without a check of their shape.
  EXPECT_NE(w.find("\"approvals\":{\"k\":{\"deep\":[1,{\"a\":null}]}}"), std::string::npos);
  EXPECT_EQ(written(parsed_chat("{}")).find("send_receipts"), std::string::npos);
  EXPECT_FALSE(parsed_chat("{\"successor_by\":\"x\"}").successor);
  EXPECT_FALSE(parsed_chat("{\"picture\":\"AA\"}").picture);
}

TEST(StoredMessageRecord, ReactionsAndSets) {
  // One damaged message: a repeated and a non-string reactor, a reaction that isn't a list, a
  // negative time, a blob that isn't base64url and a text where a boolean belongs. Each costs only
  // itself; the message stays.
  Chat c = parsed_chat(
      "{\"messages\":[{\"body\":\"b\",\"reactions\":{\"\xF0\x9F\x91\x8D\":[\"gv:b\",\"gv:a\",\"gv:"
      "b\",5],"
      "\"t\":\"text\",\"\xE2\x9D\xA4\":[]},\"read_by\":[\"z\",\"a\",\"z\",1],\"ts\":-4,\"blob\":\"!"
      "!\","
      "\"files\":[{\"a\":1},2],\"out\":\"yes\"}]}");
  const StoredMessage& m = c.messages.at(0);
  EXPECT_EQ(m.reactions().size(), 2u);
  EXPECT_EQ(m.reactions().at("\xF0\x9F\x91\x8D"), (std::set<std::string>{"gv:a", "gv:b"}));
  // A reaction whose list is empty is kept as an empty set when read, though apply_reaction drops
  // an entry once its last reactor is gone.
  EXPECT_TRUE(m.reactions().at("\xE2\x9D\xA4").empty());
  EXPECT_EQ(m.read_by(), (std::set<std::string>{"a", "z"}));
  EXPECT_EQ(m.ts, 0u);
  EXPECT_TRUE(m.blob().empty());
  EXPECT_FALSE(m.out);
  // Files may be any JSON value, so the bare 2 is kept beside the object.
  EXPECT_EQ(m.files().size(), 2u);
  // Sets come out sorted and without repeats, and the blob that couldn't be read is left out
  // because it is empty.
  std::string w = write_json_text(stored_message_json(m)).value();
  EXPECT_EQ(w,
            "{\"body\":\"b\",\"files\":[{\"a\":1},2],\"from\":\"\",\"id\":\"\",\"out\":false,"
            "\"reactions\":{\"\xE2\x9D\xA4\":[],\"\xF0\x9F\x91\x8D\":[\"gv:a\",\"gv:b\"]},\"read_"
            "by\":[\"a\",\"z\"],\"ts\":0}");

  StoredMessage r;
  // The last argument says whether to remove. Adding the same reaction twice leaves one reactor.
  apply_reaction(r, "gv:a", "x", false);
  apply_reaction(r, "gv:a", "x", false);
  EXPECT_EQ(r.reactions().at("x").size(), 1u);
  // Removing a reaction nobody gave must not create an entry for "y", and removing the last
  // reactor must take "x" away; the final check would fail on either.
  apply_reaction(r, "gv:b", "y", true);
  apply_reaction(r, "gv:a", "x", true);
  EXPECT_TRUE(r.reactions().empty());
}

// A chats file with every member of a chat and of a message set, and a
// plain message beside them, reads and writes back to the same bytes by
// both writers: nothing is dropped, renamed or reordered.
TEST(ChatRecord, EveryMemberWritesBackTheSameBytes) {
  // The members stand in the writers' sorted order, so the bytes can be compared; a new member has
  // to go in at its sorted place. The seen count is 1 of 2 messages, which neither the limit nor
  // the default would produce.
  const std::string record =
      "{\"applied\":[[3,\"" + b64(32) +
      "\"]],\"approvals\":{\"req\":{\"x\":[1]}},\"ask_receipts\":true,"
      "\"fail_since\":10,\"frozen\":\"hub\",\"group\":\"AQID\",\"kind\":\"group\",\"leaving\":true,"
      "\"left\":true,"
      "\"messages\":[{\"add_state\":\"asked\",\"add_who\":\"gv:z\",\"ask_receipt\":true,\"blob\":"
      "\"CQk\","
      "\"body\":\"hi "
      "\\\"there\\\"\\n\",\"deleted\":true,\"delivery\":\"ZGVs\",\"edited\":true,\"files\":[{"
      "\"id\":\"f\"}],"
      "\"from\":\"gv:b\",\"id\":\"AAAA\",\"out\":true,\"previews\":[{\"url\":\"https://x\"}],"
      "\"reactions\":{\"x\":[],\"\xF0\x9F\x91\x8D\":[\"gv:b\",\"gv:c\"]},\"read_by\":[\"gv:b\","
      "\"gv:c\"],\"reply\":\"r\","
      "\"system\":true,\"ts\":123,\"unsupported\":true},"
      "{\"body\":\"plain\",\"from\":\"gv:a\",\"id\":\"BBBB\",\"out\":false,\"ts\":124}],"
      "\"name\":\"Team\",\"peer\":\"gv:p\",\"picture\":\"AQI\",\"picture_mime\":\"image/"
      "png\",\"receipted\":\"mid\","
      "\"seen\":1,\"send_receipts\":false,\"successor\":\"g:next\",\"successor_by\":\"gv:a\","
      "\"topic\":\"stuff\","
      "\"undecided_since\":11}";
  const std::string file = "{\"g:x\":" + record + "}";
  ChatMap chats = read_chats_file(lv::view(file));
  const Chat& c = chats.at("g:x");
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].reply(), "r");
  // A message without any of the rarer members must equal one whose extras were never touched, not
  // hold a record of empty ones.
  EXPECT_EQ(c.messages[1].extras, ExtrasBox{});
  EXPECT_EQ(written(c), record);
  lv::Bytes direct;
  ASSERT_TRUE(append_chat_record(c, direct).ok());
  EXPECT_EQ(lv::to_string(direct), record);
  lv::Bytes again = chats_file_bytes(chats).value();
  EXPECT_EQ(lv::to_string(again), file);
  EXPECT_EQ(read_chats_file(lv::view(again)), chats);
}

// The members kept out of line copy as values and compare as values.
TEST(StoredMessageRecord, ExtrasAreValues) {
  StoredMessage a;
  a.extras.change().reply = "r";
  StoredMessage b = a;
  EXPECT_EQ(a, b);
  // A change through the copy must not reach the message it was copied from.
  b.extras.change().reply = "s";
  EXPECT_EQ(a.reply(), "r");
  EXPECT_NE(a, b);
  // Once the last extra is cleared the message equals a fresh one, so a record that exists but
  // holds nothing must compare like no record at all.
  b.extras.change().reply.clear();
  EXPECT_EQ(b, StoredMessage{});
  // Assignment from a message without extras has to drop the reply that was there before.
  a = b;
  EXPECT_EQ(a.reply(), "");
  StoredMessage moved = std::move(b);
  EXPECT_EQ(moved, a);
}

// A reply alone is kept without a whole record of extras; either way the
// message reads, copies and compares the same.
TEST(StoredMessageRecord, AReplyAloneIsTheSameValue) {
  StoredMessage alone, whole;
  alone.extras.set_reply("r");
  whole.extras.change().reply = "r";
  EXPECT_EQ(alone, whole);
  EXPECT_EQ(alone.reply(), "r");
  StoredMessage copy = alone;
  EXPECT_EQ(copy, whole);
  // A later change of anything else keeps the reply.
  copy.extras.change().add_state = "open";
  EXPECT_EQ(copy.reply(), "r");
  EXPECT_NE(copy, whole);
  // Setting the reply works in both forms: one message already has a whole record of extras, the
  // other only the reply, and they must stay equal.
  whole.extras.set_reply("s");
  alone.extras.set_reply("s");
  EXPECT_EQ(alone, whole);
  alone.extras.set_reply("");
  EXPECT_EQ(alone, StoredMessage{});
}

// Ids up to 23 characters sit in the message, longer ones on the heap: both
// copy, move, compare and write back as the texts they are.
TEST(StoredMessageRecord, IdsOfAnyLength) {
  // The lengths stand on both sides of the limit: 22 and 23 fit in the message, 24 is the first on
  // the heap. 0 is the empty id.
  for (size_t n : {0, 1, 22, 23, 24, 200}) {
    const std::string text(n, 'a');
    MessageId id(text);
    EXPECT_EQ(id, text) << n;
    EXPECT_EQ(id.size(), n);
    MessageId copy = id;
    EXPECT_EQ(copy, id) << n;
    MessageId moved = std::move(copy);
    EXPECT_EQ(moved.view(), text) << n;
    // Assignment has to cross between the two kinds of storage: for 24 and 200 characters the id
    // goes from the heap to "b" in place and back to the heap.
    moved = "b";
    EXPECT_EQ(moved, "b") << n;
    moved = id;
    EXPECT_EQ(moved.str(), text) << n;
    // At 23 characters this compares an id held in place with one on the heap.
    EXPECT_NE(MessageId(text + "x"), id) << n;

    StoredMessage m;
    m.id = text;
    m.body = "x";
    Chat c;
    push_message(c, m);
    Chat back = parsed_chat(written(c));
    ASSERT_EQ(back.messages.size(), 1u) << n;
    EXPECT_EQ(back.messages[0].id, text) << n;
    // The pointers are compared, so the lookup must give the message inside the chat and not a
    // copy. For length 0 this also shows that an empty id can be looked up.
    EXPECT_EQ(indexed_message(back, text), &back.messages[0]) << n;
  }
}

TEST(StoredMessageRecord, TooDeepValuesDontSpoilTheFile) {
  auto nested = [](size_t depth) {
    JsonValue v = json_uint(1);
    for (size_t i = 0; i < depth; ++i) v = JsonValue::array({std::move(v)});
    return v;
  };
  ChatMap chats;
  Chat c;
  StoredMessage m;
  m.body = "x";
  // nested(n) is n + 1 deep: the deepest value that fits where the file keeps it.
  const size_t fits = kJsonMaxDepth - kKeptValueDepth;
  // Values are dropped singly: the first file is kept, the second is one level too deep, and the
  // preview goes, which leaves its list empty. The message itself stays.
  m.extras.change().files = {nested(fits), nested(fits + 1)};
  m.extras.change().previews = {nested(fits + 5)};
  c.messages = {m};
  chats["d:a"] = c;
  lv::Bytes file = chats_file_bytes(chats).value();
  // The parse matters most here: a single value written too deep would make the parser refuse the
  // whole file, and every chat in it would be lost.
  auto parsed = parse_json_bytes(lv::view(file));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ChatMap back = read_chats_file(lv::view(file));
  ASSERT_EQ(back.at("d:a").messages.at(0).files().size(), 1u);
  EXPECT_EQ(json_depth(back.at("d:a").messages[0].files()[0]), fits + 1);
  EXPECT_TRUE(back.at("d:a").messages[0].previews().empty());
}

TEST(ChatMapLookups, OrderAndGroups) {
  ChatMap chats;
  Chat a, b;
  a.group = lv::Bytes{1};
  b.group = lv::Bytes{1};
  // The result tells whether the key was there already: false for the first "g:a", true for the
  // second.
  EXPECT_FALSE(insert_chat(chats, "g:b", b));
  EXPECT_FALSE(insert_chat(chats, "g:a", a));
  EXPECT_TRUE(insert_chat(chats, "g:a", a));
  insert_chat(chats, "d:x", Chat{});
  // Both chats have the group {1}. The first by key is found, although "g:b" was put in first.
  EXPECT_EQ(find_chat_for_group(chats, lv::Bytes{1}), "g:a");
  EXPECT_FALSE(find_chat_for_group(chats, lv::Bytes{2}));
  EXPECT_TRUE(find_chat(chats, "d:x"));
  EXPECT_FALSE(find_chat(chats, "d:y"));
  // The offset is set to zero so that the note's time can be compared with this machine's clock.
  set_clock_offset(0);
  add_system_message(chats, "d:x", "@a added @b");
  // A note for a chat that doesn't exist is dropped and creates no chat, which the count of 3 at
  // the end confirms.
  add_system_message(chats, "d:none", "x");
  const StoredMessage& note = chats.at("d:x").messages.at(0);
  EXPECT_TRUE(note.system);
  EXPECT_EQ(note.body, "@a added @b");
  EXPECT_NEAR(double(note.ts), double(unix_now()), 2);
  EXPECT_EQ(chats.size(), 3u);
}

// The index is a cache: whatever happened to the messages since it was
// made (added, reordered, cut short), a lookup gives the first message of
// the id, or none.
TEST(ChatMapLookups, TheMessageIndexFollowsTheMessages) {
  // Two messages share the id "a", so the body tells which of them a lookup found.
  Chat c = parsed_chat(
      "{\"messages\":[{\"id\":\"a\",\"body\":\"1\"},{\"id\":\"b\",\"body\":\"2\"},"
      "{\"id\":\"a\",\"body\":\"3\"},{\"id\":\"c\",\"body\":\"4\"}]}");
  auto body_of = [&](std::string_view id) {
    // The lookup goes through a const chat, so it must notice by itself that the index is out of
    // date.
    const StoredMessage* m = indexed_message(std::as_const(c), id);
    return m ? m->body : "none";
  };
  EXPECT_EQ(body_of("a"), "1");
  EXPECT_EQ(body_of("c"), "4");
  EXPECT_EQ(body_of("x"), "none");
  StoredMessage d;
  d.id = "d", d.body = "5";
  push_message(c, d);
  EXPECT_EQ(body_of("d"), "5");
  // The vector is changed directly and nothing tells the index. The bodies now run 5, 4, 3, 2, 1,
  // so the first "a" is the one with "3".
  std::reverse(c.messages.begin(), c.messages.end());
  EXPECT_EQ(body_of("a"), "3");
  EXPECT_EQ(body_of("b"), "2");
  // Leaves only "d" and "c". The old places of "b" and "a" are past the end, and a lookup must not
  // follow them there.
  c.messages.resize(2);
  EXPECT_EQ(body_of("b"), "none");
  EXPECT_EQ(body_of("c"), "4");
  // Takes "d" off the front and puts it at the back, so there are 2 messages again, as at the last
  // lookup, but in the other order. A check of the count alone would miss that.
  c.messages.erase(c.messages.begin());
  push_message(c, d);
  EXPECT_EQ(body_of("c"), "4");
  EXPECT_EQ(body_of("d"), "5");
  EXPECT_EQ(indexed_message(c, "d"), &c.messages.back());
}

TEST(ChainsFile, DamagedAccountsAreLeftOut) {
  SigningKey k = SigningKey::from_seed(lv::Bytes(32, 3)).value();
  SignedEnvelope e = sign_object("chain-entry", json_object({{"seq", json_uint(0)}}), k).value();
  // An entry is stored as a JSON string that itself holds the envelope's JSON, so this text has
  // its quotes escaped.
  std::string text = write_json_text(json_text(envelope_json_text(e))).value();
  // A chain is kept whole or not at all: the 5 after a good entry costs "gv:a" its account. An
  // empty list is a valid chain, while a text in place of the list, or an entry that is no
  // envelope, is not.
  std::string file = "{\"gv:a\":[" + text + ",5],\"gv:b\":[" + text +
                     "],\"gv:c\":[],\"gv:d\":\"x\",\"gv:e\":[\"{}\"]}";
  auto chains = read_chains_file(lv::view(file));
  EXPECT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains.at("gv:b").at(0), e);
  EXPECT_TRUE(chains.at("gv:c").empty());
  EXPECT_EQ(lv::to_string(chains_file_bytes(chains).value()),
            "{\"gv:b\":[" + text + "],\"gv:c\":[]}");
  // A file that isn't an object, or has no bytes, reads as no chains rather than as an error.
  EXPECT_TRUE(read_chains_file(lv::view(std::string_view("[]"))).empty());
  EXPECT_TRUE(read_chains_file({}).empty());
}

TEST(ProfilesFile, Records) {
  SigningKey k = SigningKey::from_seed(lv::Bytes(32, 3)).value();
  auto profile = [&](JsonValue body) { return sign_object("profile", body, k).value(); };
  JsonValue links = JsonValue::array();
  // Seven links go in. The http one is refused, which leaves six, and only the first five are
  // kept, so the last is cut.
  for (const char* l :
       {"https://a.example", "http://b.example", "https://c.example", "https://d.example",
        "https://e.example", "https://f.example", "https://g.example"})
    links.push_element(json_text(l));
  // The text of 70 letters and a control character is cut to 64 letters, and the negative time
  // becomes 0 instead of failing the profile.
  ProfileRecord r =
      read_profile_record(profile(json_object({{"v", json_uint(0)},
                                               {"ts", JsonValue::integer(-1)},
                                               {"name", json_text(std::string(70, 'n') + "\x01")},
                                               {"links", std::move(links)},
                                               {"avatar", json_object({{"id", json_text("x")}})}})))
          .value();
  EXPECT_EQ(r.v, 0u);
  EXPECT_EQ(r.ts, 0u);
  EXPECT_EQ(r.name, std::string(64, 'n'));
  EXPECT_EQ(r.links,
            (std::vector<std::string>{"https://a.example", "https://c.example", "https://d.example",
                                      "https://e.example", "https://f.example"}));
  EXPECT_TRUE(r.avatar);
  // The version has no fallback: missing or negative, it fails the whole record.
  EXPECT_EQ(read_profile_record(profile(JsonValue::map())).error().text(),
            "missing uint field \"v\"");
  EXPECT_EQ(
      read_profile_record(profile(json_object({{"v", JsonValue::integer(-2)}}))).error().text(),
      "field \"v\" isn't a uint");

  std::map<std::string, ProfileRecord> map{{"gv:a", r}};
  lv::Bytes file = profiles_file_bytes(map).value();
  std::string with_bad = lv::to_string(file);
  // Position 1 is just after the opening brace, so a text that is no envelope and a number come
  // before the good profile. They are left out without harm to it.
  with_bad.insert(1, "\"gv:0\":\"{}\",\"gv:1\":5,");
  auto back = read_profiles_file(lv::view(with_bad));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at("gv:a"), r);
}

TEST(LogFile, TextsKept) {
  auto log =
      read_log_file(lv::view(std::string_view("{\"d:a\":[\"x\",5,\"y\"],\"d:b\":3,\"d:c\":[]}")));
  EXPECT_EQ(log.size(), 2u);
  // The 5 is dropped from its list, but a chat whose value isn't a list is dropped whole. An empty
  // list is kept.
  EXPECT_EQ(log.at("d:a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(lv::to_string(log_file_bytes(log).value()), "{\"d:a\":[\"x\",\"y\"],\"d:c\":[]}");
  EXPECT_TRUE(read_log_file(lv::view(std::string_view("{}"))).empty());
}

// The log's buffer is sized by json_string_size before anything is written:
// it must count every escape exactly as append_json_string writes it.
TEST(LogFile, EscapedTextsSizedExactly) {
  // Covers quotes and backslashes from JSON inside JSON, control bytes, the short escapes and
  // characters of several bytes. The length 4 is given because the text starts with a zero byte,
  // which would otherwise end it.
  const std::vector<std::string> texts{"",
                                       "plain",
                                       "{\"b\":\"{\\\"id\\\":1}\"}",
                                       std::string("\0\x01\x1f\x7f", 4),
                                       "\b\t\n\f\r",
                                       "caf\xc3\xa9 \xe2\x82\xac"};
  for (const std::string& t : texts) {
    lv::Bytes out;
    append_json_string(t, out);
    EXPECT_EQ(json_string_size(t), out.size()) << t;
  }
  // The chat id has quotes in it because keys are escaped too and must be counted the same way.
  std::map<std::string, std::vector<std::string>> log{{"d:\"q\"", texts}, {"g:x", {}}};
  lv::Bytes file = log_file_bytes(log).value();
  EXPECT_EQ(read_log_file(lv::view(file)), log);
}

TEST(MlsStateFile, DumpAndLoad) {
  MlsStorage s;
  EXPECT_EQ(lv::to_string(dump_mls_state(s)), "[]");
  ASSERT_TRUE(load_mls_state(s, dump_mls_state(s)).ok());
  EXPECT_EQ(s.size(), 0u);
  std::string a = lv::base64url_encode(lv::to_bytes("a")),
              b = lv::base64url_encode(lv::to_bytes("b"));
  // The second pair repeats the key "a", and the later value wins. An entry of three elements, a
  // value that isn't base64url and a bare number are skipped, so one pair is left.
  std::string file = "[[\"" + a + "\",\"" + b + "\"],[\"" + a + "\",\"" + a + "\"],[\"" + b +
                     "\",\"" + a + "\",\"" + a + "\"],[\"" + b + "\",\"!!\"],7]";
  ASSERT_TRUE(load_mls_state(s, lv::view(file)).ok());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.get(lv::to_bytes("a")), lv::to_bytes("a"));
  lv::Secret dumped = dump_mls_state(s);
  // The dump must already be in the form the general writer gives, so reading and writing it again
  // changes nothing.
  EXPECT_EQ(lv::to_string(dumped),
            write_json_text(parse_json_bytes(lv::view(dumped)).value()).value());
  EXPECT_EQ(load_mls_state(s, lv::view(std::string_view("{}"))).error().text(),
            "bad MLS state file");
  EXPECT_FALSE(load_mls_state(s, lv::view(std::string_view("[x"))).ok());
  // Both failed loads must leave the store as it was, with its one pair.
  EXPECT_EQ(s.size(), 1u);
}

TEST(Drafts, File) {
  // The process id keeps test runs at the same time out of each other's directory.
  fs::path dir = fs::path(::testing::TempDir()) / ("drafts-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EQ(read_drafts(dir), nlohmann::json::object());
  // A file that reads but isn't an object counts as no drafts, and the next save may replace it.
  // The file under a foreign key further down may not be replaced.
  ASSERT_TRUE(encrypt_profile_file(dir / "drafts.json", lv::view(std::string_view("[1]"))).ok());
  EXPECT_EQ(read_drafts(dir), nlohmann::json::object());
  ASSERT_TRUE(set_draft(dir, "d:b", "hello ").ok());
  ASSERT_TRUE(set_draft(dir, "d:a", std::string(25000, 'x')).ok());
  nlohmann::json d = read_drafts(dir);
  EXPECT_EQ(d["d:b"], "hello ");
  // A draft is cut to 20000 characters, not refused.
  EXPECT_EQ(d["d:a"].get<std::string>().size(), 20000u);
  // A draft of white space alone is removed, even with the wide space U+3000 in it, while the
  // space at the end of "hello " is kept.
  ASSERT_TRUE(set_draft(dir, "d:a", " \t\n\xE3\x80\x80").ok());
  EXPECT_EQ(lv::to_string(decrypt_profile_file(dir / "drafts.json").value()),
            "{\"d:b\":\"hello \"}");
  EXPECT_FALSE(fs::exists(dir / "drafts.tmp"));
  // The parser reports text it can't read, so a caller can tell that from a file without drafts.
  EXPECT_FALSE(parse_drafts_file(lv::view(std::string_view("{no"))));

  // Sealed under a key this process doesn't have: reads as empty, never replaced.
  set_profile_key(dir, lv::Secret(32, 1), PlainFiles::accept);
  // The save has to read the drafts already there, which were written while this directory had no
  // key; PlainFiles::accept is what allows that.
  ASSERT_TRUE(set_draft(dir, "d:c", "sealed").ok());
  set_profile_key(dir, lv::Secret(32, 2));
  EXPECT_EQ(read_drafts(dir), nlohmann::json::object());
  // This has to fail: the drafts read as empty here, so a save would replace them all with this
  // one.
  EXPECT_FALSE(set_draft(dir, "d:c", "overwrite?").ok());
  set_profile_key(dir, lv::Secret(32, 1));
  // With the first key back the draft is still there, so the refused save left the file alone.
  EXPECT_EQ(read_drafts(dir)["d:c"], "sealed");
  // The key belongs to the process, not to the test, so it is taken away again before the
  // directory goes.
  set_profile_key(dir, std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lorvane

namespace lorvane {
namespace {

TEST(ChatRecord, DirectWriterMatchesCanonicalWriter) {
  std::string h32 = "\"" + b64(32) + "\"";
  // One chat with nothing set and one with nearly everything. The approval keys U+FF21 and U+1F600
  // sort one way by bytes and the other way by UTF-16 units, where the second starts with D83D.
  const char* records[] = {
      "{}",
      "{\"kind\":\"group\",\"group\":\"AAEC\",\"name\":\"n\\u0001\\\"\\\\\",\"topic\":\"t\\n\","
      "\"picture_mime\":\"image/png\","
      "\"picture\":\"AA\",\"left\":true,\"leaving\":true,\"frozen\":\"f\",\"fail_since\":1,"
      "\"undecided_since\":2,"
      "\"approvals\":{\"\xEF\xBC\xA1\":1,\"\xF0\x9F\x98\x80\":2,\"b\":{\"z\":1,\"a\":2}},\"ask_"
      "receipts\":true,"
      "\"send_receipts\":true,\"receipted\":\"r\",\"successor\":\"s\",\"successor_by\":\"gv:x\","
      "\"seen\":1,\"peer\":\"p\"}",
  };
  for (const char* r : records) {
    Chat c = parsed_chat(r);
    // This is 2^53 - 1, the largest integer the file can hold; the chat called big below is one
    // past it.
    c.applied = {{9007199254740991ull, Key32{}}};
    StoredMessage m;
    m.body = "\x7f\xC3\xA9\t\x1f";
    m.id = "i", m.from = "f", m.out = true, m.ts = 5,
    m.system = m.edited = m.deleted = m.ask_receipt = m.unsupported = true;
    m.received.change() = {"", lv::Bytes{1}};
    MessageExtras& x = m.extras.change();
    x.reply = "re", x.add_state = "s";
    // The same two characters as reaction keys, since a writer that goes by byte order would put
    // them the wrong way round here too.
    x.reactions = {{"\xEF\xBC\xA1", {"b", "a"}}, {"\xF0\x9F\x98\x80", {}}};
    x.read_by = {"z", "y"};
    x.files = {json_object({{"b", json_uint(1)}, {"a", JsonValue::null()}})};
    x.previews = {json_text("p")};
    c.messages = {m, StoredMessage{}};
    lv::Bytes direct;
    ASSERT_TRUE(append_chat_record(c, direct).ok());
    EXPECT_EQ(lv::to_string(direct), write_json_text(chat_record_json(c)).value()) << r;
  }
  // What can't be kept fails as the general writer fails, with the text of
  // the first failure, whichever member's writer met it.
  auto with_file = [](Chat c, const JsonValue& file) {
    // The chat comes by value and the file is cloned, so each case gets its own and big can be
    // used twice.
    StoredMessage m;
    m.extras.change().files = {clone_json_value(file)};
    c.messages = {std::move(m)};
    return c;
  };
  const char* const range = "json: integer outside \xC2\xB1(2^53 \xE2\x88\x92 1)";
  Chat big;
  big.fail_since = 9007199254740992ull;
  const struct {
    const char* what;
    Chat chat;
  } refused[] = {
      {"an integer", big},
      {"a file's integer", with_file(Chat{}, json_uint(9007199254740992ull))},
      {"an integer, then a file's", with_file(big, json_uint(9007199254740992ull))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    lv::Bytes out;
    EXPECT_EQ(append_chat_record(c.chat, out).error().text(), range);
    EXPECT_EQ(write_json_text(chat_record_json(c.chat)).error().text(), range);
  }
  // A file nested too deeply to be kept is left out, by both.
  JsonValue deep = json_uint(1);
  // 70 arrays around a number make a value 71 deep, more than a chat can keep.
  for (int i = 0; i < 70; ++i) deep = JsonValue::array({std::move(deep)});
  lv::Bytes kept;
  ASSERT_TRUE(append_chat_record(with_file(Chat{}, deep), kept).ok());
  EXPECT_EQ(lv::to_string(kept),
            write_json_text(chat_record_json(with_file(Chat{}, deep))).value());

  // Ids beyond ASCII sort by UTF-16 units in the file, as the general writer does.
  ChatMap chats{{"d:\xEF\xBC\xA1", Chat{}}, {"d:\xF0\x9F\x98\x80", Chat{}}, {"d:a", Chat{}}};
  lv::Bytes file = chats_file_bytes(chats).value();
  EXPECT_EQ(file, lv::to_bytes(write_json_text(parse_json_bytes(lv::view(file)).value()).value()));
  // U+1F600 starts with the unit D83D, which is below FF21, so it comes first in the file although
  // its first byte F0 is above EF.
  EXPECT_LT(lv::to_string(file).find("\xF0\x9F\x98\x80"), lv::to_string(file).find("\xEF\xBC\xA1"));
}

}  // namespace
}  // namespace lorvane
