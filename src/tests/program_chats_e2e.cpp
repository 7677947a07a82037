// Two real programs on two federated loopback homeservers: an account adds
// the other with an invite code, the other accepts, and every message command
// given to one page shows in the other program's history.
#include <gtest/gtest.h>

#include "support/program_pair.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;

// True once some message on the page holds exactly this value under the key; message_where answers
// null when none does, which lets the waits below use this as their condition.
bool has(const json& page, const std::string& key, const json& value) {
  return !message_where(page, key, value).is_null();
}

// One message from Ann is carried through reply, edit, reaction, receipt and deletion, so the
// steps depend on their order: each needs the state the one before left. A command is given in one
// program and its effect is then awaited in the other's history.
TEST(ProgramChats, MessageCommandsOfOnePageReachTheOtherProgram) {
  ProgramPair pair("chats");
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();
  const std::string thumbs = "\xF0\x9F\x91\x8D";

  // The spaces at both ends are deliberate: the lookup compares the whole body, so a program that
  // trimmed the text would fail here.
  ASSERT_EQ(ann.call("send", {{"chat", ann.chat}, {"text", " hello ben "}}), kDone);
  json page =
      pair.wait_for_history(ben, [](const json& p) { return has(p, "body", " hello ben "); });
  const json first = message_where(page, "body", " hello ben ");
  // The message is const, and indexing a const json needs an object that holds the key, so a
  // missing message has to end the test before the fields are read.
  ASSERT_TRUE(first.is_object()) << page.dump();
  EXPECT_EQ(first["from"], ann.id);
  EXPECT_EQ(first["from_handle"], ann.handle);
  EXPECT_EQ(first["outgoing"], false);
  EXPECT_EQ(first["reportable"], true);
  // Taken from Ben's page but used in commands to both programs, so the test also relies on a
  // message having the same id on either side.
  const std::string hello = first["id"];
  json own = ann.call("history_page", {{"chat", ann.chat}})["value"];
  EXPECT_EQ(message_where(own, "id", hello)["outgoing"], true) << own.dump();
  pair.screenshot("sent");

  ASSERT_EQ(ben.call("send", {{"chat", ben.chat}, {"text", "hi ann"}, {"reply", hello}}), kDone);
  page = pair.wait_for_history(ann, [](const json& p) { return has(p, "body", "hi ann"); });
  EXPECT_EQ(message_where(page, "body", "hi ann")["reply"], hello) << page.dump();
  pair.screenshot("replied");

  // Only its sender changes a message; the refusal sends nothing.
  EXPECT_EQ(ben.call("edit", {{"chat", ben.chat}, {"target", hello}, {"text", "forged"}}),
            json({{"error", "only the person who sent a message can change it"}}));
  ASSERT_EQ(ann.call("edit", {{"chat", ann.chat}, {"target", hello}, {"text", "hello again"}}),
            kDone);
  // Looked up by id, since the edit replaces the body that found it before.
  page = pair.wait_for_history(
      ben, [&](const json& p) { return message_where(p, "id", hello)["edited"] == true; });
  json edited = message_where(page, "id", hello);
  EXPECT_EQ(edited["body"], "hello again") << page.dump();
  EXPECT_EQ(edited["edited"], true);
  pair.screenshot("edited");

  ASSERT_EQ(ben.call("react", {{"chat", ben.chat}, {"target", hello}, {"emoji", thumbs}}), kDone);
  // empty() is true for null as well as for [], so the wait goes on until a reaction is really
  // there.
  page = pair.wait_for_history(
      ann, [&](const json& p) { return !message_where(p, "id", hello)["reactions"].empty(); });
  EXPECT_EQ(message_where(page, "id", hello)["reactions"],
            json::parse(R"([{"emoji":")" + thumbs + R"(","count":1,"mine":false,"who":[")" +
                        ben.handle + R"("]}])"))
      << page.dump();
  // The same reaction seen from its sender's side: mine is false on Ann's page and true on Ben's.
  json bens = ben.call("history_page", {{"chat", ben.chat}})["value"];
  EXPECT_EQ(message_where(bens, "id", hello)["reactions"][0]["mine"], true) << bens.dump();
  pair.screenshot("reacted");
  ASSERT_EQ(ben.call("react",
                     {{"chat", ben.chat}, {"target", hello}, {"emoji", thumbs}, {"remove", true}}),
            kDone);
  page = pair.wait_for_history(ann, [&](const json& p) {
    return message_where(p, "id", hello)["reactions"] == json::array();
  });
  EXPECT_EQ(message_where(page, "id", hello)["reactions"], json::array()) << page.dump();

  // Receipts: Ann asks for them, Ben answers them; mark_read names the
  // newest message that asked.
  ASSERT_EQ(ann.call("set_ask_receipts", {{"chat", ann.chat}, {"on", true}}), kDone);
  ASSERT_EQ(ben.call("set_receipts", {{"chat", ben.chat}, {"on", true}}), kDone);
  // Sent after the asking was turned on, because the message itself carries the question, as
  // asked_receipt shows on Ben's page.
  ASSERT_EQ(ann.call("send", {{"chat", ann.chat}, {"text", "read me"}}), kDone);
  page = pair.wait_for_history(ben, [](const json& p) { return has(p, "body", "read me"); });
  const json asking = message_where(page, "body", "read me");
  ASSERT_TRUE(asking.is_object()) << page.dump();
  EXPECT_EQ(asking["asked_receipt"], true);
  ASSERT_EQ(ben.call("mark_read", {{"chat", ben.chat}}), kDone);
  page = pair.wait_for_history(
      ann, [&](const json& p) { return !message_where(p, "id", asking["id"])["read_by"].empty(); });
  EXPECT_EQ(message_where(page, "id", asking["id"])["read_by"], json::array({ben.handle}))
      << page.dump();
  pair.screenshot("read");

  ASSERT_EQ(ann.call("delete", {{"chat", ann.chat}, {"target", hello}}), kDone);
  page = pair.wait_for_history(
      ben, [&](const json& p) { return message_where(p, "id", hello)["deleted"] == true; });
  // Deletion keeps the entry under its id, with an empty body, so it still counts in the
  // comparison at the end.
  json deleted = message_where(page, "id", hello);
  EXPECT_EQ(deleted["deleted"], true) << page.dump();
  EXPECT_EQ(deleted["body"], "");
  EXPECT_EQ(deleted["reportable"], false);
  // Ann is the sender, so this refusal comes from the deletion and not from the rule that stopped
  // Ben's edit.
  EXPECT_EQ(ann.call("edit", {{"chat", ann.chat}, {"target", hello}, {"text", "back"}}),
            json({{"error", "that message was deleted"}}));
  pair.screenshot("deleted");

  // Both programs hold the same messages in the same order.
  auto ids = [](const json& p) {
    std::vector<std::string> out;
    // System entries are left out, so only messages people sent are compared.
    for (const json& m : p["messages"])
      if (!m["system"].get<bool>()) out.push_back(m["id"]);
    return out;
  };
  json anns = ann.call("history_page", {{"chat", ann.chat}})["value"];
  bens = ben.call("history_page", {{"chat", ben.chat}})["value"];
  EXPECT_EQ(ids(anns), ids(bens)) << anns.dump() << "\n" << bens.dump();
  // The three are the deleted greeting, Ben's reply and "read me"; edits, reactions, receipts and
  // the deletion add no entries of their own.
  EXPECT_EQ(ids(bens).size(), 3u) << bens.dump();
}

}  // namespace
}  // namespace lorvane::testing
