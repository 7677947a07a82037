// A device killed (SIGKILL) at random moments while it sends messages and
// commits in a direct chat, against the loopback homeserver: after every kill
// all its files read, and in the end the other side has decrypted everything
// it was sent (no generation of a sending key used twice), and a commit
// killed between its POST and its merge is settled. The test runs its own
// binary as the sending child (MessagesCrash.SenderChild, skipped unless the
// environment names a profile). The same for a device killed at each request
// it makes while it accepts a contact request (MessagesCrash.AccepterChild).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

#include "app.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/store.h"
#include "client/sync.h"
#include "eventually.h"
#include "support/homeserver.h"
#include "support/http_relay.h"
#include "support/killed_child.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVar = "LORVANE_TEST_SENDER_DIR";
constexpr const char* kChatVar = "LORVANE_TEST_SENDER_CHAT";

bool holds_pending_commit(const AccountState& a, lv::ByteView group) {
  auto g = load_mls_group(*a.mls_identity.storage, group);
  return g.ok() && g->pending_commit().has_value();
}

TEST(MessagesCrash, SenderChild) {
  const char* dir = std::getenv(kDirVar);
  const char* chat = std::getenv(kChatVar);
  if (!dir || !chat) GTEST_SKIP() << "runs only as the child of KilledAroundSendsAndCommits";
  Client client(dir);
  auto loaded = load_profile_state(dir);
  if (!loaded.ok()) _exit(5);
  client.account_state = std::move(*loaded);
  AccountState& a = *client.account_state;
  const lv::Bytes group = *find_chat(a.chats, chat)->group;
  if (!testing::tell_parent_started()) _exit(4);
  for (int i = 0;; ++i) {
    if (i % 3 == 2) {
      // An own change, as the commit pipeline makes one: settle first, then
      // commit, send through the hub and save.
      if (!settle_pending_commit(a, group).ok()) _exit(6);
      auto commit = commit_device_changes(a.mls_identity, group, {}, {}, std::nullopt);
      if (!commit.ok()) _exit(7);
      if (!publish_commit(a, group, std::move(*commit), {a.id}).ok()) _exit(8);
      if (!save_profile_state(a).ok()) _exit(9);
    } else {
      auto sent = dispatch_command(client, "send",
                                   {{"chat", chat}, {"text", "message " + std::to_string(i)}});
      if (!sent.ok()) _exit(10);
    }
  }
}

constexpr const char* kAccepterVar = "LORVANE_TEST_ACCEPTER_DIR";

TEST(MessagesCrash, AccepterChild) {
  const char* dir = std::getenv(kAccepterVar);
  const char* chat = std::getenv(kChatVar);
  if (!dir || !chat) GTEST_SKIP() << "runs only as the child of KilledDuringAccept";
  Client client(dir);
  auto loaded = load_profile_state(dir);
  if (!loaded.ok()) _exit(5);
  client.account_state = std::move(*loaded);
  if (!testing::tell_parent_started()) _exit(4);
  auto accepted = dispatch_command(client, "accept", {{"chat", chat}});
  _exit(accepted.ok() ? 0 : 11);
}

