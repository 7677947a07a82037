// The message commands without a homeserver: every refusal they give before
// anything is sent, that a failed send leaves the chat as it was, the receipt
// candidates and the paging of history_page.
#include <gtest/gtest.h>

#include <string>

#include "app.h"
#include "client/messages.h"
#include "client/store.h"
#include "groups_fixture.h"
#include "platform.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
using testing::key_from;
using testing::state_for;
using testing::TestChain;

const std::string kBobId = "gv:bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kCy = "gv:cccccccccccccccccccccccc";
const std::string kBobChat = "d:" + kBobId;
const std::string kCyChat = "d:" + kCy;
// Message ids as they are stored (16 bytes, unpadded base64url).
const std::string kMine = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kTheirs = "AQEBAQEBAQEBAQEBAQEBAQ";
const std::string kGone = "AgICAgICAgICAgICAgICAg";
const std::string kNote = "AwMDAwMDAwMDAwMDAwMDAw";

StoredMessage message(std::string id, std::string from, bool deleted = false, bool system = false) {
  StoredMessage m;
  m.id = std::move(id);
  m.from = std::move(from);
  m.out = m.from != kBobId;
  m.body = deleted ? "" : "hello";
  m.deleted = deleted;
  m.system = system;
  return m;
}

// An account on a homeserver nobody serves: bob's chat has a group this
// device doesn't hold (every send fails before it is posted), cy's chat has none.
struct Fixture {
  SigningKey device = key_from(7);
  TestChain chain{device, "ann.hs.test", 1000};
  Client client{testing::fresh_dir("messages")};
  Fixture() {
    client.account_state = state_for(chain, device, client.profile_dir);
    AccountState& a = account();
    a.peers[kBobId] = Contact{"bob.example", std::nullopt, ContactState::contact};
    a.peers[kCy] = Contact{"cy.example", std::nullopt, ContactState::contact};
    Chat& bob = find_chat_entry(a, kBobId);
    bob.group = lv::Bytes(32, 9);
    bob.messages = {message(kMine, a.id), message(kTheirs, kBobId), message(kGone, a.id, true),
                    message(kNote, a.id, false, true)};
    find_chat_entry(a, kCy);
  }
  AccountState& account() { return *client.account_state; }
  lv::Result<Json> run(const char* name, Json args) { return dispatch_command(client, name, args); }
};

TEST(MessageCommands, RefusalsBeforeAnythingIsSent) {
  Fixture f;
  const Chat before = *find_chat(f.account().chats, kBobChat);
  const std::string bob = kBobChat;
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"send", {{"chat", kCyChat}, {"text", "hi"}}, "no chat with cy.example yet"},
      {"typing", {{"chat", kCyChat}, {"on", true}}, "no chat with cy.example yet"},
      {"send", {{"chat", bob}, {"text", " \t\xC2\xA0"}}, "an empty message"},
      {"send",
       {{"chat", bob}, {"text", "hi"}, {"reply", "a="}},
       "bad base64url: \"a=\" isn't unpadded base64url"},
      {"edit",
       {{"chat", bob}, {"target", kTheirs}, {"text", "x"}},
       "only the person who sent a message can change it"},
      {"edit",
       {{"chat", bob}, {"target", kNote}, {"text", "x"}},
       "only the person who sent a message can change it"},
      {"edit", {{"chat", bob}, {"target", kGone}, {"text", "x"}}, "that message was deleted"},
      {"edit", {{"chat", bob}, {"target", "nope"}, {"text", "x"}}, "no such message"},
      {"edit",
       {{"chat", bob}, {"target", kMine}, {"text", "  "}},
       "an empty message; delete it instead"},
      {"delete",
       {{"chat", bob}, {"target", kTheirs}},
       "only the person who sent a message can change it"},
      {"delete", {{"chat", bob}, {"target", kGone}}, "that message was deleted"},
      {"react", {{"chat", bob}, {"target", kTheirs}, {"emoji", ""}}, "a reaction is one emoji"},
      {"react",
       {{"chat", bob}, {"target", kTheirs}, {"emoji", std::string(33, 'x')}},
       "a reaction is one emoji"},
      {"react",
       {{"chat", bob}, {"target", kGone}, {"emoji", "\xF0\x9F\x91\x8D"}},
       "no such message"},
      {"set_receipts", {{"chat", "@cy.example"}, {"on", false}}, ""},
      {"set_receipts", {{"chat", kCyChat}, {"on", true}}, "no chat with cy.example yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto got = f.run(c.name, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_EQ(*find_chat(f.account().chats, kBobChat), before);
  // set_receipts keeps its setting even when the receipt can't go out.
  EXPECT_EQ(find_chat(f.account().chats, kCyChat)->send_receipts, std::optional<bool>(true));

  // A known contact without any chat.
  f.account().chats.erase(kCyChat);
  auto got = f.run("set_receipts", {{"chat", "@cy.example"}, {"on", true}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "no such chat");
}

TEST(MessageCommands, FailedSendsLeaveTheChatAlone) {
  Fixture f;
  f.account().chats.change(kBobChat)->send_receipts = true;
  f.account().chats.change(kBobChat)->messages[1].ask_receipt = true;
  const Chat before = *find_chat(f.account().chats, kBobChat);
  const Json bob = kBobChat;
  const std::pair<const char*, Json> sends[] = {
      {"send", {{"chat", bob}, {"text", " a "}, {"reply", kTheirs}}},
      {"edit", {{"chat", bob}, {"target", kMine}, {"text", "changed"}}},
      {"delete", {{"chat", bob}, {"target", kMine}}},
      {"react", {{"chat", bob}, {"target", kTheirs}, {"emoji", "\xF0\x9F\x91\x8D"}}},
      {"typing", {{"chat", bob}, {"on", true}}},
      {"mark_read", {{"chat", bob}}},
  };
  for (const auto& [name, args] : sends) {
    SCOPED_TRACE(name);
    auto got = f.run(name, args);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "unknown group");
  }
  EXPECT_EQ(*find_chat(f.account().chats, kBobChat), before);
}

