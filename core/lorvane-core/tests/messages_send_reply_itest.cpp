// The "send" answers a homeserver may give to one text message, from a raw
// loopback server: only "sent" changes the chat and its signed originals;
// every refusal, malformed or unconfirmed answer and failed request leaves
// both as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/messages.h"
#include "client/sync.h"
#include "groups_fixture.h"
#include "support/homeserver.h"
#include "support/http_relay.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;

// Each case builds its own server, client and one-member group, sends one text, and then checks
// either the success side or the failure side.
TEST(SendReplies, OnlySentChangesTheChat) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;  // empty: the send succeeds, unless `fails`
    // The 503 case leaves `error` empty but keeps the default true, so its failure is checked and
    // its wording is not. Only the cases that end in success have to set false.
    bool fails = true;
  } cases[] = {
      {"refusal with a code",
       {200, R"({"results":[{"status":"refused","error":"stale-epoch"}]})"},
       "send rejected: stale-epoch"},
      {"refusal without a code",
       {200, R"({"results":[{"status":"refused"}]})"},
       "send rejected: unknown"},
      {"no result list", {200, "{}"}, "the homeserver's answer has no result list"},
      {"a number as the result", {200, R"({"results":[5]})"}, "a result without a status"},
      {"no results", {200, R"({"results":[]})"}, "the homeserver answered without a result"},
      {"an HTTP error", {503, R"({"error":"busy","msg":"later"})"}, ""},
      {"sent", {200, R"({"results":[{"status":"sent"}]})"}, "", false},
      // The first result answers the one delivery; what follows it is noise.
      {"sent, then refusals",
       {200, R"({"results":[{"status":"sent"},{"status":"refused"}]})"},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda holds `c` by reference, which is valid because the server dies with the same loop
    // turn. Anything but "send" gets a 404, so the send has to work without help from other
    // requests.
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
    // The same 32 bytes name the MLS group, fill `chat.group` and, in base64url after "g:", form
    // the chat id. The three have to agree for the send to find the group behind the chat.
    const lv::Bytes gid(32, 4);
    ASSERT_TRUE(create_mls_group(a.mls_identity, gid, ext).ok());
    const std::string chat_id = "g:" + lv::base64url_encode(gid);
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = gid;
    insert_chat(a.chats, chat_id, std::move(chat));
    // A copy, not a pointer: it has to keep the old state while the send works on the stored chat.
    const Chat before = *find_chat(a.chats, chat_id);

    auto got = dispatch_command(client, "send", {{"chat", chat_id}, {"text", "hello"}});
    // Exactly one request proves two things: the failure came from the answer and not from a check
    // before sending, and no refusal made the client send again.
    ASSERT_EQ(server.requests_to("send").size(), 1u) << (got.ok() ? "" : got.error().text());
    if (!c.fails) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // The chat started without messages, so one entry is the sent text. In the case with a
      // trailing refusal, the second result must neither remove it nor add another.
      ASSERT_EQ(find_chat(a.chats, chat_id)->messages.size(), 1u);
      EXPECT_EQ(a.signed_originals[chat_id].size(), 1u);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    }
    // The whole chat is compared, so a message left behind as pending or failed would show up here
    // too.
    EXPECT_EQ(*find_chat(a.chats, chat_id), before);
    EXPECT_TRUE(a.signed_originals[chat_id].empty());
  }
}

// Through the real homeserver, whose answers a relay dresses up: a message
// the hub took, answered with more results than it had deliveries, is the
// sender's history once and the other side's once; leave proposals the hub
// took, answered with no results at all, leave the group.
TEST(SendReplies, WhatTheHubTookCountsAsTakenWhateverFollowsItsFirstResult) {
  TestHomeserver hs("send-answers.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  testing::HttpRelay relay(hs.url());
  auto ann = testing::register_on(relay.url(), "ann");
  // Ann talks through the relay and Ben straight to the homeserver, so the rewritten answers reach
  // Ann alone while Ben sees what the hub really holds.
  auto ben = testing::register_on(hs.url(), "ben");
  ASSERT_TRUE(ann.client.account_state && ben.client.account_state);
  ASSERT_TRUE(dispatch_command(ben.client, "add", {{"code", testing::invite_of(ann)}}).ok());
  // The order matters: Ben's add has to reach Ann by a sync before she can accept it, and her
  // acceptance has to reach Ben by another before his side of the chat is checked.
  ASSERT_TRUE(sync_client(ann.client).ok());
  // A direct chat is named after the other side, so the same conversation has Ben's id on Ann's
  // device and Ann's id on Ben's.
  const std::string chat = "d:" + ben.account().id;
  auto accepted = dispatch_command(ann.client, "accept", {{"chat", chat}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  ASSERT_TRUE(sync_client(ben.client).ok());
  const std::string ben_chat = "d:" + ann.account().id;
  ASSERT_TRUE(find_chat(ben.account().chats, ben_chat));

  relay.set_rule([](const testing::RawRequest& r) {
    testing::RelayTurn turn;
    if (testing::is_api_request(r, "POST", "send"))
      turn.rewrite = [](const std::string& body) {
        // Cuts the body at its last bracket and closes it again after one more entry:
        // {"results":[{"status":"sent"}]} becomes
        // {"results":[{"status":"sent"},{"status":"refused","error":"stale-epoch"}]}.
        return body.substr(0, body.rfind(']')) + R"(,{"status":"refused","error":"stale-epoch"}]})";
      };
    return turn;
  });
  auto sent = dispatch_command(ann.client, "send", {{"chat", chat}, {"text", "taken once"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_EQ(find_chat(ann.account().chats, chat)->messages.back().body, "taken once");
  std::vector<std::string> got;
  // Syncs until a pass brings no events, at most five times, so that a second copy arriving in a
  // later pass would still be counted.
  for (int pass = 0; pass < 5; ++pass) {
    auto events = sync_client(ben.client);
    ASSERT_TRUE(events.ok()) << events.error().text();
    if (events->empty()) break;
  }
  for (const StoredMessage& m : find_chat(ben.account().chats, ben_chat)->messages)
    if (!m.system) got.push_back(m.body);
  // Comparing the whole list fails on a lost message as well as on a doubled one.
  EXPECT_EQ(got, std::vector<std::string>{"taken once"});

  relay.pass_everything();
  auto made = dispatch_command(ann.client, "create_group",
                               {{"name", "Leaving"}, {"members", {ben.account().id}}});
  ASSERT_TRUE(made.ok()) << made.error().text();
  const std::string group = *made;
  relay.set_rule([](const testing::RawRequest& r) {
    testing::RelayTurn turn;
    // Only sends whose body mentions a proposal lose their results; any other send keeps the hub's
    // own answer.
    if (testing::is_api_request(r, "POST", "send") && r.body.find("proposal") != std::string::npos)
      turn.rewrite = [](const std::string&) { return std::string(R"({"results":[]})"); };
    return turn;
  });
  auto left = dispatch_command(ann.client, "group_leave", {{"chat", group}});
  // An empty result list fails a text message in the test above, but here it must not fail the
  // leave.
  ASSERT_TRUE(left.ok()) << left.error().text();
  // The chat is still in Ann's list after the leave, marked as leaving rather than removed.
  EXPECT_TRUE(find_chat(ann.account().chats, group)->leaving);
}

}  // namespace
}  // namespace lorvane
