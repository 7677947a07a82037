// A direct chat is opened only by an accept on this side: someone whose
// request waits here and who makes the chat's group themself (as a client of
// their own making could) is refused, stays a request, and leaves no group
// behind; the accept that follows makes the chat as always.
#include <gtest/gtest.h>

#include "app.h"
#include "client/direct_chat.h"
#include "client/group_state.h"
#include "client/sync.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

TEST(DirectChat, AWelcomeFromSomeoneWhoseRequestWaitsIsRefused) {
  TestHomeserver hs("direct.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto mallory = testing::register_on(hs.url(), "mallory");
  auto bob = testing::register_on(hs.url(), "bob");
  ASSERT_TRUE(mallory.client.account_state && bob.client.account_state);
  AccountState& m = mallory.account();
  AccountState& b = bob.account();

  auto invite = dispatch_command(bob.client, "create_invite", nlohmann::json::object());
  ASSERT_TRUE(invite.ok()) << invite.error().text();
  ASSERT_TRUE(dispatch_command(mallory.client, "add", {{"code", *invite}}).ok());
  ASSERT_TRUE(sync_client(bob.client).ok());
  ASSERT_EQ(b.peers.at(m.id).state, ContactState::pending_in);

  // Mallory doesn't wait for the accept: she makes the direct chat's group
  // with Bob's devices in it and sends him its Welcome.
  auto forced = create_chat_group(m, b.id, b.handle);
  ASSERT_TRUE(forced.ok()) << forced.error().text();
  const lv::Bytes forced_group = *find_chat(m.chats, "d:" + b.id)->group;
  auto synced = sync_client(bob.client);
  ASSERT_TRUE(synced.ok()) << synced.error().text();
  EXPECT_EQ(b.peers.at(m.id).state, ContactState::pending_in);
  const Chat* chat = find_chat(b.chats, "d:" + m.id);
  EXPECT_TRUE(!chat || !chat->group);
  EXPECT_FALSE(load_mls_group(*b.mls_identity.storage, forced_group).ok());
  // What she sends in it reaches nobody.
  (void)dispatch_command(mallory.client, "send", {{"chat", "d:" + b.id}, {"text", "let me in"}});
  ASSERT_TRUE(sync_client(bob.client).ok());
  chat = find_chat(b.chats, "d:" + m.id);
  EXPECT_TRUE(!chat || chat->messages.empty());

  // Bob's own accept makes the chat, and it works both ways.
  auto accepted = dispatch_command(bob.client, "accept", {{"chat", "d:" + m.id}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(b.peers.at(m.id).state, ContactState::contact);
  ASSERT_TRUE(sync_client(mallory.client).ok());
  ASSERT_TRUE(
      dispatch_command(bob.client, "send", {{"chat", "d:" + m.id}, {"text", "hello"}}).ok());
  ASSERT_TRUE(sync_client(mallory.client).ok());
  const Chat* hers = find_chat(m.chats, "d:" + b.id);
  ASSERT_TRUE(hers && !hers->messages.empty());
  EXPECT_EQ(hers->messages.back().body, "hello");
}

}  // namespace
}  // namespace lorvane
