// Moving an account between two federated loopback homeservers through the
// command table: contacts on either server keep reaching it, the backup goes
// on at the new home, and a move stopped at any point between its phases is
// settled at the next sign-in.
#include <gtest/gtest.h>

#include "app.h"
#include "lorvane/core.h"
#include "client/backup.h"
#include "client/moving.h"
#include "client/session.h"
#include "client/store.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
using testing::failing_command;
using testing::run_command;

struct Moving : ::testing::Test {
  static void SetUpTestSuite() {
    a = new TestHomeserver("a.test");
    b = new TestHomeserver("b.test", *a);
    ASSERT_TRUE(a->ok() && b->ok()) << a->error() << b->error();
  }
  static void TearDownTestSuite() {
    delete b;
    delete a;
  }
  static TestHomeserver *a, *b;

  static void befriend(testing::Registered& x, testing::Registered& y) {
    Json invite = run_command(y.client, "create_invite");
    run_command(x.client, "add", {{"code", invite}});
    run_command(y.client, "sync");
    run_command(y.client, "accept", {{"chat", "d:" + x.account().id}});
    run_command(x.client, "sync");
  }
  static std::string last_body(AccountState& s, const std::string& chat) {
    const Chat* c = find_chat(s.chats, chat);
    return c && !c->messages.empty() ? c->messages.back().body : "";
  }

  // The moving entry signed and, as move_to leaves it before the old home is
  // asked, recorded as the pending move.
  static SignedEnvelope stage_move(AccountState& s, const std::string& name, const std::string& invite) {
    OwnChain own = fetch_own_chain(s).value();
    const std::string handle = name + ".b.test";
    JsonValue ops = JsonValue::array({json_object({{"op", json_text("set-home")}, {"home", json_text("b.test")}}),
                                      json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle)}})});
    SignedEnvelope entry =
        sign_object("chain-entry",
                    json_object({{"id", json_text(s.id)}, {"seq", json_uint(own.steps.size())},
                                 {"prev", json_bytes32(own.steps.back().state.hash)},
                                 {"ts", json_uint(server_now())}, {"ops", std::move(ops)}}),
                    s.device)
            .value();
    s.pending_move = PendingMove{b->url(), "b.test", handle, invite, hash_envelope(entry), std::nullopt};
    EXPECT_TRUE(save_profile_state(s).ok());
    return entry;
  }
  static void append_at_old_home(AccountState& s, const SignedEnvelope& entry) {
    auto r = call_client_api(s.session, "POST", "chain/append", build_one_member_object("entry", envelope_to_json(entry)));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  static std::vector<std::string> alarms(AccountState& s) {
    std::vector<std::string> out;
    for (const ClientEvent& e : s.runtime.events)
      if (const auto* alert = std::get_if<EvAccountAlert>(&e); alert && alert->level == "alarm") out.push_back(alert->text);
    s.runtime.events.clear();
    return out;
  }
};
TestHomeserver* Moving::a = nullptr;
TestHomeserver* Moving::b = nullptr;

TEST_F(Moving, ContactsOnEitherServerKeepReachingTheAccountAndTheBackupGoesOn) {
  auto ann = testing::register_on(a->url(), "ann");
  auto bob = testing::register_on(a->url(), "bob");
  auto cat = testing::register_on(b->url(), "cat");
  befriend(ann, bob);
  befriend(ann, cat);
  AccountState& s = ann.account();
  const std::string id = s.id;
  run_command(ann.client, "send", {{"chat", "d:" + bob.account().id}, {"text", "before"}});
  s.backup.on = true;
  ASSERT_TRUE(compact_backup(s).ok());

  EXPECT_EQ(dispatch_command(ann.client, "move_to", {{"server", a->url()}, {"name", "ann"}}).error().text(),
            "you're already on a.test");
  EXPECT_EQ(dispatch_command(ann.client, "move_to", {{"server", b->url()}, {"name", "cat"}}).error().text(),
            "@cat.b.test is taken on b.test");
  Json me = run_command(ann.client, "move_to", {{"server", " " + b->url() + " "}, {"name", " Ann2 "}});
  EXPECT_EQ(me, (Json{{"handle", "ann2.b.test"}, {"id", id}, {"server", "b.test"}}));
  EXPECT_FALSE(s.pending_move);
  EXPECT_EQ(last_body(s, "d:" + bob.account().id), "You moved to b.test.");

  // The backup starts over at the new home with a snapshot.
  auto listed = list_backup_segments(s);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<BackupSegment>{{0, true}}));
  ASSERT_TRUE(s.account.backup);
  EXPECT_EQ(s.account.backup->seq, 0u);

  // Both contacts still reach it, and it reaches them.
  run_command(ann.client, "sync");
  run_command(bob.client, "sync");
  run_command(cat.client, "sync");
  run_command(bob.client, "send", {{"chat", "d:" + id}, {"text", "from a"}});
  run_command(cat.client, "send", {{"chat", "d:" + id}, {"text", "from b"}});
  run_command(ann.client, "sync");
  EXPECT_EQ(last_body(s, "d:" + bob.account().id), "from a");
  EXPECT_EQ(last_body(s, "d:" + cat.account().id), "from b");
  run_command(ann.client, "send", {{"chat", "d:" + bob.account().id}, {"text", "still me"}});
  run_command(bob.client, "sync");
  EXPECT_EQ(last_body(bob.account(), "d:" + id), "still me");
}

