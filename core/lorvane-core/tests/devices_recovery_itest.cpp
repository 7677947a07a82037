// Recovery with the 12 words on the loopback homeserver (which takes dated
// entries here): where the recovery entry forks the chain, the history
// brought back from the backup, a second run after a failure past the
// homeserver's "recover", and re-signing the recent changes.
#include <gtest/gtest.h>

#include "app.h"
#include "client/backup.h"
#include "client/chats.h"
#include "client/session.h"
#include "support/homeserver.h"
#include "support/own_devices.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
constexpr uint64_t kHour = 3600;

// One homeserver serves the whole suite, so each test registers accounts under names of its own.
struct Recovery : ::testing::Test {
  static void SetUpTestSuite() {
    // The wide skew lets the server accept entries dated days back, such as the 80 hours used
    // below.
    hs = new TestHomeserver("rec.test", TestHomeserver::Options{{}, {"--skew", "100000000"}});
    ASSERT_TRUE(hs->ok()) << hs->error();
  }
  static void TearDownTestSuite() {
    delete hs;
    hs = nullptr;
  }
  static TestHomeserver* hs;

  // Registered as if `hours_ago` hours back: the genesis entry carries that
  // time (signing in sets the clock right again).
  static testing::Registered register_dated(const std::string& name, uint64_t hours_ago) {
    // The offset is process-wide for the client code here, so it is put back before returning;
    // otherwise later entries would be dated in the past too. For 80 hours it moves by 288,000
    // seconds.
    const int64_t offset = clock_offset();
    set_clock_offset(offset - static_cast<int64_t>(hours_ago * kHour));
    auto reg = testing::register_on(hs->url(), name);
    set_clock_offset(offset);
    return reg;
  }
  // An own entry with the given time, signed by the account's device.
  static void append_dated(AccountState& a, JsonValue op, uint64_t ts) {
    FetchedChain chain = fetch_account_chain(a, a.id, "", false).value();
    JsonValue ops = JsonValue::array();
    ops.push_element(std::move(op));
    JsonValue body = json_object({{"id", json_text(a.id)},
                                  {"seq", json_uint(chain.state.seq + 1)},
                                  {"prev", json_bytes32(chain.state.hash)},
                                  {"ts", json_uint(ts)},
                                  {"ops", std::move(ops)}});
    SignedEnvelope entry = sign_object("chain-entry", body, a.device).value();
    auto posted = call_client_api(a.session, "POST", "chain/append",
                                  build_one_member_object("entry", envelope_to_json(entry)));
    // A failed ASSERT leaves just this helper, not the test that called it, so callers check the
    // chain's length afterwards.
    ASSERT_TRUE(posted.ok()) << posted.error().text();
  }
  // The key pair is made on the spot and its private half dropped: the device exists on the chain
  // alone.
  static JsonValue add_device_op(const std::string& name) {
    return json_object({{"op", json_text("add-device")},
                        {"key", json_bytes32(SigningKey::generate().public_key())},
                        {"name", json_text(name)}});
  }
  // Reads the chain from the homeserver through a session that never signed in and validates it
  // again, so the tests judge what is stored there and not what a client believes. There is one
  // step per entry.
  static std::vector<ChainStep> steps_of(const std::string& id) {
    ApiSession anyone = new_api_session(hs->url());
    JsonValue reply = call_client_api(anyone, "GET", "chain/" + id).value();
    auto entries = read_signed_envelopes(*json_get_array(reply, "entries").value()).value();
    return validate_steps(entries).value();
  }

  // Goes through the same command as the app. The handle is sent with an at sign and spaces around
  // it, which the command has to accept.
  static lv::Result<Json> recover(Client& c, const testing::Registered& who,
                                  const std::string& words) {
    return dispatch_command(c, "recover",
                            {{"server", hs->url()},
                             {"handle", " @" + who.reply["handle"].get<std::string>() + " "},
                             {"words", words}});
  }
};
// A static member that isn't inline needs this one definition outside the class.
TestHomeserver* Recovery::hs = nullptr;

