// Received application messages applied to a chat: stored texts and files,
// their updates, the readers that refuse malformed content, reactions, edits,
// receipts, the group contents, and kinds this device can't show.
#include <gtest/gtest.h>

#include "client/groups.h"
#include "groups_fixture.h"
#include "lv/codec.h"

using namespace lorvane;
using namespace lorvane::testing;

namespace {

// Appends the kind and a fixed time of 77 after the given fields, so a test that checks a stored
// or reported time expects 77. To test a missing or wrong "t" or "ts", build the map with
// json_object instead, as the malformed cases do.
JsonValue content(std::string t, std::initializer_list<JsonField> more = {}) {
  JsonValue c = json_object(more);
  c.push_member("t", json_text(t));
  c.push_member("ts", json_uint(77));
  return c;
}

// A reference that the readers accept as it stands; tests for bad ones break a single field. They
// reach it by position (0 is server, 1 is id, 4 is size), so reordering these fields would
// silently change what those tests break.
JsonValue media_ref(std::string name) {
  return json_object({{"server", json_text("hs.test")},
                      {"id", JsonValue::bytes(lv::Bytes(16, 1))},
                      {"key", JsonValue::bytes(lv::Bytes(16, 2))},
                      {"sha256", JsonValue::bytes(lv::Bytes(32, 3))},
                      {"size", json_uint(10)},
                      {"name", json_text(name)}});
}

lv::Bytes id_bytes(uint8_t n) { return lv::Bytes(16, n); }

// One account with two chats in its state, a direct one with the peer and a group. The members
// depend on their order: the chains are built from the keys, the state from this account's chain,
// and the chat ids from the peer's id.
struct ChatsApply : ::testing::Test {
  SigningKey device = key_from(1), peer_device = key_from(2);
  TestChain me{device, "me.test", 1000};
  TestChain peer{peer_device, "peer.test", 1000};
  AccountState state = state_for(me, device);
  std::string chat_id = "d:" + peer.id;
  // The same 32 bytes of 9 go into the chat's group field in the constructor, so the key and the
  // stored group id must be changed together.
  std::string group_chat = "g:" + lv::base64url_encode(lv::Bytes(32, 9));

