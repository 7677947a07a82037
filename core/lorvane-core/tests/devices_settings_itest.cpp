// Synced settings and nicknames: two devices of one account writing at once
// keep both changes, a homeserver that keeps refusing gives up after five
// tries, and a nickname too long is refused before any request.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "app.h"
#include "client/account_keys.h"
#include "support/homeserver.h"
#include "support/http_relay.h"
#include "support/own_devices.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;

TEST(Settings, TwoDevicesWritingAtOnceKeepBoth) {
  TestHomeserver hs("settings.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  // The relay only counts the homeserver's refusals, to show that the
  // devices really got in each other's way.
  testing::HttpRelay relay(hs.url());
  auto reg = testing::register_on(relay.url(), "ann");
  AccountState& a = reg.account();
  auto other = testing::second_device(a, testing::fresh_dir("other"));
  AccountState& b = *other->account_state;
  b.account_key = a.account_key;

  // Each round both devices start at once on their own thread, one changing
  // the settings and a nickname, the other two nicknames. Four writes a
  // device, so no write can meet five refusals (each refusal is another
  // write of the other device).
  std::map<std::string, std::string> nicknames;
  Json settings;
  int round = 0;
  for (; round < 10 && relay.replies("POST", "account/data", 409) == 0; ++round) {
    auto nick_of = [&](char who, int i) {
      return std::string("gv:") + who + std::to_string(round) + "x" + std::to_string(i);
    };
    std::latch go(2);
    std::vector<std::string> failed;
    std::mutex failed_mu;
    auto writes = [&](Client& device, char who) {
      go.arrive_and_wait();
      for (int i = 0; i < 4; ++i) {
        auto r =
            who == 'a' && i % 2 == 0
                ? dispatch_command(device, "set_settings",
                                   {{"settings", {{"round", round}, {"step", i}}}})
                : dispatch_command(device, "set_nickname",
                                   {{"chat", "d:" + nick_of(who, i)}, {"name", nick_of(who, i)}});
        if (!r.ok()) {
          std::lock_guard<std::mutex> l(failed_mu);
          failed.push_back(r.error().text());
        }
      }
    };
    std::thread ta(writes, std::ref(reg.client), 'a');
    std::thread tb(writes, std::ref(*other), 'b');
    ta.join();
    tb.join();
    EXPECT_TRUE(failed.empty()) << failed.front();
    for (int i = 0; i < 4; ++i) {
      if (i % 2) nicknames[nick_of('a', i)] = nick_of('a', i);
      nicknames[nick_of('b', i)] = nick_of('b', i);
    }
    settings = {{"round", round}, {"step", 2}};
  }
  EXPECT_GT(relay.replies("POST", "account/data", 409), 0)
      << "the devices never wrote at once in " << round << " rounds";

  for (Client* device : {&reg.client, other.get()}) {
    Json seen = dispatch_command(*device, "account", Json::object()).value();
    EXPECT_EQ(seen["settings"], settings);
    EXPECT_EQ(device->account_state->account.nicknames, nicknames);
  }
}

TEST(Settings, NicknamesTrimmedOrRemovedAndSettingsAnObject) {
  TestHomeserver hs("nicknames.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto reg = testing::register_on(hs.url(), "ann");
  AccountState& a = reg.account();
  const std::string bee = "gv:bbbbbbbbbbbbbbbbbbbbbbbb", cee = "gv:cccccccccccccccccccccccc";
  ASSERT_TRUE(dispatch_command(reg.client, "set_nickname",
                               {{"chat", "d:" + bee}, {"name", "  " + std::string(64, 'n') + " "}})
                  .ok());
  ASSERT_TRUE(
      dispatch_command(reg.client, "set_nickname", {{"chat", "d:" + cee}, {"name", "Cy"}}).ok());
  EXPECT_EQ(a.account.nicknames,
            (std::map<std::string, std::string>{{bee, std::string(64, 'n')}, {cee, "Cy"}}));
  // Blank removes; a group chat has no nickname; the rest is refused.
  ASSERT_TRUE(
      dispatch_command(reg.client, "set_nickname", {{"chat", "d:" + cee}, {"name", "  "}}).ok());
  EXPECT_EQ(a.account.nicknames.count(cee), 0u);
  EXPECT_EQ(
      dispatch_command(reg.client, "set_settings", {{"settings", Json::array()}}).error().text(),
      "settings are an object");
  ASSERT_TRUE(dispatch_command(reg.client, "set_settings", Json::object()).ok());
  EXPECT_EQ(a.account.settings, JsonValue::map());
}

TEST(Settings, FiveConflictsAndALongNicknameBeforeAnyRequest) {
  testing::FakeServer server([](const testing::FakeRequest& r) {
    if (r.op() == "account/data" && r.method == "GET")
      return testing::json_reply(json_object({{"version", json_uint(0)}}));
    if (r.op() == "account/data") return testing::api_error_reply(409, "version-mismatch");
    return testing::FakeReply{404, "{}"};
  });
  Client client(testing::fresh_dir("conflicts"));
  SigningKey device = SigningKey::generate();
  const std::string id = "gv:dddddddddddddddddddddddd";
  client.account_state = new_account_state(client.profile_dir, new_api_session(server.url()),
                                           "fake.test", id, "dee.fake.test", device,
                                           new_mls_identity(id, device, std::nullopt).value());
  client.account_state->account_key = Key16{1};

  auto nick = dispatch_command(client, "set_nickname",
                               {{"chat", "d:gv:x"}, {"name", std::string(65, 'x')}});
  EXPECT_EQ(nick.error().text(), "a nickname is at most 64 characters");
  // Characters, not bytes: 64 of them in two bytes each are fine.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(server.requests().empty());

  auto five = dispatch_command(client, "set_nickname", {{"chat", "d:gv:x"}, {"name", wide}});
  EXPECT_EQ(five.error().text(), "your other devices kept changing your settings; try again");
  size_t posts = 0;
  for (const auto& r : server.requests_to("account/data")) posts += r.method == "POST";
  EXPECT_EQ(posts, 5u);
}

}  // namespace
}  // namespace lorvane