TEST_F(Recovery, AnOldNewestEntryIsContinuedAndItsDevicesRemoved) {
  auto reg = register_dated("old", 80);
  AccountState& a = reg.account();
  // Dated one hour after the genesis entry, so the newest entry is about 79 hours old when the
  // recovery runs.
  append_dated(a, add_device_op("tablet"), steps_of(a.id).back().state.ts + kHour);
  ASSERT_EQ(steps_of(a.id).size(), 2u);

  Client fresh(testing::fresh_dir("recovered"));
  auto me = recover(fresh, reg, reg.reply["recovery_words"]);
  ASSERT_TRUE(me.ok()) << me.error().text();
  EXPECT_EQ((*me)["id"], a.id);
  std::vector<ChainStep> steps = steps_of(a.id);
  // Both old entries are still there and the recovery entry is the third, so nothing was cut off
  // the chain.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(steps[2].recovery_signed);
  EXPECT_EQ(steps[2].state.recovery_uses, 1u);
  // Compares the whole map: the first device and the tablet must both be gone, not merely joined
  // by the new one.
  EXPECT_EQ(steps[2].state.devices,
            (DeviceMap{{fresh.account_state->device.public_key(), "Recovered device"}}));
  // The old device is off the account.
  auto old = log_in(a);
  // The old client still has its device key, but the homeserver no longer lets it sign in.
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(api_error_of(old.error())->status, 403);
}

TEST_F(Recovery, TakesYoungDevicesAwayRestoresTheBackupAndWorksAgain) {
  auto reg = testing::register_on(hs->url(), "young");
  AccountState& a = reg.account();
  const std::string words = reg.reply["recovery_words"];
  // Puts a second, recent device on the chain, which the recovery must remove along with the
  // first.
  auto second = testing::second_device(a, testing::fresh_dir("second"));
  // History on the backup.
  Chat chat;
  chat.peer = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
  insert_chat(a.chats, "d:gv:aaaaaaaaaaaaaaaaaaaaaaaa", std::move(chat));
  a.backup.on = true;
  for (int i = 0; i < 3; ++i) {
    // Each message has its own random id, so the three stay separate when restored.
    JsonValue c = json_object({{"t", json_text("text")},
                               {"id", JsonValue::bytes(lv::random_bytes(16))},
                               {"body", json_text("note " + std::to_string(i))},
                               {"ts", json_uint(100 + i)}});
    JsonValue body =
        json_object({{"id", json_text(a.id)}, {"ts", json_uint(100 + i)}, {"c", std::move(c)}});
    record_signed_original(a, "d:gv:aaaaaaaaaaaaaaaaaaaaaaaa",
                           sign_object("app-message", body, a.device).value());
  }
  // Has to happen before the recovery: the recovering client starts in an empty directory, so the
  // homeserver's copy is the one source of history it has.
  ASSERT_TRUE(compact_backup(a).ok());

  Client other(testing::fresh_dir("wrong"));
  auto wrong = testing::register_on(hs->url(), "stranger");
  // Real recovery words, but of another account: they are well formed and fail just because they
  // don't belong to this one.
  auto refused = recover(other, reg, wrong.reply["recovery_words"]);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "those words don't match this account's recovery code");

  // Counted after the refused attempt, so the checks below measure what the successful recoveries
  // add.
  const size_t before = steps_of(a.id).size();
  Client fresh(testing::fresh_dir("recovered"));
  ASSERT_TRUE(recover(fresh, reg, words).ok());
  AccountState& r = *fresh.account_state;
  std::vector<ChainStep> steps = steps_of(a.id);
  ASSERT_EQ(steps.size(), before + 1);  // continues from the newest entry
  EXPECT_EQ(steps.back().state.devices, (DeviceMap{{r.device.public_key(), "Recovered device"}}));
  // The same key as before shows that the stored copy was opened with the words and no new key was
  // made.
  EXPECT_EQ(r.account_key, a.account_key);
  const Chat* restored = find_chat(r.chats, "d:gv:aaaaaaaaaaaaaaaaaaaaaaaa");
  // Collected before the chat is checked, so that a failed restore prints the client's own alerts
  // as the reason.
  std::string alerts;
  for (const ClientEvent& e : r.runtime.events)
    if (const auto* alert = std::get_if<EvAccountAlert>(&e)) alerts += alert->text + "\n";
  ASSERT_NE(restored, nullptr) << alerts;
  EXPECT_EQ(restored->messages.size(), 3u);
  bool noticed = false;
  for (const ClientEvent& e : r.runtime.events)
    if (const auto* alert = std::get_if<EvAccountAlert>(&e))
      noticed = noticed || alert->text == "Restored 3 messages from your backup.";
  EXPECT_TRUE(noticed);
  EXPECT_TRUE(r.backup.on);
  ASSERT_TRUE(r.account.backup);
  // The backup now names the recovering device; the one that wrote it is off the account.
  EXPECT_EQ(r.account.backup->device, r.device.public_key());

  // Whatever failed after the homeserver took the entry, nothing was kept
  // here: the same words take the account over again.
  Client again(testing::fresh_dir("again"));
  auto me = recover(again, reg, words);
  ASSERT_TRUE(me.ok()) << me.error().text();
  steps = steps_of(a.id);
  // The second recovery adds one more entry on top of the first instead of replacing it.
  ASSERT_EQ(steps.size(), before + 2);
  EXPECT_EQ(steps.back().state.recovery_uses, 2u);
  // Again a single device: the one from the first recovery was removed in its turn.
  EXPECT_EQ(steps.back().state.devices.size(), 1u);
  // Looks at the token held locally, which the second recovery doesn't touch. It says nothing
  // about whether the homeserver still accepts it.
  EXPECT_EQ(fresh.account_state->session.token().has_value(), true);
  // The words are right, so the refusal comes from this client already holding an account.
  EXPECT_EQ(recover(again, reg, words).error().text(), "there's already an account here");
}