TEST(MessageCommands, ReceiptsGoOnlyForNewAskingMessages) {
  Fixture f;
  Chat& bob = *f.account().chats.change(kBobChat);
  // Not decided: nothing is sent (a send would fail here).
  EXPECT_TRUE(f.run("mark_read", {{"chat", kBobChat}}).ok());
  bob.send_receipts = true;
  // Nothing asks.
  EXPECT_TRUE(f.run("mark_read", {{"chat", kBobChat}}).ok());
  // The newest asking message is already receipted.
  bob.messages[1].ask_receipt = true;
  bob.receipted = kTheirs;
  EXPECT_TRUE(f.run("mark_read", {{"chat", kBobChat}}).ok());
  // An own message asking counts for nothing; bob's does.
  bob.receipted.clear();
  EXPECT_FALSE(f.run("mark_read", {{"chat", kBobChat}}).ok());
}

TEST(MessageCommands, MarkSeenCountsEveryMessage) {
  Fixture f;
  Chat& bob = *f.account().chats.change(kBobChat);
  bob.seen = 1;
  EXPECT_TRUE(f.run("mark_seen", {{"chat", kBobChat}}).ok());
  EXPECT_EQ(bob.seen, 4u);
  auto loaded = load_profile_state(f.client.profile_dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(find_chat(loaded->chats, kBobChat)->seen, 4u);
  // Unknown chats are no error.
  EXPECT_TRUE(f.run("mark_seen", {{"chat", "d:nobody"}}).ok());
}

// A command's changes are saved once it is done, also when the command
// itself failed; a save that fails after the command succeeded is the
// command's error, and what it did stays in memory for the next save.
TEST(MessageCommands, TheCommandsChangesAreSavedWhenItEnds) {
  Fixture f;
  auto on_disk = [&](const char* chat) {
    auto loaded = load_profile_state(f.client.profile_dir);
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.ok() ? *find_chat(loaded->chats, chat) : Chat{};
  };
  ASSERT_TRUE(save_profile_state(f.account()).ok());
  f.account().chats.change(kBobChat)->seen = 1;

  const std::filesystem::path blocker =
      profile_temp_path(f.client.profile_dir / "chats.json") / "blocker";
  std::filesystem::create_directories(blocker);
  auto blocked = f.run("mark_seen", {{"chat", kBobChat}});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text().rfind("couldn't write chats.json: ", 0), 0u)
      << blocked.error().text();
  EXPECT_EQ(find_chat(f.account().chats, kBobChat)->seen, 4u);
  std::filesystem::remove_all(blocker.parent_path());
  EXPECT_EQ(on_disk(kBobChat.c_str()).seen, 0u);

  // The next command that changes nothing itself still saves it.
  EXPECT_TRUE(f.run("mark_seen", {{"chat", "d:nobody"}}).ok());
  EXPECT_EQ(on_disk(kBobChat.c_str()).seen, 4u);

  // The receipts setting changes before the receipt can't go out (the
  // group isn't held here); the failed command keeps it all the same.
  (void)f.run("set_receipts", {{"chat", kCyChat}, {"on", true}});
  EXPECT_EQ(on_disk(kCyChat.c_str()).send_receipts, std::optional<bool>(true));
}

TEST(MessageCommands, HistoryPages) {
  Fixture f;
  Chat& bob = *f.account().chats.change(kBobChat);
  bob.messages.clear();
  for (int i = 0; i < 250; ++i) bob.messages.push_back(message(std::to_string(i), kBobId));
  struct Case {
    std::optional<uint64_t> end, limit;
    uint64_t start, count;
  } cases[] = {
      {std::nullopt, std::nullopt, 150, 100},
      {50, 0, 49, 1},
      {300, std::nullopt, 150, 100},
      {std::nullopt, 5000, 0, 250},
      {250, 1000, 0, 250},
      {10, 3, 7, 3},
      {0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    MessagePage page = copy_message_page(f.account(), kBobChat, c.end, c.limit);
    EXPECT_EQ(page.total, 250u);
    EXPECT_EQ(page.start, c.start);
    ASSERT_EQ(page.messages.size(), c.count);
    if (c.count) {
      EXPECT_EQ(page.messages.front().id, std::to_string(c.start));
    }
  }
  for (int i = 0; i < 1500; ++i) bob.messages.push_back(message("x", kBobId));
  EXPECT_EQ(copy_message_page(f.account(), kBobChat, std::nullopt, 5000).messages.size(), 1000u);
  MessagePage none = copy_message_page(f.account(), "d:nobody", std::nullopt, std::nullopt);
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(copy_chat_messages(f.account(), kBobChat).size(), 1750u);
}

TEST(Chats, FindChatEntryKeepsAnExistingChat) {
  Fixture f;
  Chat& first = find_chat_entry(f.account(), "gv:new");
  EXPECT_EQ(first.peer, std::optional<std::string>("gv:new"));
  EXPECT_EQ(first.seen, 0u);
  EXPECT_FALSE(first.send_receipts.has_value());
  first.name = "kept";
  EXPECT_EQ(find_chat_entry(f.account(), "gv:new").name, "kept");
  EXPECT_EQ(find_chat_entry(f.account(), kBobId).messages.size(), 4u);
}

}  // namespace
}  // namespace lorvane