  ChatsApply() {
    hold_chain(state, peer);
    // The kind keeps its default here, and GroupContents relies on this chat being treated as a
    // direct one.
    Chat d;
    d.peer = peer.id;
    d.group = lv::Bytes(32, 8);
    insert_chat(state.chats, chat_id, std::move(d));
    Chat g;
    g.kind = ChatKind::group;
    g.group = lv::Bytes(32, 9);
    insert_chat(state.chats, group_chat, std::move(g));
  }
  // There are three outcomes to tell apart: an error for refused content, success with no event
  // when there is nothing to report, and success with an event. The own flag also picks the sender
  // id, so the two can't disagree. A null chat means the direct chat.
  lv::Result<std::optional<ClientEvent>> apply(const JsonValue& c, bool own = false,
                                               const std::string* chat = nullptr) {
    return apply_app_message(state, chat ? *chat : chat_id, own ? me.id : peer.id, own, c);
  }
  // The result of the lookup is used unchecked, so the id must be one of the two chats the
  // constructor inserts. References to single messages shouldn't be held across another apply,
  // since storing a message can move the vector's elements.
  std::vector<StoredMessage>& messages(const std::string& id) {
    return state.chats.change(id)->messages;
  }
};

// Success gives "(ok)" whether or not there was an event, so a test can compare either outcome as
// plain text and a failure prints the actual reason.
std::string error_of(const lv::Result<std::optional<ClientEvent>>& r) {
  return r.ok() ? "(ok)" : r.error().text();
}

TEST_F(ChatsApply, TextsAreStoredOnceWithTheirUpdate) {
  JsonValue text = content("text", {{"id", JsonValue::bytes(id_bytes(1))},
                                    {"body", json_text("hi")},
                                    {"receipt", JsonValue::boolean(true)}});
  auto first = apply(text);
  // The first test is for an error, the second for an empty optional. Both must hold before the
  // double dereference below, which is why this asserts rather than expects.
  ASSERT_TRUE(first.ok() && *first);
  // This refers into first, which therefore has to outlive the checks. std::get throws if the
  // event is of another type, which also fails the test.
  const auto& ev = std::get<EvMessage>(**first);
  EXPECT_EQ(ev.from, "peer.test");
  EXPECT_EQ(ev.body, "hi");
  EXPECT_EQ(ev.ts, 77u);
  // Applying the same id a second time succeeds but gives no event and adds no message, so a
  // redelivered text is harmless.
  auto again = apply(text);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  ASSERT_EQ(messages(chat_id).size(), 1u);
  // The id arrives as 16 raw bytes and is stored as base64url text, the form that lookups and
  // receipts are compared in.
  EXPECT_EQ(messages(chat_id)[0].id, lv::base64url_encode(id_bytes(1)));
  EXPECT_TRUE(messages(chat_id)[0].ask_receipt);
  EXPECT_FALSE(messages(chat_id)[0].out);

  auto own = apply(
      content("text", {{"id", JsonValue::bytes(id_bytes(2))}, {"body", json_text("mine")}}), true);
  ASSERT_TRUE(own.ok() && *own);
  EXPECT_EQ(std::get<EvSent>(**own).body, "mine");
  // Index 1 holds only because the repeated text above added nothing. An own message gives EvSent
  // rather than EvMessage.
  EXPECT_TRUE(messages(chat_id)[1].out);
}

TEST_F(ChatsApply, AttachmentsAndPreviews) {
  JsonValue two = content("text", {{"id", JsonValue::bytes(id_bytes(1))},
                                   {"body", json_text("")},
                                   {"files", JsonValue::array({media_ref("a"), media_ref("b")})}});
  auto r = apply(two);
  ASSERT_TRUE(r.ok() && *r);
  // With an empty body the event carries a summary counting the files, while the stored body stays
  // empty. The summary is for the event alone.
  EXPECT_EQ(std::get<EvMessage>(**r).body, "\xF0\x9F\x93\x8E 2 files");
  EXPECT_EQ(messages(chat_id)[0].body, "");
  EXPECT_EQ(messages(chat_id)[0].files().size(), 2u);

  // The name is cleaned for display: the folders, the three escaped bytes and the leading dot all
  // go, which leaves "report.pdf".
  auto file = apply(content("file", {{"id", JsonValue::bytes(id_bytes(2))},
                                     {"ref", media_ref("docs/2024/\xE2\x80\xAE.report.pdf")}}));
  ASSERT_TRUE(file.ok() && *file);
  EXPECT_EQ(std::get<EvMessage>(**file).body, "\xF0\x9F\x93\x8E report.pdf");

  // Surplus previews are dropped rather than refused: five go in, the text is still accepted, and
  // three are stored. A preview with only a url is enough.
  JsonArray five;
  for (int i = 0; i < 5; ++i)
    five.push_back(json_object({{"url", json_text("https://x.test/" + std::to_string(i))}}));
  ASSERT_TRUE(apply(content("text", {{"id", JsonValue::bytes(id_bytes(3))},
                                     {"body", json_text("links")},
                                     {"previews", JsonValue::array(std::move(five))}}))
                  .ok());
  EXPECT_EQ(messages(chat_id).back().previews().size(), 3u);
}

TEST_F(ChatsApply, MalformedContentIsRefusedAndStoresNothing) {
  JsonValue bad_server = media_ref("a");
  bad_server.as_map()[0].value = json_text("hs.test/evil");
  JsonValue short_id = media_ref("a");
  short_id.as_map()[1].value = JsonValue::bytes(lv::Bytes(15, 1));
  JsonValue big = media_ref("a");
  // One byte more than 64 MiB, which is 64 * 1024 * 1024 = 67108864.
  big.as_map()[4].value = json_uint(67108865);
  struct Case {
    const char* name;
    JsonValue c;
    std::string want;
  };
  // The expected text shows which check refused the content, so the order of checks matters. The
  // "no time" case also lacks an id, yet the error names "ts", so the time is read before the
  // fields of the kind. A value that isn't a map fails like a map without "t".
  const Case cases[] = {
      {"not a map", json_text("text"), "missing text field \"t\""},
      {"no kind", json_object({{"ts", json_uint(1)}}), "missing text field \"t\""},
      {"kind not text", json_object({{"t", json_uint(1)}, {"ts", json_uint(1)}}),
       "missing text field \"t\""},
      {"no time", json_object({{"t", json_text("text")}}), "missing uint field \"ts\""},
      {"negative time", json_object({{"t", json_text("text")}, {"ts", JsonValue::integer(-1)}}),
       "field \"ts\" isn't a uint"},
      {"text without id", content("text", {{"body", json_text("x")}}), "missing byte field \"id\""},
      {"files not a list",
       content("text", {{"id", JsonValue::bytes(id_bytes(1))},
                        {"body", json_text("x")},
                        {"files", json_text("f")}}),
       "files isn't a list"},
      {"a media-ref with a slash",
       content("text", {{"id", JsonValue::bytes(id_bytes(1))},
                        {"body", json_text("x")},
                        {"files", JsonValue::array({std::move(bad_server)})}}),
       "a media-ref with a bad server"},
      {"a 15-byte media id",
       content("file", {{"id", JsonValue::bytes(id_bytes(1))}, {"ref", std::move(short_id)}}),
       "a malformed media-ref"},
      {"a file too large",
       content("file", {{"id", JsonValue::bytes(id_bytes(1))}, {"ref", std::move(big)}}),
       "a malformed media-ref"},
      {"a file without ref", content("file", {{"id", JsonValue::bytes(id_bytes(1))}}), "ref"},
      {"a preview that isn't a map",
       content("text", {{"id", JsonValue::bytes(id_bytes(1))},
                        {"body", json_text("x")},
                        {"previews", JsonValue::array({json_text("p")})}}),
       "a preview that isn't a map"},
      {"a preview title that isn't text",
       content("text", {{"id", JsonValue::bytes(id_bytes(1))},
                        {"body", json_text("x")},
                        {"previews", JsonValue::array({json_object(
                                         {{"url", json_text("u")}, {"title", json_uint(1)}})})}}),
       "a preview's title isn't text"},
      {"a 33-byte reaction",
       content("react", {{"target", JsonValue::bytes(id_bytes(1))},
                         {"emoji", json_text(std::string(33, 'x'))}}),
       "a reaction that isn't an emoji"},
  };
  // The cases share one state, so the single check after the loop covers them all. The reaction
  // case targets a message that was never stored, and still gives an error, so its length is
  // checked before the target is looked up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(apply(c.c)), c.want);
  }
  EXPECT_TRUE(messages(chat_id).empty());
}

