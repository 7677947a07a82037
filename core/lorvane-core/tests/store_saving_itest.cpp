// The files a command's save leaves hold what the account state holds: two
// accounts on a loopback homeserver change every kind of chat data through
// the command table, and after each command the profile read back equals
// the state, and "chats.json" is byte for byte what writing every chat afresh
// makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "app.h"
#include "client/store.h"
#include "lv/codec.h"
#include "platform.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using nlohmann::json;
using testing::register_on;
using testing::Registered;
using testing::run_command;

// What the profile folder holds matches the account state.
void expect_on_disk(Registered& r, const std::string& step) {
  SCOPED_TRACE(step + " (" + r.account().handle + ")");
  const AccountState& a = r.account();
  auto file = decrypt_profile_file(a.profile_dir / "chats.json");
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto fresh = chats_file_bytes(a.chats);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(lv::to_string(*file), lv::to_string(*fresh));
  auto back = load_profile_state(a.profile_dir);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back->chats == a.chats);
  EXPECT_TRUE(back->signed_originals == a.signed_originals);
}

const StoredMessage& last_message(Registered& r, const std::string& chat) {
  return r.account().chats.at(chat).messages.back();
}

TEST(SavedChats, EveryChangeMadeThroughTheCommandsIsOnDisk) {
  testing::ClockReset reset_clock;
  TestHomeserver hs{"save.test"};
  ASSERT_TRUE(hs.ok()) << hs.error();
  Registered me = register_on(hs.url(), "mona");
  Registered peer = register_on(hs.url(), "piet");
  ASSERT_TRUE(me.client.account_state && peer.client.account_state);
  // One side sealed, one plain.
  set_profile_key(me.account().profile_dir, lv::Secret(32, 3), PlainFiles::accept);

  run_command(peer.client, "add", {{"code", testing::invite_of(me)}});
  run_command(me.client, "sync");
  const std::string chat = "d:" + peer.account().id;
  const std::string back_chat = "d:" + me.account().id;
  run_command(me.client, "accept", {{"chat", chat}});
  run_command(peer.client, "sync");
  expect_on_disk(me, "accept");
  expect_on_disk(peer, "accept");

  // Each step, then a sync on both sides so that what it sent arrives.
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  std::string sent;
  const std::vector<Step> steps = {
      {"send",
       [&] {
         run_command(me.client, "send", {{"chat", chat}, {"text", "first"}});
         sent = last_message(me, chat).id;
       }},
      {"send back",
       [&] {
         run_command(peer.client, "send", {{"chat", back_chat}, {"text", "hi"}});
       }},
      {"edit",
       [&] {
         run_command(me.client, "edit", {{"chat", chat}, {"target", sent}, {"text", "1st"}});
       }},
      {"react",
       [&] {
         run_command(peer.client, "react",
                     {{"chat", back_chat}, {"target", sent}, {"emoji", "+1"}, {"remove", false}});
       }},
      {"mark_read",
       [&] {
         run_command(peer.client, "mark_read", {{"chat", back_chat}});
       }},
      {"mark_seen",
       [&] {
         run_command(me.client, "mark_seen", {{"chat", chat}});
       }},
      {"set_receipts",
       [&] {
         run_command(me.client, "set_receipts", {{"chat", chat}, {"on", false}});
       }},
      {"set_ask_receipts",
       [&] {
         run_command(me.client, "set_ask_receipts", {{"chat", chat}, {"on", true}});
       }},
      {"delete",
       [&] {
         run_command(me.client, "delete", {{"chat", chat}, {"target", sent}});
       }},
      {"create_group",
       [&] {
         run_command(me.client, "create_group",
                     {{"name", "Team"}, {"members", json::array({peer.account().handle})}});
       }},
      {"group_meta",
       [&] {
         for (const auto& [id, c] : me.account().chats)
           if (c.kind == ChatKind::group)
             run_command(me.client, "group_meta", {{"chat", id}, {"name", "Crew"}, {"topic", "t"}});
       }},
  };
  for (const Step& step : steps) {
    step.run();
    run_command(me.client, "sync");
    run_command(peer.client, "sync");
    expect_on_disk(me, step.name);
    expect_on_disk(peer, step.name);
  }
  set_profile_key(me.account().profile_dir, std::nullopt);
}

}  // namespace
}  // namespace lorvane
