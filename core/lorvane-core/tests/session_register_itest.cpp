// Creating an account: against the loopback homeserver for what a real server
// does, and against a scripted one for clock-skew replies, foreign ids and
// failures after the server took the account.
#include <gtest/gtest.h>

#include <filesystem>

#include "account.h"
#include "api.h"
#include "client/account_keys.h"
#include "client/session.h"
#include "client/store.h"
#include "platform.h"
#include "support/homeserver.h"
#include "support/http_relay.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using testing::api_error_reply;
using testing::ClockReset;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::fresh_dir;
using testing::json_reply;
using testing::register_args;

// Counts runs of non-space characters: n grows only where a word starts, so leading, trailing or
// doubled spaces add nothing and "a  b" gives 2. A doubled space therefore needs a check of its
// own, as the first test makes.
size_t count_words(const std::string& s) {
  size_t n = 0;
  bool in = false;
  for (char c : s) {
    if (c != ' ' && !in) ++n;
    in = c != ' ';
  }
  return n;
}

// The server holds a recovery copy of the account key that `seed` opens.
void expect_recovery_copy_opens(AccountState& a, const RecoverySeed& seed) {
  auto keys = call_client_api(a.session, "GET", "account/keys");
  // A failed ASSERT only returns from this helper, so the calling test carries on with its next
  // statement.
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  bool opened = false;
  for (const JsonValue& item : *json_get_array(*keys, "items").value()) {
    auto wrap = parse_key_wrap(item);
    // Wraps that don't parse or that open by another way are passed over, so other entries in the
    // list don't fail the check. A recovery wrap that won't open does.
    if (!wrap.ok() || wrap->via != "recovery") continue;
    auto key = unwrap_account_key(*wrap, a.id, recovery_wrap_key(seed));
    ASSERT_TRUE(key.ok()) << key.error().text();
    // Dereferences the account key, so callers first assert that it is set.
    EXPECT_EQ(*key, *a.account_key);
    opened = true;
  }
  // A list without a recovery wrap would run the loop without a single check; this flag turns that
  // into a failure.
  EXPECT_TRUE(opened);
}

TEST(Register, CreatesSavesAndSignsInWithWordsThatRecover) {
  // The server's name and its handle domain differ on purpose. The handle must end in example.org
  // while the home stays reg.test, so mixing up the two shows.
  TestHomeserver hs("reg.test", {.extra_args = {"--handles", "example.org"}});
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto reg = testing::register_on(hs.url(), "alice");
  ASSERT_TRUE(reg.client.account_state);
  AccountState& a = reg.account();

  EXPECT_EQ(reg.reply["handle"], "alice.example.org");
  EXPECT_EQ(reg.reply["id"], a.id);
  EXPECT_TRUE(is_account_id(a.id)) << a.id;
  std::string words = reg.reply["recovery_words"];
  EXPECT_EQ(count_words(words), 12u);
  // count_words accepts doubled spaces, so single spacing is checked separately.
  EXPECT_EQ(words.find("  "), std::string::npos);
  EXPECT_EQ(a.server, "reg.test");
  ASSERT_TRUE(a.session.token());
  // Must be set before the recovery check dereferences it. It also keeps the later comparison with
  // the loaded key from passing because both are empty.
  ASSERT_TRUE(a.account_key);

  // The words are the recovery code of this very chain, and they open the
  // recovery copy of the account key stored on the server.
  auto entropy = parse_recovery_words(words);
  ASSERT_TRUE(entropy.ok()) << entropy.error().text();
  // One seed serves two checks: the commitment in the genesis and the key that unwraps the
  // server's copy. Words that matched only one of them would be no use for recovery.
  RecoverySeed seed = derive_recovery_seed(lv::view(*entropy));
  auto own = fetch_own_chain(a);
  ASSERT_TRUE(own.ok()) << own.error().text();
  // Registration leaves exactly one entry, the genesis. The assert also guards the steps[0] access
  // that follows.
  ASSERT_EQ(own->steps.size(), 1u);
  const ChainState& genesis = own->steps[0].state;
  EXPECT_EQ(genesis.commitment, recovery_commitment(seed, 1));
  EXPECT_EQ(genesis.home, "reg.test");
  EXPECT_EQ(genesis.handle, "alice.example.org");
  // Checked before begin() is dereferenced: the device that registered is the only one listed.
  ASSERT_EQ(genesis.devices.size(), 1u);
  EXPECT_EQ(genesis.devices.begin()->first, a.device.public_key());
  EXPECT_EQ(genesis.devices.begin()->second, "Lorvane");

  expect_recovery_copy_opens(a, seed);

  // What was saved opens as the same account.
  auto loaded = load_profile_state(reg.client.profile_dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->id, a.id);
  EXPECT_EQ(loaded->handle, "alice.example.org");
  EXPECT_EQ(loaded->device.public_key(), a.device.public_key());
  EXPECT_EQ(loaded->account_key, a.account_key);
}

