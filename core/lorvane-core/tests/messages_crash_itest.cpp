// A device killed (SIGKILL) at random moments while it sends messages and
// commits in a direct chat, against the loopback homeserver: after every kill
// all its files read, and in the end the other side has decrypted everything
// it was sent (no generation of a sending key used twice), and a commit
// killed between its POST and its merge is settled. The test runs its own
// binary as the sending child (MessagesCrash.SenderChild, skipped unless the
// environment names a profile).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/store.h"
#include "client/sync.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

extern char** environ;

namespace lorvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVar = "LORVANE_TEST_SENDER_DIR";
constexpr const char* kChatVar = "LORVANE_TEST_SENDER_CHAT";

bool has_pending(const AccountState& a, lv::ByteView group) {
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
  if (write(3, "r", 1) != 1) _exit(4);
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
      auto sent = dispatch_command(client, "send", {{"chat", chat}, {"text", "message " + std::to_string(i)}});
      if (!sent.ok()) _exit(10);
    }
  }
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
  ASSERT_TRUE(sync_command(ann.client).ok());
  const std::string chat = "d:" + ben.account().id;
  auto accepted = dispatch_command(ann.client, "accept", {{"chat", chat}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  const lv::Bytes group = *find_chat(ann.account().chats, chat)->group;
  ASSERT_TRUE(sync_command(ben.client).ok());
  ASSERT_TRUE(find_chat(ben.account().chats, "d:" + ann.account().id));
  const fs::path dir = ann.client.profile_dir;
  ann.client.account_state.reset();  // the children own the profile now

  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=MessagesCrash.SenderChild";
  std::string env_dir = std::string(kDirVar) + "=" + dir.string();
  std::string env_chat = std::string(kChatVar) + "=" + chat;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_dir.data());
  env.push_back(env_chat.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};

  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> delay_ms(20, 600);
  const int runs = 12;
  int left_pending = 0;
  for (int run = 0; run < runs; ++run) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the sender didn't start in run " << run;
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the sender stopped by itself in run " << run << ", status "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    auto reopened = load_profile_state(dir);
    ASSERT_TRUE(reopened.ok()) << "run " << run << ": " << reopened.error().text();
    if (has_pending(*reopened, group)) ++left_pending;
  }

  // The device once more, as the program opens it: its next message settles
  // what a kill left pending, and the other side reads everything.
  ann.client.account_state = load_profile_state(dir).value();
  AccountState& a = ann.account();
  auto last = dispatch_command(ann.client, "send", {{"chat", chat}, {"text", "the last one"}});
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_FALSE(has_pending(a, group));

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
