// The "send" answers a homeserver may give to one text message, from a raw
// loopback server: only "sent" changes the chat and its signed originals;
// every refusal, malformed or unconfirmed answer and failed request leaves
// both as they were.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/messages.h"
#include "groups_fixture.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;

TEST(SendReplies, OnlySentChangesTheChat) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;  // empty: the send succeeds
  } cases[] = {
      {"refusal with a code", {200, R"({"results":[{"status":"refused","error":"stale-epoch"}]})"},
       "send rejected: stale-epoch"},
      {"refusal without a code", {200, R"({"results":[{"status":"refused"}]})"}, "send rejected: unknown"},
      {"no result list", {200, "{}"}, "the homeserver's answer has no result list"},
      {"a number as the result", {200, R"({"results":[5]})"}, "a result without a status"},
      {"no results", {200, R"({"results":[]})"}, "the homeserver answered without a result"},
      // More results than deliveries say nothing reliable about this one.
      {"sent, then refusals", {200, R"({"results":[{"status":"sent"},{"status":"refused"}]})"},
       "the homeserver answered 2 results for 1 deliveries"},
      {"an HTTP error", {503, R"({"error":"busy","msg":"later"})"}, ""},
      {"sent", {200, R"({"results":[{"status":"sent"}]})"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](const FakeRequest& r) {
      return r.op() == "send" ? c.reply : FakeReply{404, R"({"error":"not-found","msg":"no"})"};
    });
    SigningKey device = testing::key_from(3);
    testing::TestChain chain{device, "ann.hs.test", 1000};
    Client client{testing::fresh_dir("send-replies")};
    std::filesystem::create_directories(client.profile_dir);
    client.account_state = testing::state_for(chain, device, client.profile_dir);
    AccountState& a = *client.account_state;
    a.session = new_api_session(server.url());
    GroupExtension ext;
    ext.kind = "group";
    ext.hub = a.server;
    ext.admins = {a.id};
    ext.since = {{a.id, 0}};
    const lv::Bytes gid(32, 4);
    ASSERT_TRUE(create_mls_group(a.mls_identity, gid, ext).ok());
    const std::string chat_id = "g:" + lv::base64url_encode(gid);
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = gid;
    insert_chat(a.chats, chat_id, std::move(chat));
    const Chat before = *find_chat(a.chats, chat_id);

    auto got = dispatch_command(client, "send", {{"chat", chat_id}, {"text", "hello"}});
    ASSERT_EQ(server.requests_to("send").size(), 1u) << (got.ok() ? "" : got.error().text());
    const bool sent = std::string(c.name) == "sent";
    if (sent) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      ASSERT_EQ(find_chat(a.chats, chat_id)->messages.size(), 1u);
      EXPECT_EQ(a.signed_originals[chat_id].size(), 1u);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_EQ(*find_chat(a.chats, chat_id), before);
    EXPECT_TRUE(a.signed_originals[chat_id].empty());
  }
}

}  // namespace
}  // namespace lorvane
