// Every refusal of the group commands, through the command table, as one
// table: each answers its text and leaves both sides' chats and groups as
// they were, with nothing sent to the other member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/chats.h"
#include "client/groups.h"
#include "groups_people.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "support/federated_people.h"

namespace lorvane {
namespace {

using namespace lorvane::testing;
using nlohmann::json;

// Counts what the homeserver holds for this person without processing any of it, so a count before
// and after a command shows whether something was delivered.
size_t inbox_size(const Person& p) {
  JsonValue inbox = call_client_api(p.st().session, "GET", "inbox").value();
  return json_get_array(inbox, "items").value()->size();
}

// Builds a well-formed id that no account here has registered. Different characters give different
// ids, and the same character gives the same id again, which is how the rows below refer back to
// these contacts.
std::string fake_id(char c) { return "gv:" + std::string(24, c); }

TEST(GroupCommandErrors, EachRefusalChangesAndSendsNothing) {
  TestHomeserver hs("e.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann"), ben = register_at(hs, "ben"), pen = register_at(hs, "pen");
  // Kim is a contact without keys, so adding her passes the contact check and fails for want of
  // devices.
  Person kim = keyless_at(hs, "kim");
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(ben, ann));
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(ann, kim));
  // Pen uses Ann's invite but Ann never accepts, so Pen is in Ann's peers without being a full
  // contact. The wait matters: the rows that name Pen need that entry to exist.
  call(pen, "add", {{"code", call(ann, "create_invite", json::object())}});
  poll_until(ann, [&] { return ann.st().peers.contains(pen.id()); });
  AccountState& a = ann.st();
  // Contacts nobody serves, and chats in the states the commands refuse.
  for (char c : {'a', 'b'})
    a.peers[fake_id(c)] =
        Contact{std::string("ghost") + c + ".e.test", std::nullopt, ContactState::contact};
  // A group chat with no MLS group id, which stands for a group this device hasn't joined.
  Chat no_group;
  no_group.kind = ChatKind::group;
  insert_chat(a.chats, "g:nogroup", no_group);
  Chat left = no_group;
  // The id is filled in so that the refusal comes from the left flag and not from a missing group.
  left.group = lv::random_bytes(32);
  left.left = true;
  insert_chat(a.chats, "g:left", left);
  // A direct chat whose peer isn't in Ann's peers at all, for the restart that finds no contact.
  Chat stray;
  stray.peer = fake_id('9');
  insert_chat(a.chats, "d:" + fake_id('9'), stray);

  const std::string g = call(ann, "create_group", {{"name", "Knots"}, {"members", {ben.id()}}});
  // Waiting for the name as well as the chat lets Ben's side settle before his chats are copied
  // and compared.
  poll_until(ben, [&] { return chat_of(ben, g) && chat_of(ben, g)->name == "Knots"; });
  call(ann, "send", {{"chat", g}, {"text", "plain"}});
  // An ordinary text message's id. Answering it as a request has to fail, because the message
  // exists but asks for nobody to be added.
  const std::string plain = chat_of(ann, g)->messages.back().id.str();
  // An open request whose id can't be decoded. The answer finds the message, then fails when it
  // turns the id back into bytes, which gives the base64url error instead of "no such request".
  StoredMessage odd;
  odd.id = "not base64url!";
  odd.from = ben.id();
  odd.extras.change().add_who = pen.id();
  odd.extras.change().add_state = "open";
  push_message(*a.chats.change(g), odd);
  (void)poll(ben);

