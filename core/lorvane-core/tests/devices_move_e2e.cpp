// Moving an account between two federated loopback homeservers through the
// command table: contacts on either server keep reaching it, the backup goes
// on at the new home, and a device killed at any boundary between the
// phases of a move (MovingChild.Mover, run as a child and killed as a relay
// in front of either server sees the request that starts the next phase) is
// settled at the next sign-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app.h"
#include "app/core.h"
#include "client/backup.h"
#include "client/moving.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "eventually.h"
#include "support/homeserver.h"
#include "support/http_relay.h"
#include "support/killed_child.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
using testing::failing_command;
using testing::run_command;

// Moves accounts between two federated loopback homeservers and checks which of them holds the
// account afterwards. A move first asks the new home with a register that only checks, records
// itself as pending on disk, appends the moving entry at the old home, registers for real at the
// new home and then switches the profile over. The next sign-in reads the pending record and
// settles a move that stopped on the way. Relays in front of the servers lose or refuse chosen
// requests, and one test runs the move in a child process that is killed at such a request.
struct Moving : ::testing::Test {
  static void SetUpTestSuite() {
    a = new TestHomeserver("a.test");
    // The second server is built from the first, so the first must exist before it and is deleted
    // after it.
    b = new TestHomeserver("b.test", *a);
    ASSERT_TRUE(a->ok() && b->ok()) << a->error() << b->error();
  }
  static void TearDownTestSuite() {
    delete b;
    delete a;
  }
  static TestHomeserver *a, *b;

  // y makes the invite and x uses it. y has to sync before it can accept, and x's last sync brings
  // the acceptance back, so both can send on return.
  static void befriend(testing::Registered& x, testing::Registered& y) {
    Json invite = run_command(y.client, "create_invite");
    run_command(x.client, "add", {{"code", invite}});
    run_command(y.client, "sync");
    run_command(y.client, "accept", {{"chat", "d:" + x.account().id}});
    run_command(x.client, "sync");
  }
  // A chat that doesn't exist gives the same empty text as one without messages, so a comparison
  // fails with a readable value instead of a null pointer.
  static std::string last_body(AccountState& s, const std::string& chat) {
    const Chat* c = find_chat(s.chats, chat);
    return c && !c->messages.empty() ? c->messages.back().body : "";
  }