TEST_F(Moving, AMoveStoppedBetweenItsPhasesIsSettledAtTheNextSignIn) {
  // Stopped before the old home was asked: the move is dropped.
  auto dee = testing::register_on(a->url(), "dee");
  stage_move(dee.account(), "dee", "welcome");
  ASSERT_TRUE(ensure_session(dee.account()).ok());
  EXPECT_FALSE(dee.account().pending_move);
  EXPECT_EQ(dee.account().server, "a.test");

  // Stopped after the old home took the entry (or its reply was lost): the
  // next sign-in registers at the new home.
  auto eve = testing::register_on(a->url(), "eve");
  append_at_old_home(eve.account(), stage_move(eve.account(), "eve", "welcome"));
  auto reloaded = load_profile_state(eve.client.profile_dir);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().text();
  ASSERT_TRUE(ensure_session(*reloaded).ok());
  EXPECT_FALSE(reloaded->pending_move);
  EXPECT_EQ(reloaded->server, "b.test");
  EXPECT_EQ(reloaded->handle, "eve.b.test");
  EXPECT_TRUE(alarms(*reloaded).empty());

  // The new home refuses the last register: the half-done alarm at every
  // sign-in, until it takes the account.
  auto fay = testing::register_on(a->url(), "fay");
  AccountState& f = fay.account();
  append_at_old_home(f, stage_move(f, "fay", "not-the-invite"));
  const std::string half_done =
      "your move to b.test is half done: a.test has the move, but b.test hasn't taken the account yet. Lorvane "
      "tries again each time it signs in: ";
  for (int i = 0; i < 2; ++i) {
    (void)ensure_session(f);
    std::vector<std::string> shown = alarms(f);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with(half_done)) << shown[0];
    EXPECT_TRUE(f.pending_move);
  }
  f.pending_move->invite = "welcome";
  ASSERT_TRUE(ensure_session(f).ok());
  EXPECT_TRUE(alarms(f).empty());
  EXPECT_EQ(f.server, "b.test");
}

// The page's stream is opened at the home the account had then. Once a move
// finishes, whether by the command or at a sign-in of the pump, that stream
// carries nothing for the account, so syncing reads the new home's inbox.
TEST_F(Moving, AStreamOpenAtTheOldHomeNoLongerStopsTheInboxBeingRead) {
  struct Way {
    std::string name;
    bool by_command;
  };
  for (const Way& way : {Way{"gus", true}, Way{"hal", false}}) {
    SCOPED_TRACE(way.name);
    auto mover = testing::register_on(a->url(), way.name);
    auto ivy = testing::register_on(b->url(), way.name + "-friend");
    befriend(mover, ivy);
    AccountState& s = mover.account();
    run_command(mover.client, "stream_state", {{"open", true}});
    if (way.by_command) {
      run_command(mover.client, "move_to", {{"server", b->url()}, {"name", way.name + "2"}});
    } else {
      append_at_old_home(s, stage_move(s, way.name + "2", "welcome"));
      ASSERT_TRUE(core::ensure_session(mover.client).ok());
    }
    ASSERT_EQ(s.server, "b.test");
    EXPECT_FALSE(core::stream_open(mover.client));

    run_command(ivy.client, "sync");
    run_command(ivy.client, "send", {{"chat", "d:" + s.id}, {"text", "after the move"}});
    run_command(mover.client, "sync");
    EXPECT_EQ(last_body(s, "d:" + ivy.account().id), "after the move");
  }
}

TEST(MoveTo, WithoutAnInviteNothingIsRegistered) {
  testing::FakeServer target([](const testing::FakeRequest&) { return testing::FakeReply{404, "{}"}; },
                             "far.test");
  TestHomeserver home("near.test");
  ASSERT_TRUE(home.ok()) << home.error();
  auto gil = testing::register_on(home.url(), "gil");
  auto got = dispatch_command(gil.client, "move_to", {{"server", target.url()}, {"name", "gil"}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "far.test needs a registration invite code");
  EXPECT_TRUE(target.requests_to("register").empty());
  EXPECT_FALSE(gil.account().pending_move);
}

}  // namespace
}  // namespace lorvane