// Accepting is several requests (the acceptance, the group, its commit and
// Welcome) before one save: a device killed at any of them, before the server
// saw it or after the server acted on it, restarts readable, accepts again,
// and the two sides end in one working chat. Ann talks to her server through
// a relay, which kills her device at its n-th request of the run.
TEST(MessagesCrash, KilledDuringAccept) {
  TestHomeserver hs("accept-crash.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  testing::HttpRelay relay(hs.url());
  auto ann = testing::register_on(relay.url(), "ann");
  auto ben = testing::register_on(hs.url(), "ben");
  ASSERT_TRUE(ann.client.account_state && ben.client.account_state);
  auto invite = dispatch_command(ann.client, "create_invite", nlohmann::json::object());
  ASSERT_TRUE(invite.ok()) << invite.error().text();
  ASSERT_TRUE(dispatch_command(ben.client, "add", {{"code", *invite}}).ok());
  ASSERT_TRUE(sync_client(ann.client).ok());
  const std::string ben_id = ben.account().id, ann_id = ann.account().id;
  const std::string chat = "d:" + ben_id;
  ASSERT_EQ(ann.account().peers.at(ben_id).state, ContactState::pending_in);
  const fs::path dir = ann.client.profile_dir;
  ann.client.account_state.reset();

  const std::vector<std::string> env = {std::string(kAccepterVar) + "=" + dir.string(),
                                        std::string(kChatVar) + "=" + chat};
  int killed = 0;
  bool accepted = false;
  // Run 2k is killed as its k-th request reaches the relay, run 2k+1 once the
  // server has answered it; a run with fewer requests ends by itself.
  for (int run = 0; run < 40 && !accepted; ++run) {
    std::atomic<pid_t> victim{-1};
    std::atomic<int> requests{0};
    relay.set_rule([&, kill_at = run / 2, acted = run % 2 == 1](const testing::RawRequest&) {
      testing::RelayTurn turn;
      if (requests++ != kill_at) return turn;
      turn.reach_server = acted;
      turn.answer = false;
      turn.at_cut = [&] {
        (void)lv_testing::eventually([&] { return victim >= 0; }, std::chrono::seconds(60));
        if (victim > 0) kill(victim, SIGKILL);
      };
      return turn;
    });
    testing::AwaitedChild child = testing::run_until_killed("MessagesCrash.AccepterChild", env,
                                                            victim, std::chrono::seconds(60));
    relay.pass_everything();
    ASSERT_TRUE(child.started) << "the accepter didn't start in run " << run;
    ASSERT_FALSE(child.overran) << "run " << run;
    ASSERT_TRUE(child.killed || child.exit_status == 0)
        << "run " << run << ": status " << child.exit_status;
    killed += child.killed;
    auto reopened = load_profile_state(dir);
    ASSERT_TRUE(reopened.ok()) << "run " << run << ": " << reopened.error().text();
    accepted = reopened->peers.at(ben_id).state == ContactState::contact;
    if (accepted) {
      EXPECT_TRUE(find_chat(reopened->chats, chat) && find_chat(reopened->chats, chat)->group);
    } else {
      EXPECT_EQ(reopened->peers.at(ben_id).state, ContactState::pending_in) << run;
    }
  }
  ann.client.account_state = load_profile_state(dir).value();
  if (!accepted) {
    auto again = dispatch_command(ann.client, "accept", {{"chat", chat}});
    ASSERT_TRUE(again.ok()) << again.error().text();
  }
  EXPECT_GT(killed, 0) << "no kill landed inside an accept";

  // Both sides read what the other sends in the chat that came out of it.
  ASSERT_TRUE(
      dispatch_command(ann.client, "send", {{"chat", chat}, {"text", "hello after all"}}).ok());
  auto bodies_at = [](AccountState& st) {
    std::vector<std::string> out;
    for (int pass = 0; pass < 20; ++pass) {
      auto events = poll_inbox(st, true);
      EXPECT_TRUE(events.ok()) << events.error().text();
      if (!events.ok() || events->empty()) break;
      for (const ClientEvent& e : *events)
        if (const auto* m = std::get_if<EvMessage>(&e)) out.push_back(m->body);
    }
    return out;
  };
  EXPECT_EQ(bodies_at(ben.account()), std::vector<std::string>{"hello after all"});
  EXPECT_EQ(ben.account().peers.at(ann_id).state, ContactState::contact);
  ASSERT_TRUE(
      dispatch_command(ben.client, "send", {{"chat", "d:" + ann_id}, {"text", "and back"}}).ok());
  EXPECT_EQ(bodies_at(ann.account()), std::vector<std::string>{"and back"});
  std::printf("accept runs killed: %d, accepted by a child: %s\n", killed, accepted ? "yes" : "no");
}

TEST(MessagesCrash, KilledAroundSendsAndCommits) {
  TestHomeserver hs("crash.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto ann = testing::register_on(hs.url(), "ann");
  auto ben = testing::register_on(hs.url(), "ben");
  ASSERT_TRUE(ann.client.account_state && ben.client.account_state);
  auto invite = dispatch_command(ann.client, "create_invite", nlohmann::json::object());
  ASSERT_TRUE(invite.ok()) << invite.error().text();
  ASSERT_TRUE(dispatch_command(ben.client, "add", {{"code", *invite}}).ok());
  ASSERT_TRUE(sync_client(ann.client).ok());
  const std::string chat = "d:" + ben.account().id;
  auto accepted = dispatch_command(ann.client, "accept", {{"chat", chat}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  const lv::Bytes group = *find_chat(ann.account().chats, chat)->group;
  ASSERT_TRUE(sync_client(ben.client).ok());
  ASSERT_TRUE(find_chat(ben.account().chats, "d:" + ann.account().id));
  const fs::path dir = ann.client.profile_dir;
  ann.client.account_state.reset();  // the children own the profile now

  const std::vector<std::string> env = {std::string(kDirVar) + "=" + dir.string(),
                                        std::string(kChatVar) + "=" + chat};
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> delay_ms(20, 600);
  const int runs = 12;
  int left_pending = 0;
  for (int run = 0; run < runs; ++run) {
    testing::KilledChild child = testing::run_and_kill("MessagesCrash.SenderChild", env,
                                                       std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_TRUE(child.started) << "the sender didn't start in run " << run;
    ASSERT_TRUE(child.killed) << "the sender stopped by itself in run " << run << ", status "
                              << child.exit_status;
    auto reopened = load_profile_state(dir);
    ASSERT_TRUE(reopened.ok()) << "run " << run << ": " << reopened.error().text();
    if (holds_pending_commit(*reopened, group)) ++left_pending;
  }

  // The device once more, as the program opens it: its next message settles
  // what a kill left pending, and the other side reads everything.
  ann.client.account_state = load_profile_state(dir).value();
  AccountState& a = ann.account();
  auto last = dispatch_command(ann.client, "send", {{"chat", chat}, {"text", "the last one"}});
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_FALSE(holds_pending_commit(a, group));

  std::vector<std::string> read;
  for (int pass = 0; pass < 50; ++pass) {
    auto events = poll_inbox(ben.account(), true);
    ASSERT_TRUE(events.ok()) << events.error().text();
    if (events->empty()) break;
    for (const ClientEvent& e : *events) {
      if (const auto* n = std::get_if<EvNote>(&e)) ADD_FAILURE() << n->text;
      if (const auto* m = std::get_if<EvMessage>(&e)) read.push_back(m->body);
    }
  }
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.back(), "the last one");
  EXPECT_EQ(group_epoch(*a.mls_identity.storage, group).value(),
            group_epoch(*ben.account().mls_identity.storage, group).value());
  // Every message the device kept as sent reached the other side.
  const Chat* sent = find_chat(a.chats, chat);
  const Chat* got = find_chat(ben.account().chats, "d:" + a.id);
  for (const StoredMessage& m : sent->messages) {
    if (!m.out) continue;
    EXPECT_TRUE(has_message(got->messages, m.id)) << m.body;
  }
  std::printf("runs: %d, left with a pending commit: %d, messages read: %zu\n", runs, left_pending,
              read.size());
}

}  // namespace
}  // namespace lorvane
