// Synced settings and nicknames: two devices of one account writing at once
// keep both changes, a homeserver that keeps refusing gives up after five
// tries, and a nickname too long is refused before any request.
#include <gtest/gtest.h>

#include "app.h"
#include "client/account_keys.h"
#include "support/homeserver.h"
#include "support/own_devices.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;

TEST(Settings, TwoDevicesWritingAtOnceKeepBoth) {
  TestHomeserver hs("settings.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto reg = testing::register_on(hs.url(), "ann");
  AccountState& a = reg.account();
  auto other = testing::second_device(a, testing::fresh_dir("other"));
  AccountState& b = *other->account_state;
  b.account_key = a.account_key;

  // Turn about, each on top of what the other wrote: nothing is lost.
  ASSERT_TRUE(dispatch_command(reg.client, "set_settings", {{"settings", {{"theme", "dark"}}}}).ok());
  ASSERT_TRUE(dispatch_command(*other, "set_nickname", {{"chat", "d:gv:bbbbbbbbbbbbbbbbbbbbbbbb"},
                                                        {"name", "  " + std::string(64, 'n') + " "}})
                  .ok());
  ASSERT_TRUE(dispatch_command(reg.client, "set_nickname", {{"chat", "d:gv:cccccccccccccccccccccccc"}, {"name", "Cy"}}).ok());
  ASSERT_TRUE(dispatch_command(*other, "set_settings", {{"settings", {{"theme", "dark"}, {"size", 2}}}}).ok());

  Json seen = dispatch_command(reg.client, "account", Json::object()).value();
  EXPECT_EQ(seen["settings"], (Json{{"size", 2}, {"theme", "dark"}}));
  EXPECT_EQ(a.account.nicknames, (std::map<std::string, std::string>{
                                     {"gv:bbbbbbbbbbbbbbbbbbbbbbbb", std::string(64, 'n')},
                                     {"gv:cccccccccccccccccccccccc", "Cy"}}));
  // Blank removes; a group chat has no nickname; the rest is refused.
  ASSERT_TRUE(dispatch_command(*other, "set_nickname", {{"chat", "d:gv:cccccccccccccccccccccccc"}, {"name", "  "}}).ok());
  EXPECT_EQ(b.account.nicknames.count("gv:cccccccccccccccccccccccc"), 0u);
  EXPECT_EQ(dispatch_command(*other, "set_settings", {{"settings", Json::array()}}).error().text(),
            "settings are an object");
  ASSERT_TRUE(dispatch_command(*other, "set_settings", Json::object()).ok());
  EXPECT_EQ(b.account.settings, JsonValue::map());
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
  client.account_state = new_client(client.profile_dir, new_api_session(server.url()), "fake.test", id,
                                    "dee.fake.test", device, new_mls_identity(id, device, std::nullopt).value());
  client.account_state->account_key = Key16{1};

  auto nick = dispatch_command(client, "set_nickname", {{"chat", "d:gv:x"}, {"name", std::string(65, 'x')}});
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