TEST_F(Recovery, ResignConfirmsTheRecentChanges) {
  auto reg = testing::register_on(hs->url(), "sig");
  AccountState& a = reg.account();
  const std::string words = reg.reply["recovery_words"];
  // A new account has nothing to confirm: its genesis entry isn't listed as a change.
  EXPECT_EQ(dispatch_command(reg.client, "resign_summary", Json::object()).value(), Json::array());
  auto second = testing::second_device(a, testing::fresh_dir("second"));
  Json summary = dispatch_command(reg.client, "resign_summary", Json::object()).value();
  ASSERT_EQ(summary.size(), 1u) << summary.dump();
  EXPECT_EQ(summary[0]["what"], "Adding the device \"second\"");
  // The summary shows the time of the chain entry itself, here the newest one, which added the
  // device.
  EXPECT_EQ(summary[0]["ts"], steps_of(a.id).back().state.ts);

  ASSERT_TRUE(dispatch_command(reg.client, "resign", {{"words", words}}).ok());
  // The list is empty again because the newest entry, signed with the recovery key, now covers the
  // added device.
  EXPECT_EQ(dispatch_command(reg.client, "resign_summary", Json::object()).value(), Json::array());
  EXPECT_TRUE(steps_of(a.id).back().recovery_signed);
  // The next key takes over: the same words sign again.
  ASSERT_TRUE(dispatch_command(reg.client, "resign", {{"words", words}}).ok());
  // Each signing counts as one use, so two runs with the same words give 2.
  EXPECT_EQ(steps_of(a.id).back().state.recovery_uses, 2u);
  // And protect the account key with them.
  ASSERT_TRUE(dispatch_command(reg.client, "protect_account_key", {{"words", words}}).ok());
  EXPECT_EQ(dispatch_command(reg.client, "account", Json::object()).value()["recoverable"], true);
  // Comes last, on an account that has been re-signed twice: words from another account must still
  // be refused, with the same text as in a recovery.
  auto wrong = testing::register_on(hs->url(), "nope");
  EXPECT_EQ(dispatch_command(reg.client, "resign", {{"words", wrong.reply["recovery_words"]}})
                .error()
                .text(),
            "those words don't match this account's recovery code");
}

}  // namespace
}  // namespace lorvane