TEST_F(ChatsApply, ReactionsEditsDeletionsAndReceipts) {
  ASSERT_TRUE(
      apply(content("text", {{"id", JsonValue::bytes(id_bytes(1))}, {"body", json_text("hi")}}))
          .ok());
  ASSERT_TRUE(apply(content("text", {{"id", JsonValue::bytes(id_bytes(2))},
                                     {"body", json_text("mine")},
                                     {"receipt", JsonValue::boolean(true)}}),
                    true)
                  .ok());
  // Message 1 is from the peer and message 2 from this account; the steps below build on each
  // other and on these two positions.
  auto target = [](uint8_t n) { return JsonValue::bytes(id_bytes(n)); };
  // 32 bytes is the longest reaction taken.
  std::string emoji(32, 'e');
  auto r = apply(content("react", {{"target", target(1)}, {"emoji", json_text(emoji)}}));
  ASSERT_TRUE(r.ok() && *r);
  // Reactions are kept per emoji as a set of account ids, not names. at() throws if the emoji was
  // not stored.
  EXPECT_EQ(messages(chat_id)[0].reactions().at(emoji), std::set<std::string>{peer.id});

  // Only the sender edits; this account isn't the sender of message 1.
  r = apply(content("edit", {{"target", target(1)}, {"body", json_text("changed")}}), true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  r = apply(content("edit", {{"target", target(1)}, {"body", json_text("changed")}}));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(messages(chat_id)[0].body, "changed");
  EXPECT_TRUE(messages(chat_id)[0].edited);

  // Deleting keeps the entry in the list, so index 0 is still message 1, but clears its body and
  // reactions. The reaction sent next is ignored without an error because the message is already
  // deleted.
  r = apply(content("delete", {{"target", target(1)}}));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_TRUE(messages(chat_id)[0].deleted);
  EXPECT_TRUE(messages(chat_id)[0].body.empty());
  EXPECT_TRUE(messages(chat_id)[0].reactions().empty());
  r = apply(content("react", {{"target", target(1)}, {"emoji", json_text("x")}}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(messages(chat_id)[0].reactions().empty());

  // A receipt up to the own message marks it read; one for an unknown id does nothing.
  r = apply(content("receipt", {{"upto", target(9)}}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // The peer's receipt adds the peer to the readers of the own message.
  r = apply(content("receipt", {{"upto", target(2)}}));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(messages(chat_id)[1].read_by(), std::set<std::string>{peer.id});
  // A receipt from this account is recorded on the chat instead, as the id up to which it has sent
  // one.
  r = apply(content("receipt", {{"upto", target(1)}}), true);
  EXPECT_EQ(find_chat(state.chats, chat_id)->receipted, lv::base64url_encode(id_bytes(1)));

  auto typing = apply(content("typing", {{"on", JsonValue::boolean(true)}}));
  ASSERT_TRUE(typing.ok() && *typing);
  EXPECT_TRUE(std::get<EvTyping>(**typing).on);
  // Typing reported by this account gives no event, unlike the peer's typing just above.
  EXPECT_FALSE(*apply(content("typing", {{"on", JsonValue::boolean(true)}}), true));
}

// A message that changes nothing leaves the chat unmarked, so the next save
// doesn't serialise it again; one that changes it marks it.
TEST_F(ChatsApply, OnlyAChangeMarksTheChatForTheNextSave) {
  auto target = [](uint8_t n) { return JsonValue::bytes(id_bytes(n)); };
  JsonValue text = content("text", {{"id", target(1)}, {"body", json_text("hi")}});
  ASSERT_TRUE(apply(text).ok());
  // This sets the chat's receipt position to message 1 in advance, so that the repeated own
  // receipt in the table has nothing left to change.
  ASSERT_TRUE(apply(content("receipt", {{"upto", target(1)}}), true).ok());
  struct Case {
    const char* what;
    JsonValue content;
    bool own;
    bool marks;
  };
  // The cases run in order on one state. The refused edit carries the same body "e" as the
  // accepted one at the end; had it been applied, the last case would have nothing to change and
  // its mark would be missing.
  const Case cases[] = {
      {"typing", content("typing", {{"on", JsonValue::boolean(true)}}), false, false},
      {"a repeated text", clone_json_value(text), false, false},
      {"a reaction to an unknown message",
       content("react", {{"target", target(9)}, {"emoji", json_text("x")}}), false, false},
      {"an edit by someone else",
       content("edit", {{"target", target(1)}, {"body", json_text("e")}}), true, false},
      {"a receipt for an unknown message", content("receipt", {{"upto", target(9)}}), false, false},
      {"the own receipt repeated", content("receipt", {{"upto", target(1)}}), true, false},
      {"a reaction", content("react", {{"target", target(1)}, {"emoji", json_text("x")}}), false,
       true},
      {"an edit", content("edit", {{"target", target(1)}, {"body", json_text("e")}}), false, true},
  };
  for (const Case& c : cases) {
    // Cleared before each case, since the setup or an earlier case may have set it and the flag
    // would then say nothing about this one.
    state.chats.at(chat_id).saved.touched = false;
    ASSERT_TRUE(apply(c.content, c.own).ok()) << c.what;
    EXPECT_EQ(state.chats.at(chat_id).saved.touched, c.marks) << c.what;
  }
}

TEST_F(ChatsApply, GroupContents) {
  // In a direct chat a group kind is a message this device can't show.
  auto r = apply(
      content("add-request", {{"id", JsonValue::bytes(id_bytes(4))}, {"who", json_text("gv:x")}}));
  ASSERT_TRUE(r.ok() && *r);
  ASSERT_EQ(messages(chat_id).size(), 1u);
  EXPECT_TRUE(messages(chat_id)[0].unsupported);
  EXPECT_EQ(messages(chat_id)[0].id, lv::base64url_encode(id_bytes(4)));

  // Values change silently while the chat holds only notes.
  r = apply(content("group-meta", {{"name", json_text("Climbing")},
                                   {"topic", json_text("")},
                                   {"avatar", JsonValue::null()}}),
            false, &group_chat);
  // There is an event even though no message is stored, so the new name can be reported without a
  // note in the chat.
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(find_chat(state.chats, group_chat)->name, "Climbing");
  EXPECT_TRUE(messages(group_chat).empty());
  // The same values again: nothing.
  r = apply(content("group-meta", {{"name", json_text("Climbing")}}), false, &group_chat);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);

  // An add request is kept open and then noted changes appear.
  r = apply(
      content("add-request", {{"id", JsonValue::bytes(id_bytes(5))}, {"who", json_text(peer.id)}}),
      false, &group_chat);
  ASSERT_TRUE(r.ok() && *r);
  // From here the group chat holds a message that isn't a note, which is what makes the changes
  // below leave notes.
  EXPECT_EQ(messages(group_chat).back().add_state(), "open");
  EXPECT_EQ(messages(group_chat).back().add_who(), peer.id);
  // Exactly 256 KiB (256 * 1024 = 262144), the largest picture taken; the GIF further down is one
  // byte longer and is refused.
  JsonValue png = json_object(
      {{"mime", json_text("image/png")}, {"data", JsonValue::bytes(lv::Bytes(262144, 1))}});
  r = apply(content("group-meta", {{"name", json_text("")}, {"avatar", std::move(png)}}), true,
            &group_chat);
  ASSERT_TRUE(r.ok() && *r);
  // The request plus one note for each changed value, the name before the picture. An empty name
  // counts as removing it, and the notes say "You" because the change is this account's own.
  ASSERT_EQ(messages(group_chat).size(), 3u);
  EXPECT_EQ(messages(group_chat)[1].body, "You removed the group's name");
  EXPECT_EQ(messages(group_chat)[2].body, "You changed the group's picture");

  EXPECT_EQ(error_of(apply(content("group-meta", {{"name", json_text(std::string(101, 'n'))}}),
                           false, &group_chat)),
            "a group name or topic that's too long");
  // A topic may be longer than a name: 500 bytes pass here, while 101 are too many for a name.
  EXPECT_EQ(error_of(apply(content("group-meta", {{"topic", json_text(std::string(500, 't'))}}),
                           false, &group_chat)),
            "(ok)");
  // Only 10 bytes long, so the refusal can only come from the type and not from the size.
  JsonValue svg = json_object(
      {{"mime", json_text("image/svg+xml")}, {"data", JsonValue::bytes(lv::Bytes(10, 1))}});
  EXPECT_EQ(
      error_of(apply(content("group-meta", {{"avatar", std::move(svg)}}), false, &group_chat)),
      "a group picture is a PNG, JPEG, WebP, or GIF");
  JsonValue huge = json_object(
      {{"mime", json_text("image/gif")}, {"data", JsonValue::bytes(lv::Bytes(262145, 1))}});
  EXPECT_EQ(
      error_of(apply(content("group-meta", {{"avatar", std::move(huge)}}), false, &group_chat)),
      "a group picture is at most 256 KiB");
}

TEST_F(ChatsApply, UnknownKindsAreKeptAsUnsupported) {
  // The id is text where other kinds carry bytes. For an unknown kind that isn't an error: the
  // message is stored with an empty id and its time is kept.
  auto r = apply(content("sticker", {{"id", json_text("not base64url!")}}));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(std::get<EvChatEvent>(**r).chat, chat_id);
  ASSERT_EQ(messages(chat_id).size(), 1u);
  EXPECT_TRUE(messages(chat_id)[0].unsupported);
  EXPECT_TRUE(messages(chat_id)[0].id.empty());
  EXPECT_EQ(messages(chat_id)[0].ts, 77u);
}

}  // namespace