TEST(Register, InviteCodes) {
  TestHomeserver closed("closed.test", {.extra_args = {"--closed"}});
  TestHomeserver invite_only("private.test",
                             {.extra_args = {"--invite", "", "--private-invite", "s3cret"}});
  ASSERT_TRUE(closed.ok()) << closed.error();
  ASSERT_TRUE(invite_only.ok()) << invite_only.error();
  struct Case {
    const TestHomeserver* server;
    const char* invite;
    const char* error;  // empty: registers
  } cases[] = {
      {&closed, "", "closed.test isn't taking new accounts"},
      {&invite_only, "", "private.test needs a registration invite code"},
      {&invite_only, "s3cret", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server->name() + std::string(" invite ") + c.invite);
    // Each case gets its own client and folder, because sign_up turns away a folder that already
    // holds a state.json.
    Client client(fresh_dir("invite"));
    JsonValue args = register_args(c.server->url(), "bob");
    // An empty invite counts as none.
    args.push_member("invite", json_text(c.invite));
    auto reply = sign_up(client, args);
    if (*c.error) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().text(), c.error);
      EXPECT_FALSE(client.account_state);
      // A refusal leaves nothing in memory or on disk, so the same folder can be used for another
      // attempt.
      EXPECT_FALSE(fs::exists(client.profile_dir / "state.json"));
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().text();
      // Without a --handles option, the handle domain here is the server's own name.
      EXPECT_EQ((*reply)["handle"], "bob.private.test");
    }
  }
  // A wrong code is the server's refusal.
  Client client(fresh_dir("wrong"));
  auto wrong = sign_up(client, register_args(invite_only.url(), "carol", "nope"));
  ASSERT_FALSE(wrong.ok());
  // Guards the dereference below and shows that the error came as an API reply. This refusal is
  // known by its code, while those in the table are compared by their full text.
  ASSERT_TRUE(api_error_of(wrong.error()));
  EXPECT_EQ(api_error_of(wrong.error())->code, "bad-invite");
}