  std::vector<std::string> many;
  // Runs over 25 characters, from c to z and then the one after z. With Ann herself that makes 26
  // people, one over the limit of 25. They are all contacts, so the size is the first thing wrong,
  // and it has to be reported before anyone is tried for reachability.
  for (char c = 'c'; c < 'c' + 25; ++c) {
    a.peers[fake_id(c)] =
        Contact{std::string("many") + c + ".e.test", std::nullopt, ContactState::contact};
    many.push_back(fake_id(c));
  }
  // 256 KiB is 262144 bytes, so this picture is one byte too large. An empty picture is refused
  // with the same text.
  const std::string big(262145, 'x'), svg = lv::base64_encode(lv::view(std::string("<svg/>")));
  // One refusal: who runs the command, its name and arguments, and the exact error text. The
  // person is only pointed to, so the people above have to outlive the table.
  struct Row {
    Person* by;
    const char* cmd;
    json args;
    std::string error;
  };
  // Limits are hit just past the edge: a name of 101 characters against 100, and a topic of 490
  // letters and 20 spaces, 510 in all, against 500, so trailing spaces count. People can be given
  // by id or by name, and the text may differ: Pen's id gives "isn't a contact", her name "isn't a
  // contact yet". Names work in capitals and with a doubled @, as @@BEN.e.test shows.
  const std::vector<Row> rows = {
      {&ann,
       "create_group",
       {{"name", std::string(101, 'n')}, {"members", {ben.id()}}},
       "a group name is at most 100 characters"},
      {&ann,
       "create_group",
       {{"members", json::array()}},
       "a group needs at least one other person"},
      {&ann, "create_group", {{"members", {pen.id()}}}, "pen.e.test isn't a contact"},
      {&ann, "create_group", {{"members", {"@PEN.e.test"}}}, "pen.e.test isn't a contact yet"},
      {&ann, "create_group", {{"members", {"@nobody"}}}, "no contact nobody (run sync first?)"},
      {&ann,
       "create_group",
       {{"members", {fake_id('b'), "@ghosta.e.test"}}},
       "couldn't reach @ghosta.e.test, @ghostb.e.test"},
      {&ann, "create_group", {{"members", many}}, "a group has at most 25 people"},
      {&ann,
       "group_add",
       {{"chat", "g:nogroup"}, {"who", kim.id()}},
       "this device isn't in that group yet"},
      {&ann,
       "group_add",
       {{"chat", "d:" + ben.id()}, {"who", kim.id()}},
       "that's a direct chat, not a group"},
      {&ann, "group_add", {{"chat", "g:left"}, {"who", kim.id()}}, "you left this group"},
      {&ann, "group_add", {{"chat", "@ghosta.e.test"}, {"who", kim.id()}}, "no such chat"},
      {&ann,
       "group_add",
       {{"chat", g}, {"who", "@ben.e.test"}},
       "@ben.e.test is already in this group"},
      {&ben, "group_add", {{"chat", g}, {"who", ann.id()}}, "@ann.e.test is already in this group"},
      {&ann,
       "group_add",
       {{"chat", g}, {"who", kim.id()}},
       "@kim.e.test has no devices to add yet"},
      {&ben,
       "group_answer",
       {{"chat", g}, {"request", plain}, {"approve", true}},
       "only an admin can answer that"},
      {&ann,
       "group_answer",
       {{"chat", g}, {"request", plain}, {"approve", true}},
       "no such request"},
      {&ann,
       "group_answer",
       {{"chat", g}, {"request", odd.id}, {"approve", false}},
       "bad base64url: \"not base64url!\" isn't unpadded base64url"},
      {&ann, "group_answer", {{"chat", g}, {"request", plain}}, "missing argument \"approve\""},
      {&ann,
       "group_meta",
       {{"chat", g}, {"name", std::string(101, 'n')}},
       "a name is at most 100 characters, a topic 500"},
      {&ann,
       "group_meta",
       {{"chat", g}, {"topic", std::string(490, 't') + std::string(20, ' ')}},
       "a name is at most 100 characters, a topic 500"},
      {&ann,
       "group_picture",
       {{"chat", g}, {"picture", {{"mime", "image/svg+xml"}, {"data", svg}}}},
       "a group picture is a PNG, JPEG, WebP, or GIF"},
      {&ann,
       "group_picture",
       {{"chat", g}, {"picture", {{"mime", "IMAGE/PNG"}, {"data", svg}}}},
       "a group picture is a PNG, JPEG, WebP, or GIF"},
      {&ann,
       "group_picture",
       {{"chat", g},
        {"picture", {{"mime", "image/png"}, {"data", lv::base64_encode(lv::view(big))}}}},
       "a group picture is at most 256 KiB"},
      {&ann,
       "group_picture",
       {{"chat", g}, {"picture", {{"mime", "image/png"}, {"data", ""}}}},
       "a group picture is at most 256 KiB"},
      {&ann, "group_picture", {{"chat", g}, {"picture", json::object()}}, "missing mime"},
      {&ann, "group_picture", {{"chat", g}, {"picture", {{"mime", "image/png"}}}}, "missing data"},
      {&ann,
       "group_picture",
       {{"chat", g}, {"picture", {{"mime", "image/png"}, {"data", "***"}}}},
       "bad file data"},
      {&ben, "group_move_hub", {{"chat", g}}, "only an admin can move the group"},
      {&ann, "group_move_hub", {{"chat", g}}, "the group's hub is already your homeserver"},
      {&ben, "group_remove", {{"chat", g}, {"who", "@@BEN.e.test"}}, "to leave, use Leave group"},
      {&ben, "group_remove", {{"chat", g}, {"who", ann.id()}}, "only an admin can remove people"},
      {&ann, "group_remove", {{"chat", g}, {"who", "@zed"}}, "@zed isn't in this group"},
      {&ben,
       "group_admin",
       {{"chat", g}, {"who", ben.id()}},
       "only an admin can change who's an admin"},
      {&ann,
       "group_admin",
       {{"chat", g}, {"who", "@ann.e.test"}, {"on", false}},
       "a group needs an admin: make someone else an admin first"},
      {&ann, "group_leave", {{"chat", "g:left"}}, "you left this group"},
      {&ann,
       "group_recreate",
       {{"chat", "d:" + ben.id()}},
       "only a group you're in can be re-created"},
      {&ann, "group_recreate", {{"chat", "g:left"}}, "only a group you're in can be re-created"},
      {&ann, "group_recreate", {{"chat", "g:nogroup"}}, "this device isn't in that group"},
      {&ann, "group_recreate", {{"chat", "@ghosta.e.test"}}, "no such chat"},
      {&ann, "group_switch", {{"chat", g}}, "nobody has re-created this group"},
      {&ann, "group_switch", {{"chat", "@ghosta.e.test"}}, "nobody has re-created this group"},
      {&ann, "group_keep", {{"chat", g}}, "nobody has re-created this group"},
      {&ann, "group_keep", {{"chat", "@ghosta.e.test"}}, "no such chat"},
      {&ann, "restart_chat", {{"chat", g}}, "only direct chats can be restarted this way"},
      {&ann, "restart_chat", {{"chat", "@pen.e.test"}}, "pen.e.test isn't a contact yet"},
      {&ann, "restart_chat", {{"chat", "d:" + fake_id('9')}}, fake_id('9') + " isn't a contact"},
  };
  // The rows share the same accounts and run one after another. That works because each refusal
  // leaves everything as it was; a row that changed something would also upset the ones after it.
  for (const Row& row : rows) {
    // The arguments are cut to 120 characters because the oversized picture alone is 349528
    // characters of base64.
    SCOPED_TRACE(std::string(row.cmd) + " " + row.args.dump().substr(0, 120));
    // These are copies, not references, since the comparison after the command needs the state
    // from before it.
    const ChatMap ann_chats = ann.st().chats, ben_chats = ben.st().chats;
    // The MLS state lives in storage outside the chat map, so it needs its own check: a commit
    // applied on Ann's device would raise this number even if her chats looked the same.
    const uint64_t epoch = group_epoch(*a.mls_identity.storage, *chat_of(ann, g)->group).value();
    const size_t ben_inbox = inbox_size(ben);
    // The command is dispatched directly so that its error can be read. The assertion that follows
    // has to be fatal, because a success has no error text to compare.
    auto got = dispatch_command(*row.by->client, row.cmd, row.args);
    ASSERT_FALSE(got.ok()) << got->dump();
    EXPECT_EQ(got.error().text(), row.error);
    EXPECT_TRUE(ann.st().chats == ann_chats);
    EXPECT_TRUE(ben.st().chats == ben_chats);
    EXPECT_EQ(group_epoch(*a.mls_identity.storage, *chat_of(ann, g)->group).value(), epoch);
    EXPECT_EQ(inbox_size(ben), ben_inbox);
  }

  // A successor mark whose chat is gone is cleaned up by the refusal; one
  // whose chat has no group changes nothing.
  a.chats.change("g:left")->left = false;
  // The first half of the mark is the successor's chat id, and no chat was ever inserted under
  // g:gone. The left flag is cleared first so that the chat counts as one Ann is still in.
  a.chats.change("g:left")->successor = std::pair{std::string("g:gone"), ben.id()};
  EXPECT_EQ(dispatch_command(*ann.client, "group_switch", {{"chat", "g:left"}}).error().text(),
            "the re-created group isn't on this device anymore");
  EXPECT_FALSE(chat_of(ann, "g:left")->successor);
  // The mark has to be set again because the refusal above removed it. This time the chat exists
  // but has no group id, a state that joining could still change, so the mark is kept.
  a.chats.change("g:left")->successor = std::pair{std::string("g:nogroup"), ben.id()};
  EXPECT_EQ(dispatch_command(*ann.client, "group_switch", {{"chat", "g:left"}}).error().text(),
            "this device isn't in the re-created group");
  EXPECT_TRUE(chat_of(ann, "g:left")->successor);
}

}  // namespace
}  // namespace lorvane
