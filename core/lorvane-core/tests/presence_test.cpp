// Presence: what set_presence sends and stores, and how the stream's frames
// fill the contacts' presence map, against a raw server that records every
// request.
#include <gtest/gtest.h>

#include "app.h"
#include "client/profiles.h"
#include "client/store.h"
#include "groups_fixture.h"
#include "support/raw_http_server.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using nlohmann::json;
using testing::RawServer;

// A client with one account is joined to a local server that answers every request with 200 and an
// empty object. Tests send commands through dispatch_command and then look at two things: the
// requests the server recorded, and the account state that the commands changed. The server has to
// run before the session is made, since the session takes its address from it.
struct PresenceClient {
  RawServer server{[](const testing::RawRequest&) { return testing::http_reply(200, "{}"); }};
  SigningKey device = testing::key_from(3);
  testing::TestChain chain{device, "ann.hs.test", 1000};
  Client client{testing::fresh_dir("presence")};
  const std::string bob = "gv:" + std::string(24, 'b');
  // The session is completed with its base address and token first, and only then moved into the
  // account.
  PresenceClient() {
    client.account_state = testing::state_for(chain, device, client.profile_dir);
    ApiSession session = new_api_session(server.url());
    session.set_client_base(server.url() + "/api/v1/");
    session.set_token(std::string("t"));
    client.account_state->session = std::move(session);
  }
  AccountState& a() { return *client.account_state; }
  // Counts requests whose path contains the text anywhere, not just at its start.
  size_t requests_to(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.find(prefix) != std::string::npos;
    return n;
  }
  // Feeds one presence frame in as if the stream had delivered it, and returns the list of updates
  // it caused.
  lv::Result<json> frame(json f) {
    return dispatch_command(client, "presence_frame", {{"frame", std::move(f)}});
  }
};

TEST(Presence, SetSendsAndStoresUnlessAutomatic) {
  PresenceClient p;
  struct Case {
    json args;
    std::string error;
  } refused[] = {
      {{{"state", "Away"}}, "presence is available, online, away, busy, or offline"},
      {{{"state", "away"}, {"status", std::string(129, 'x')}},
       "a status message is at most 128 characters"},
  };
  for (const Case& c : refused) {
    auto r = dispatch_command(p.client, "set_presence", c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Both were refused before anything was sent.
  EXPECT_EQ(p.requests_to("presence"), 0u);

  // 128 emoji are 128 characters; white space around is trimmed.
  std::string emoji;
  // Each emoji is four bytes in UTF-8, so the status is 512 bytes long and passes only if
  // characters are counted.
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
  ASSERT_TRUE(dispatch_command(p.client, "set_presence",
                               {{"state", "busy"}, {"status", "  " + emoji + " "}})
                  .ok());
  EXPECT_EQ(p.a().presence, (Presence{"busy", emoji}));
  // The presence is also on disk, not just in memory.
  EXPECT_EQ(load_profile_state(p.a().profile_dir)->presence, (Presence{"busy", emoji}));

  // An automatic change is sent but not stored, so my_presence below still gives the busy state
  // the user chose.
  ASSERT_TRUE(dispatch_command(p.client, "set_presence",
                               {{"state", "away"}, {"status", "   "}, {"auto", true}})
                  .ok());
  EXPECT_EQ(*dispatch_command(p.client, "my_presence", json::object()),
            (json{{"state", "busy"}, {"status", emoji}}));
  // Resuming sends the stored presence again, status included.
  ASSERT_TRUE(dispatch_command(p.client, "resume_presence", json::object()).ok());
  const auto sent = p.server.requests();
  // One request each for the set, the automatic change and the resume.
  ASSERT_EQ(sent.size(), 3u);
  // The status of blanks was trimmed to nothing and is left out of the body.
  EXPECT_EQ(sent[1].body, R"({"state":"away"})");
  EXPECT_EQ(sent[2].body, R"({"state":"busy","status":")" + emoji + "\"}");
}

TEST(Presence, FramesFillTheMapAndANewerProfileVersionRefreshes) {
  PresenceClient p;
  // The direction override U+202E and the control character are dropped from the status, which
  // leaves "lunch".
  auto updates = p.frame({{"id", p.bob}, {"state", "away"}, {"status", "lu\u202Enc\x01h"}});
  ASSERT_TRUE(updates.ok()) << updates.error().text();
  EXPECT_EQ(*updates, json::array({{{"kind", "presence"}, {"id", p.bob}}}));
  EXPECT_EQ(p.a().runtime.contact_presence.at(p.bob),
            (PeerPresence{"away", "lunch", std::nullopt}));

  // A contact's status that is too long is cut to 128 characters, where one's own is refused.
  ASSERT_TRUE(
      p.frame({{"id", p.bob}, {"state", "busy"}, {"status", std::string(200, 's')}, {"ts", 5}})
          .ok());
  EXPECT_EQ(p.a().runtime.contact_presence.at(p.bob),
            (PeerPresence{"busy", std::string(128, 's'), 5}));

  // Ignored: the own account, and states outside the five.
  EXPECT_EQ(*p.frame({{"id", p.a().id}, {"state", "away"}}), json::array());
  EXPECT_EQ(*p.frame({{"id", p.bob}, {"state", "sleeping"}}), json::array());
  EXPECT_EQ(p.a().runtime.contact_presence.at(p.bob).state, "busy");
  // A missing or wrongly typed field is an error, unlike the ignored frames above, which succeed
  // with an empty list.
  for (const json& bad :
       {json{{"state", "away"}}, json{{"id", p.bob}}, json{{"id", 1}, {"state", "away"}}})
    EXPECT_FALSE(p.frame(bad).ok()) << bad.dump();

  // pv: 0 with nothing cached and the cached version itself fetch nothing.
  ASSERT_TRUE(p.frame({{"id", p.bob}, {"state", "online"}, {"pv", 0}}).ok());
  EXPECT_EQ(p.requests_to("profile/"), 0u);
  p.a().profiles[p.bob] = ProfileRecord{};
  // From here on version 3 counts as cached, so only a pv above 3 leads to a request.
  p.a().profiles[p.bob].v = 3;
  ASSERT_TRUE(p.frame({{"id", p.bob}, {"state", "online"}, {"pv", 3}}).ok());
  EXPECT_EQ(p.requests_to("profile/"), 0u);
  // A higher one asks for the profile; its failure doesn't fail the frame.
  ASSERT_TRUE(p.frame({{"id", p.bob}, {"state", "online"}, {"pv", 4}}).ok());
  EXPECT_EQ(p.requests_to("profile/"), 1u);
}

}  // namespace
}  // namespace lorvane