  // The moving entry signed and recorded as the pending move, as a move
  // stopped before the old home was asked leaves it.
  static SignedEnvelope stage_move(AccountState& s, const std::string& name,
                                   const std::string& invite) {
    // The entry continues the chain as it is now: its number is the count of steps so far, since
    // they count from 0, and it names the hash of the last one. After three steps, 0 to 2, it is
    // number 3. It fits only as long as nothing else is appended first.
    OwnChain own = fetch_own_chain(s).value();
    const std::string handle = name + ".b.test";
    // Home and handle change in a single entry, so no state of the chain has the new home with the
    // old handle.
    JsonValue ops = JsonValue::array(
        {json_object({{"op", json_text("set-home")}, {"home", json_text("b.test")}}),
         json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle)}})});
    SignedEnvelope entry =
        sign_object("chain-entry",
                    json_object({{"id", json_text(s.id)},
                                 {"seq", json_uint(own.steps.size())},
                                 {"prev", json_bytes32(own.steps.back().state.hash)},
                                 {"ts", json_uint(server_now())},
                                 {"ops", std::move(ops)}}),
                    s.device)
            .value();
    // The record keeps the hash of the entry. The entry itself goes back to the caller, who
    // decides whether the old home gets to see it.
    s.pending_move =
        PendingMove{b->url(), "b.test", handle, invite, hash_envelope(entry), std::nullopt};
    EXPECT_TRUE(save_profile_state(s).ok());
    return entry;
  }
  // Has to run while the session still points at the old home, that is, before anything settles
  // the move.
  static void append_at_old_home(AccountState& s, const SignedEnvelope& entry) {
    auto r = call_client_api(s.session, "POST", "chain/append",
                             build_one_member_object("entry", envelope_to_json(entry)));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // Keeps the texts of alerts at level "alarm" and passes over the rest, but empties the whole
  // event list. A second call therefore shows just what was raised since the first.
  static std::vector<std::string> alarms(AccountState& s) {
    std::vector<std::string> out;
    for (const ClientEvent& e : s.runtime.events)
      if (const auto* alert = std::get_if<EvAccountAlert>(&e); alert && alert->level == "alarm")
        out.push_back(alert->text);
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
  // Switched on directly, without a passphrase, and followed by a snapshot, so there is a backup
  // at the old home to leave behind.
  s.backup.on = true;
  ASSERT_TRUE(compact_backup(s).ok());

  EXPECT_EQ(dispatch_command(ann.client, "move_to", {{"server", a->url()}, {"name", "ann"}})
                .error()
                .text(),
            "you're already on a.test");
  // Cat holds this name at the new home. The refusal must leave the account able to move, which
  // the next call does under another name.
  EXPECT_EQ(dispatch_command(ann.client, "move_to", {{"server", b->url()}, {"name", "cat"}})
                .error()
                .text(),
            "@cat.b.test is taken on b.test");
  // Blanks around the address and the name are dropped and the name is put in lower case: " Ann2 "
  // becomes ann2.b.test.
  Json me =
      run_command(ann.client, "move_to", {{"server", " " + b->url() + " "}, {"name", " Ann2 "}});
  EXPECT_EQ(me, (Json{{"handle", "ann2.b.test"}, {"id", id}, {"server", "b.test"}}));
  EXPECT_FALSE(s.pending_move);
  // The move leaves a line of its own in the chat, now the last one after "before".
  EXPECT_EQ(last_body(s, "d:" + bob.account().id), "You moved to b.test.");

  // The backup starts over at the new home with a snapshot.
  auto listed = list_backup_segments(s);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // Numbering starts at 0 again, and the list shows nothing of the old home's segment numbers
  // going on.
  EXPECT_EQ(*listed, (std::vector<BackupSegment>{{0, true}}));
  ASSERT_TRUE(s.account.backup);
  EXPECT_EQ(s.account.backup->seq, 0u);

  // Both contacts still reach it, and it reaches them.
  run_command(ann.client, "sync");
  run_command(bob.client, "sync");
  run_command(cat.client, "sync");
  // Bob is on the server the account left and Cat on the one it moved to, so one message has to
  // cross between the servers and the other stays on its own.
  run_command(bob.client, "send", {{"chat", "d:" + id}, {"text", "from a"}});
  run_command(cat.client, "send", {{"chat", "d:" + id}, {"text", "from b"}});
  run_command(ann.client, "sync");
  EXPECT_EQ(last_body(s, "d:" + bob.account().id), "from a");
  EXPECT_EQ(last_body(s, "d:" + cat.account().id), "from b");
  run_command(ann.client, "send", {{"chat", "d:" + bob.account().id}, {"text", "still me"}});
  run_command(bob.client, "sync");
  EXPECT_EQ(last_body(bob.account(), "d:" + id), "still me");
}

// The child is started as a single test of its own and takes no arguments, so it gets the profile
// folder, the new home and the name through the environment.
constexpr const char* kMoverDir = "LORVANE_TEST_MOVER_DIR";
constexpr const char* kMoverTo = "LORVANE_TEST_MOVER_TO";
constexpr const char* kMoverName = "LORVANE_TEST_MOVER_NAME";

// A test in form only: it is skipped unless the three variables are set. As a child it loads the
// profile, reports that it has started and runs one move. The exit status tells where it ended: 5
// when the profile didn't load, 4 when the parent couldn't be told, 11 when the move failed and 0
// when it went through.
TEST(MovingChild, Mover) {
  const char* dir = std::getenv(kMoverDir);
  const char* to = std::getenv(kMoverTo);
  const char* name = std::getenv(kMoverName);
  if (!dir || !to || !name)
    GTEST_SKIP() << "runs only as the child of Moving.KilledAtEachPhaseBoundary";
  Client client(dir);
  auto loaded = load_profile_state(dir);
  if (!loaded.ok()) _exit(5);
  client.account_state = std::move(*loaded);
  // Reported after the profile has loaded and right before the move, so a child that says it
  // started has got as far as the part under test.
  if (!testing::tell_parent_started()) _exit(4);
  auto moved = dispatch_command(client, "move_to", {{"server", to}, {"name", name}});
  // Reached only if the kill didn't come. _exit ends the process at once, without gtest's own
  // report or any cleanup.
  _exit(moved.ok() ? 0 : 11);
}

// A move sends register twice, first with "check" set to true and later without it. The body is
// searched as plain text, so this relies on the JSON being written without blanks. Passing false
// picks the requests that don't carry the mark.
bool is_register(const testing::RawRequest& r, bool check) {
  return testing::is_api_request(r, "POST", "register") &&
         (r.body.find("\"check\":true") != std::string::npos) == check;
}

// Only the start of the message: the reason for the last failure follows the colon, so the tests
// compare with starts_with.
const std::string kHalfDone =
    "your move to b.test is half done: a.test has the move, but b.test hasn't taken the account "
    "yet. Lorvane "
    "tries again each time it signs in: ";

// Each case registers an account through the relay, lets the child move it until the chosen
// request kills it, then reloads the profile from disk and signs in. What is checked is the record
// the kill left behind, the home the sign-in settles on, and that the account works there.
TEST_F(Moving, KilledAtEachPhaseBoundaryTheNextSignInSettlesIt) {
  testing::HttpRelay old_home(a->url()), new_home(b->url());
  struct Case {
    const char* at;
    bool at_old_home;                                 // which relay watches
    bool (*starts_next)(const testing::RawRequest&);  // the request the kill lands on
    bool reaches_server;                              // killed after the server acted on it
    bool recorded;                                    // pending_move on disk after the kill
    bool moved;                                       // where the next sign-in ends
  };
  // In the order of the phases. The second and third case stop at the same append request and
  // differ only in whether the old home received it, and that alone decides between staying and
  // having moved.
  const Case cases[] = {
      {"the new home answered the check", false,
       [](const testing::RawRequest& r) { return is_register(r, true); }, true, false, false},
      {"the move recorded, the old home not asked yet", true,
       [](const testing::RawRequest& r) {
         return testing::is_api_request(r, "POST", "chain/append");
       },
       false, true, false},
      {"the old home took the entry, its reply lost", true,
       [](const testing::RawRequest& r) {
         return testing::is_api_request(r, "POST", "chain/append");
       },
       true, true, true},
      {"the new home took the account, its reply lost", false,
       [](const testing::RawRequest& r) { return is_register(r, false); }, true, true, true},
      {"switched over, not yet signed in there", false,
       [](const testing::RawRequest& r) {
         // By the time the new home is asked to sign the account in, the profile on disk already
         // names it and the pending record is gone. So nothing is recorded here and yet the
         // account has moved.
         return testing::is_api_request(r, "POST", "auth/challenge");
       },
       false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // A name per case, mover0 to mover4, because both servers live on from one case to the next.
    const std::string name = "mover" + std::to_string(n++);
    auto reg = testing::register_on(old_home.url(), name);
    const std::string dir = reg.client.profile_dir.string();
    reg.client.account_state.reset();  // the child owns the profile now

    // Both are atomic because the relay's rule uses them on another thread while this one waits
    // for the child.
    std::atomic<pid_t> victim{-1};
    std::atomic<bool> fired{false};
    testing::HttpRelay& watching = c.at_old_home ? old_home : new_home;
    watching.set_rule([&](const testing::RawRequest& r) {
      testing::RelayTurn turn;
      // Fires once per case. Requests before the chosen one and any after it pass through
      // untouched.
      if (fired || !c.starts_next(r)) return turn;
      fired = true;
      // Decides whether the server gets the request before the cut. The child sees no reply either
      // way, so from its side the two can't be told apart.
      turn.reach_server = c.reaches_server;
      turn.answer = false;
      // The request can arrive before the parent has stored the child's process id, so the kill
      // waits for the id first.
      turn.at_cut = [&] {
        (void)lv_testing::eventually([&] { return victim >= 0; }, std::chrono::seconds(60));
        // The wait can run out with the id still at -1. Calling kill with -1 would signal every
        // process it is allowed to, and with 0 the whole process group of the test.
        if (victim > 0) kill(victim, SIGKILL);
      };
      return turn;
    });
    testing::AwaitedChild child = testing::run_until_killed(
        "MovingChild.Mover",
        {std::string(kMoverDir) + "=" + dir, std::string(kMoverTo) + "=" + new_home.url(),
         std::string(kMoverName) + "=" + name},
        victim, std::chrono::seconds(60));
    // The rule holds references to this round's variables, so it has to be taken off before the
    // round ends.
    watching.pass_everything();
    ASSERT_TRUE(child.started);
    ASSERT_TRUE(fired) << "the move never got there; child status " << child.exit_status;
    // The child must have died from the signal and within the time limit. A child that ended by
    // itself would leave a different state on disk.
    ASSERT_TRUE(child.killed && !child.overran);

    // Read from disk as after a restart: whatever the child held only in memory is gone.
    auto reloaded = load_profile_state(dir);
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().text();
    AccountState& s = *reloaded;
    EXPECT_EQ(bool(s.pending_move), c.recorded);
    // Signing in settles the move one way or the other, so afterwards no record is left and no
    // alarm about a half-done move is raised.
    ASSERT_TRUE(ensure_session(s).ok());
    EXPECT_TRUE(alarms(s).empty());
    EXPECT_FALSE(s.pending_move);
    EXPECT_EQ(s.server, c.moved ? "b.test" : "a.test");
    EXPECT_EQ(s.handle, c.moved ? name + ".b.test" : name + ".a.test");
    // Shows that the session really works at the home the account ended on, beyond the profile
    // naming it.
    auto polled = poll_inbox(s, true);
    EXPECT_TRUE(polled.ok()) << polled.error().text();
    if (!c.moved) {
      // Nothing was left half-way: moving again goes through.
      Client again(dir);
      // The reloaded state is moved into a client of its own, and s must not be used after this.
      // The same name is asked for again, so the stopped attempt can't have used it up at the new
      // home.
      again.account_state = std::move(s);
      Json me = run_command(again, "move_to", {{"server", new_home.url()}, {"name", name}});
      EXPECT_EQ(me["server"], "b.test");
    }
  }
}

TEST_F(Moving, ALostAppendReplyOrARefusedLastRegisterStillEndsAtTheNewHome) {
  testing::HttpRelay old_home(a->url()), new_home(b->url());

  // The old home takes the moving entry but its reply never arrives.
  auto gus = testing::register_on(old_home.url(), "gus");
  std::atomic<bool> lost{false};
  // Loses the reply to the first append and no other. The command must find out by itself that the
  // entry was taken, since it still reports success.
  old_home.set_rule([&](const testing::RawRequest& r) {
    testing::RelayTurn turn;
    if (!lost && testing::is_api_request(r, "POST", "chain/append")) {
      lost = true;
      turn.answer = false;
    }
    return turn;
  });
  Json me = run_command(gus.client, "move_to", {{"server", new_home.url()}, {"name", "gus"}});
  EXPECT_TRUE(lost);
  EXPECT_EQ(me["server"], "b.test");
  EXPECT_EQ(gus.account().server, "b.test");

  // The new home refuses the last register: the half-done alarm at every
  // sign-in until it takes the account, and the backup goes on there.
  auto hal = testing::register_on(old_home.url(), "hal");
  auto ivy = testing::register_on(a->url(), "ivy");
  befriend(hal, ivy);
  AccountState& h = hal.account();
  run_command(hal.client, "send", {{"chat", "d:" + ivy.account().id}, {"text", "kept"}});
  h.backup.on = true;
  ASSERT_TRUE(compact_backup(h).ok());
  // Only the real register is refused. The check before it passes, so the old home takes the entry
  // and the move stops at its last step, with the chain already naming the new home.
  new_home.set_rule([](const testing::RawRequest& r) {
    testing::RelayTurn turn;
    if (is_register(r, false)) turn.refuse = 503;
    return turn;
  });
  const std::string refused =
      failing_command(hal.client, "move_to", {{"server", new_home.url()}, {"name", "hal"}});
  EXPECT_TRUE(refused.starts_with(kHalfDone)) << refused;
  // The result of the sign-in is left aside, as the alarm is what counts. alarms() empties the
  // list, so the second round shows that the alarm is raised anew, while the profile stays on the
  // old server with the move pending.
  for (int i = 0; i < 2; ++i) {
    (void)ensure_session(h);
    std::vector<std::string> shown = alarms(h);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with(kHalfDone)) << shown[0];
    EXPECT_TRUE(h.pending_move);
    EXPECT_EQ(h.server, "a.test");
  }
  new_home.pass_everything();
  // No second move_to is needed: signing in completes the pending move once the server accepts the
  // register.
  ASSERT_TRUE(ensure_session(h).ok());
  EXPECT_TRUE(alarms(h).empty());
  EXPECT_EQ(h.server, "b.test");
  auto listed = list_backup_segments(h);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // No upload was asked for since the move was settled, so this snapshot was made as part of the
  // sign-in.
  EXPECT_EQ(*listed, (std::vector<BackupSegment>{{0, true}}));
  run_command(hal.client, "send", {{"chat", "d:" + ivy.account().id}, {"text", "after"}});
  run_command(hal.client, "backup_now");
  listed = list_backup_segments(h);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // The message sent afterwards goes into segment 1 as an ordinary segment, so uploads go on from
  // the new snapshot and don't start another.
  EXPECT_EQ(*listed, (std::vector<BackupSegment>{{0, true}, {1, false}}));
}

// A device that moved the account away (a stolen one, say) is undone by the
// recovery words at the old home: the account, its handle and its backup are
// back there, and the server it moved to lets go of it and of that device.
TEST_F(Moving, RecoveryAtTheOldHomeUndoesAYoungMove) {
  auto jo = testing::register_on(a->url(), "jo");
  auto kim = testing::register_on(a->url(), "kim");
  befriend(jo, kim);
  // The registered client plays the device that took the account away. Its state is used again at
  // the end, to show that it has been shut out.
  AccountState& thief = jo.account();
  const std::string id = thief.id;
  run_command(jo.client, "send", {{"chat", "d:" + kim.account().id}, {"text", "before the move"}});
  thief.backup.on = true;
  ASSERT_TRUE(compact_backup(thief).ok());
  run_command(jo.client, "move_to", {{"server", b->url()}, {"name", "jo2"}});
  ASSERT_EQ(thief.server, "b.test");

  // Starts from an empty folder, so the recovery words and what the servers hold are all it has to
  // go on.
  Client back(testing::fresh_dir("jo-back"));
  const std::string words = jo.reply["recovery_words"];
  EXPECT_EQ(failing_command(back, "recover",
                            {{"server", b->url()}, {"handle", "jo2.b.test"}, {"words", words}}),
            "after recovering, your account lives on a.test: recover it there");
  // The handle is the one from after the move, with "@" and capitals, but it is given to the old
  // home. The answer carries the handle from before the move.
  Json me = run_command(back, "recover",
                        {{"server", a->url()}, {"handle", "@JO2.b.test"}, {"words", words}});
  EXPECT_EQ(me, (Json{{"handle", "jo.a.test"}, {"id", id}, {"server", "a.test"}}));
  AccountState& r = *back.account_state;
  // Other alerts may stand beside this one, so the events are searched for the exact text. One
  // message was sent before the snapshot, hence the count of 1.
  bool restored = false;
  for (const ClientEvent& e : r.runtime.events)
    if (const auto* alert = std::get_if<EvAccountAlert>(&e))
      restored |= alert->text == "Restored 1 messages from your backup.";
  EXPECT_TRUE(restored);
  EXPECT_EQ(run_command(back, "resign_summary"), Json::array());

  // Both servers agree where the account lives and who its device is.
  for (TestHomeserver* hs : {a, b}) {
    // A new session without an account, so this is what a lookup gives anyone. The old handle must
    // resolve on both servers and the one from the move on neither.
    ApiSession at = new_api_session(hs->url());
    auto found = call_client_api(at, "GET", "resolve/jo.a.test");
    ASSERT_TRUE(found.ok()) << hs->name() << ": " << found.error().text();
    EXPECT_EQ(json_get_text(*found, "id").value(), id);
    EXPECT_FALSE(call_client_api(at, "GET", "resolve/jo2.b.test").ok()) << hs->name();
  }
  // Read through Kim's account, so it shows what a contact sees: a single device, the one made by
  // the recovery, and the old home.
  FetchedChain chain = fetch_account_chain(kim.account(), id, "", true).value();
  EXPECT_EQ(chain.state.home, "a.test");
  EXPECT_EQ(chain.state.devices.size(), 1u);
  EXPECT_TRUE(chain.state.devices.contains(r.device.public_key()));
  // The moved device is cut off at the server it moved to.
  EXPECT_FALSE(poll_inbox(thief, true).ok());
  // A fresh login fails too, so it isn't just the old session that has ended.
  EXPECT_FALSE(log_in(thief).ok());
}

// The page's stream is opened at the home the account had then. Once a move
// finishes, whether by the command or at a sign-in of the pump, that stream
// carries nothing for the account, so syncing reads the new home's inbox.
TEST_F(Moving, AStreamOpenAtTheOldHomeNoLongerStopsTheInboxBeingRead) {
  struct Way {
    std::string name;
    bool by_command;
  };
  // The two ways a move can finish: within the command, or at a sign-in that finds the record of a
  // move the old home has already taken.
  for (const Way& way : {Way{"gus", true}, Way{"hal", false}}) {
    SCOPED_TRACE(way.name);
    auto mover = testing::register_on(a->url(), way.name);
    // The friend lives on the new home, so the message at the end has to be read from the inbox
    // there.
    auto ivy = testing::register_on(b->url(), way.name + "-friend");
    befriend(mover, ivy);
    AccountState& s = mover.account();
    run_command(mover.client, "stream_state", {{"open", true}});
    if (way.by_command) {
      run_command(mover.client, "move_to", {{"server", b->url()}, {"name", way.name + "2"}});
    } else {
      // stage_move runs first, as the argument, and records the move before the old home gets the
      // entry. That leaves the account with its chain moved but not yet registered at the new
      // home.
      append_at_old_home(s, stage_move(s, way.name + "2", "welcome"));
      ASSERT_TRUE(ensure_client_session(mover.client).ok());
    }
    ASSERT_EQ(s.server, "b.test");
    // The flag belongs to the client and not to the account state, which is why the sign-in above
    // goes through the client. Were it still set, the sync below would leave the inbox to a stream
    // that brings nothing.
    EXPECT_FALSE(mover.client.stream_open);

    run_command(ivy.client, "sync");
    run_command(ivy.client, "send", {{"chat", "d:" + s.id}, {"text", "after the move"}});
    run_command(mover.client, "sync");
    EXPECT_EQ(last_body(s, "d:" + ivy.account().id), "after the move");
  }
}

// The target is a stand-alone server that answers 404 to whatever it is asked. The move has to
// stop at the need for an invite code, before any register, even one that only checks, and with no
// move recorded that a later sign-in would try to settle.
TEST(MoveTo, WithoutAnInviteNothingIsRegistered) {
  testing::FakeServer target(
      [](const testing::FakeRequest&) {
        return testing::FakeReply{404, "{}"};
      },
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