TEST(Register, RefusesBadArgumentsAndUsedFoldersBeforeAnyRequest) {
  // Nothing listens on port 1: any request would fail with a transport error.
  const std::string nowhere = "http://127.0.0.1:1";
  Client client(fresh_dir("args"));
  struct Case {
    JsonValue args;
    const char* error;
  };
  // The server is looked for before the name: the array case lacks both and reports "server". A
  // member of the wrong type counts as missing, as the integer name shows.
  Case cases[] = {
      {JsonValue::array(), "missing argument \"server\""},
      {json_object({{"name", json_text("a")}}), "missing argument \"server\""},
      {json_object({{"server", json_text(nowhere)}}), "missing argument \"name\""},
      {json_object({{"server", json_text(nowhere)}, {"name", JsonValue::integer(3)}}),
       "missing argument \"name\""},
  };
  for (const Case& c : cases) {
    auto r = sign_up(client, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The refusals above need not have created the folder, and the file below needs it. An existing
  // folder is no error here.
  fs::create_directories(client.profile_dir);
  // The file holds only an empty object, so its presence alone must be enough for the refusal,
  // whatever it contains.
  ASSERT_TRUE(
      replace_file(client.profile_dir / "state.json", lv::view(std::string_view("{}"))).ok());
  auto used = sign_up(client, register_args(nowhere, "a"));
  ASSERT_FALSE(used.ok());
  // Getting this text instead of a transport error shows that the folder is checked before the
  // server is contacted.
  EXPECT_EQ(used.error().text(), client.profile_dir.string() + " already holds an identity");
}

TEST(Register, ServerDocumentWithoutNameOrHandles) {
  FakeServer fake([](const FakeRequest&) { return api_error_reply(500, "unexpected"); });
  struct Case {
    JsonValue doc;
    const char* error;
  };
  Case cases[] = {
      {json_object({{"handles", json_text("x.test")}, {"invite", json_text("i")}}),
       "missing text field \"name\""},
      {json_object({{"name", json_text("x.test")}, {"invite", json_text("i")}}),
       "this server doesn't give out handles: missing text field \"handles\""},
  };
  // Taken by non-const reference so that the document can be moved into the server; each one is
  // used once.
  for (Case& c : cases) {
    fake.set_document(std::move(c.doc));
    Client client(fresh_dir("doc"));
    auto r = sign_up(client, register_args(fake.url(), "a"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The document itself was fetched, or its missing fields couldn't be reported. That fetch isn't
  // among requests(), so an empty list means that no API call followed it.
  EXPECT_TRUE(fake.requests().empty());
}

// A scripted homeserver that registers whatever genesis it gets (answering
// the id it computes, unless told otherwise) and lets it sign in.
struct ScriptedHome {
  int skew_replies = 0;         // "clock-skew" answers to "register" before it takes one
  int64_t skew_seconds = 1000;  // the server clock's lead in those answers
  std::string forced_id;        // answered instead of the computed id
  bool fail_challenge = false;

  FakeReply operator()(const FakeRequest& r) {
    const std::string op = r.op();
    if (op == "register") {
      // Counts down per request: with skew_replies at 1, the first register gets the 403 and the
      // second is accepted.
      if (skew_replies > 0) {
        --skew_replies;
        return json_reply(json_object({{"error", json_text("clock-skew")},
                                       {"msg", json_text("too far")},
                                       {"now", json_uint(unix_now() + skew_seconds)}}),
                          403);
      }
      // The envelope is read back from the request, so the id below comes from the genesis the
      // client really sent.
      auto env = read_signed_envelope(*json_get(r.json(), "genesis"));
      std::string id =
          forced_id.empty() ? account_id_for(lv::view(envelope_json_text(*env))) : forced_id;
      return json_reply(json_object({{"id", json_text(id)}}));
    }
    if (op == "auth/challenge") {
      if (fail_challenge) return api_error_reply(503, "unavailable", "down for a moment");
      // Adds the offset this process has learned, since client and scripted server share one
      // clock. After a corrected skew the two then agree, and the sign-in doesn't meet a new one.
      return json_reply(json_object({{"nonce", JsonValue::bytes(lv::Bytes(32, 7))},
                                     {"now", json_uint(unix_now() + clock_offset())}}));
    }
    if (op == "auth/session") return json_reply(json_object({{"token", json_text("tok")}}));
    // An empty object is enough for the client to take these two uploads as done.
    if (op == "keypackages/upload" || op == "account/keys") return json_reply(JsonValue::map());
    // An operation the script doesn't know fails, so a sign-up without a warning used only those
    // above.
    return api_error_reply(404, "not-found");
  }
};

uint64_t genesis_ts(const FakeRequest& r) {
  auto env = read_signed_envelope(*json_get(r.json(), "genesis"));
  // The envelope carries its body as JSON text, so a second parse is needed to reach "ts".
  auto body = parse_json_bytes(env->b);
  return json_get_uint(*body, "ts").value();
}

TEST(Register, ClockSkewSignsOneNewGenesis) {
  // The clock offset belongs to the process, not to a client, so a test that provokes a skew must
  // not pass it on to other tests.
  ClockReset reset;
  ScriptedHome script;
  script.skew_replies = 1;
  // Captured by reference so that the countdown lives in `script`, which is declared before the
  // server and so outlives it.
  FakeServer fake([&](const FakeRequest& r) { return script(r); });
  fake.set_document(json_object({{"name", json_text("fake.test")},
                                 {"handles", json_text("fake.test")},
                                 {"invite", json_text("open")}}));
  Client client(fresh_dir("skew"));
  auto reply = sign_up(client, register_args(fake.url(), "dora"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  // A warning would mean that a step after the registration failed, such as the sign-in with the
  // corrected clock.
  EXPECT_FALSE(reply->contains("warning")) << reply->dump();

  auto posts = fake.requests_to("register");
  ASSERT_EQ(posts.size(), 2u);
  // No invite given: the published one goes out.
  EXPECT_EQ(json_get_text(posts[0].json(), "invite").value(), "open");
  // Read after both posts, so each was signed at or before this time by the local clock. With
  // local at 5000, the first stamp may be at most 5002 and the second must lie from 5995 to 6002:
  // the 1000-second lead, less some running time.
  uint64_t local = unix_now();
  EXPECT_LE(genesis_ts(posts[0]), local + 2);
  EXPECT_GE(genesis_ts(posts[1]), local + 1000 - 5);
  EXPECT_LE(genesis_ts(posts[1]), local + 1000 + 2);
  EXPECT_TRUE(fs::exists(client.profile_dir / "state.json"));
}

TEST(Register, SecondClockSkewEndsIt) {
  ClockReset reset;
  ScriptedHome script;
  // One more refusal than sign_up puts up with. A third register would be accepted, so two
  // requests and an error show that it gave up instead of looping.
  script.skew_replies = 2;
  FakeServer fake([&](const FakeRequest& r) { return script(r); });
  fake.set_document(json_object({{"name", json_text("fake.test")},
                                 {"handles", json_text("fake.test")},
                                 {"invite", json_text("open")}}));
  Client client(fresh_dir("skew2"));
  auto reply = sign_up(client, register_args(fake.url(), "dora"));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(is_clock_skew_error(reply.error())) << reply.error().text();
  EXPECT_EQ(fake.requests_to("register").size(), 2u);
  EXPECT_FALSE(client.account_state);
  EXPECT_FALSE(fs::exists(client.profile_dir / "state.json"));
}

TEST(Register, ForeignIdSavesNothing) {
  ScriptedHome script;
  // Has the prefix and letters of a real id; the error expected below is about the mismatch with
  // the genesis, not about its form.
  script.forced_id = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
  FakeServer fake([&](const FakeRequest& r) { return script(r); });
  fake.set_document(json_object({{"name", json_text("fake.test")},
                                 {"handles", json_text("fake.test")},
                                 {"invite", json_text("open")}}));
  Client client(fresh_dir("foreign"));
  auto reply = sign_up(client, register_args(fake.url(), "eve"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(),
            "server returned an identity ID that doesn't match the genesis entry");
  EXPECT_FALSE(client.account_state);
  EXPECT_FALSE(fs::exists(client.profile_dir / "state.json"));
  // The id is compared before the sign-in starts, so no challenge is asked for an account that
  // isn't ours.
  EXPECT_TRUE(fake.requests_to("auth/challenge").empty());
}

TEST(Register, FailureAfterTheServerTookItKeepsIdentityAndWords) {
  ScriptedHome script;
  // Register still succeeds, so the account exists on the server when the sign-in breaks off at
  // its first step.
  script.fail_challenge = true;
  FakeServer fake([&](const FakeRequest& r) { return script(r); });
  fake.set_document(json_object({{"name", json_text("fake.test")},
                                 {"handles", json_text("fake.test")},
                                 {"invite", json_text("open")}}));
  Client client(fresh_dir("later"));
  auto reply = sign_up(client, register_args(fake.url(), "fay"));
  // The sign-up still counts as a success: the account exists and the reply carries its recovery
  // words, so the later failure becomes a warning beside them.
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(count_words((*reply)["recovery_words"]), 12u);
  ASSERT_TRUE(reply->contains("warning"));
  EXPECT_NE(std::string((*reply)["warning"]).find("down for a moment"), std::string::npos);

  ASSERT_TRUE(client.account_state);
  AccountState& a = *client.account_state;
  // The sign-in never got as far as uploading key packages, so the flag stays set to have them
  // sent later.
  EXPECT_TRUE(a.key_package_refresh);
  ASSERT_FALSE(a.runtime.events.empty());
  // get_if gives null when the last event is of another kind, which the assert below catches
  // before alert is used.
  auto* alert = std::get_if<EvAccountAlert>(&a.runtime.events.back());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->level, "alarm");
  EXPECT_EQ(alert->text.back(), '.');

  auto loaded = load_profile_state(client.profile_dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->id, (*reply)["id"].get<std::string>());
  EXPECT_EQ(loaded->device.public_key(), a.device.public_key());
  // The key packages still owed are owed after a restart too.
  EXPECT_TRUE(loaded->key_package_refresh);
}

// The sign-in right after the registration fails: the recovery copy of the
// account key, which only the words made at registration can make, is kept
// and stored by the next sign-in, and the words open it.
TEST(Register, ASignInThatFailsAfterTheRegisterStillLeavesARecoveryCopy) {
  TestHomeserver hs("reg-later.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  testing::HttpRelay relay(hs.url());
  relay.set_rule([](const testing::RawRequest& r) {
    testing::RelayTurn turn;
    // Only this last step of the sign-in is refused. Register and challenge reach the real server,
    // so the account exists there but the client gets no token to store the key copy with.
    if (testing::is_api_request(r, "POST", "auth/session")) turn.refuse = 503;
    return turn;
  });
  Client client(fresh_dir("reg-later"));
  auto reply = sign_up(client, register_args(relay.url(), "gil"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_TRUE(reply->contains("warning"));
  ASSERT_TRUE(client.account_state);
  const std::string words = (*reply)["recovery_words"];

  // The program starts again later, with the server reachable.
  relay.pass_everything();
  auto loaded = load_profile_state(client.profile_dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // From here on the state comes from disk alone, so whatever the next sign-in needs must have
  // been saved by the failed one.
  AccountState& a = *loaded;
  ASSERT_TRUE(ensure_session(a).ok());
  ASSERT_TRUE(a.account_key);
  EXPECT_FALSE(a.pending_key_copy);
  // Loading again shows that the cleared flag was also written to disk, not just changed in
  // memory.
  EXPECT_FALSE(load_profile_state(client.profile_dir)->pending_key_copy);

  RecoverySeed seed = derive_recovery_seed(lv::view(parse_recovery_words(words).value()));
  expect_recovery_copy_opens(a, seed);
}

}  // namespace
}  // namespace lorvane
