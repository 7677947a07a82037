// Signing in: the clock offset and its notice against a scripted server whose
// clock runs wherever a case puts it, and the sign-in steps against the
// loopback homeserver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api.h"
#include "client/session.h"
#include "client/store.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using testing::api_error_reply;
using testing::ClockReset;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::fresh_dir;
using testing::json_reply;

// A server whose clock leads ours by `lead` seconds (or answers `now` as
// text); it serves no chains, so the own-chain refresh always fails.
struct SkewedHome {
  // Atomic because the tests change it between sign-ins while the fake server is up. The plain
  // flag below is set before the server starts.
  std::atomic<int64_t> lead{0};
  bool now_as_text = false;
  FakeReply operator()(const FakeRequest& r) {
    const std::string op = r.op();
    if (op == "auth/challenge") {
      // Built on the uncorrected local time, so the offset a client works out should equal the
      // lead exactly.
      JsonValue now = now_as_text
                          ? json_text("12345")
                          : JsonValue::integer(static_cast<int64_t>(unix_now()) + lead.load());
      // A fixed nonce, so that a test can look for the same bytes in the signed auth record.
      return json_reply(
          json_object({{"nonce", JsonValue::bytes(lv::Bytes{1, 2, 3})}, {"now", std::move(now)}}));
    }
    // The token names the lead in force, which shows which sign-in it came from.
    if (op == "auth/session")
      return json_reply(json_object({{"token", json_text("tok-" + std::to_string(lead.load()))}}));
    // Chain requests end here, yet the tests expect the sign-in to succeed: a failed refresh of
    // the own chain doesn't fail it.
    return api_error_reply(404, "not-found");
  }
};

// Takes the server name as a parameter because it shows up in the clock notice and in the signed
// auth record.
AccountState account_on(const std::string& url, const std::string& server) {
  SigningKey device = SigningKey::generate();
  const std::string id = "gv:abcdefghijklmnopqrstuvwx";
  auto mls = new_mls_identity(id, device, std::nullopt);
  return new_account_state(fresh_dir("login"), new_api_session(url), server, id, "me.fake.test",
                           std::move(device), std::move(*mls));
}

// Keeps a sign-in within one second of the local clock, so that the
// midpoint the client computes is exact.
void wait_for_fresh_second() {
  using namespace std::chrono;
  // Past 700 ms it waits until 10 ms into the next second: at 850 ms it sleeps 160. A sign-in then
  // has about 300 ms or more before the second turns.
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000;
  if (ms > 700) std::this_thread::sleep_for(milliseconds(1010 - ms));
}

// Copies the alerts out, then clears the events of all kinds, so each call returns only what was
// raised since the last one.
std::vector<EvAccountAlert> take_alerts(AccountState& a) {
  std::vector<EvAccountAlert> out;
  for (auto& e : a.runtime.events)
    if (auto* al = std::get_if<EvAccountAlert>(&e)) out.push_back(*al);
  a.runtime.events.clear();
  return out;
}

TEST(LogIn, ClockNoticeOncePerDistinctSkew) {
  // The clock offset belongs to the process, not to an account: one case's offset stays in force
  // until the next sign-in replaces it.
  ClockReset reset;
  // Up to 60 seconds either way passes silently. A second notice needs a skew more than 60 seconds
  // from the last one reported: 3650 is 50 away from 3600, 3661 is 61 away. A small skew in
  // between makes the client forget, so 3600 is reported again in the last case.
  struct Case {
    std::vector<int64_t> leads;
    std::vector<int> notices;  // after each sign-in
  } cases[] = {
      {{60}, {0}},
      {{-61}, {1}},
      {{3600, 3650}, {1, 0}},
      {{3600, 3661}, {1, 1}},
      {{3600, 10, 3600}, {1, 0, 1}},
  };
  SkewedHome home;
  FakeServer fake([&](const FakeRequest& r) { return home(r); });
  for (const Case& c : cases) {
    // A new account for each case, so that no notice remembered from an earlier case suppresses
    // one here.
    AccountState a = account_on(fake.url(), "fake.test");
    for (size_t i = 0; i < c.leads.size(); ++i) {
      SCOPED_TRACE("lead " + std::to_string(c.leads[i]) + " step " + std::to_string(i));
      home.lead = c.leads[i];
      wait_for_fresh_second();
      ASSERT_TRUE(log_in(a).ok());
      EXPECT_EQ(clock_offset(), c.leads[i]);
      EXPECT_EQ(a.session.token(), "tok-" + std::to_string(c.leads[i]));
      EXPECT_EQ(take_alerts(a).size(), size_t(c.notices[i]));
      int64_t size = c.leads[i] < 0 ? -c.leads[i] : c.leads[i];
      // A skew within the limit clears the remembered offset; this is what lets a later large one
      // raise the notice again.
      if (size <= 60) {
        EXPECT_FALSE(a.runtime.clock_notice_offset);
      } else {
        ASSERT_TRUE(a.runtime.clock_notice_offset);
      }
    }
  }
}

TEST(LogIn, NoticeTextAndAuthTimeUseTheNewOffset) {
  ClockReset reset;
  SkewedHome home;
  FakeServer fake([&](const FakeRequest& r) { return home(r); });
  // A negative lead means the server is behind, so the text calls the computer's clock ahead.
  // Units are cut to whole ones: 200000 seconds are 2.3 days and read as "2 days".
  struct Case {
    int64_t lead;
    const char* phrase;
  } cases[] = {
      {-61, "61 seconds ahead of"}, {7200, "2 hours behind"}, {-200000, "2 days ahead of"}};
  for (const Case& c : cases) {
    AccountState a = account_on(fake.url(), "fake.test");
    home.lead = c.lead;
    wait_for_fresh_second();
    ASSERT_TRUE(log_in(a).ok());
    auto alerts = take_alerts(a);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].level, "notice");
    EXPECT_EQ(alerts[0].text,
              "Your computer's clock is " + std::string(c.phrase) +
                  " your homeserver's (fake.test). Lorvane uses the server's time, so it "
                  "keeps working, but other apps may not: set the date and time in your "
                  "system settings.");
    EXPECT_EQ(a.runtime.clock_notice_offset, c.lead);
    // The auth record was stamped with the offset of the same challenge.
    auto sessions = fake.requests_to("auth/session");
    ASSERT_FALSE(sessions.empty());
    auto env = read_signed_envelope(*json_get(sessions.back().json(), "auth"));
    ASSERT_TRUE(env.ok()) << env.error().text();
    auto body = parse_json_bytes(env->b).value();
    int64_t ts = static_cast<int64_t>(json_get_uint(body, "ts").value());
    // Two seconds allow for the time between stamping and checking. In the second case, a stamp
    // made with the offset still at -61 would miss by 7261.
    EXPECT_NEAR(double(ts), double(int64_t(unix_now()) + c.lead), 2.0);
    EXPECT_EQ(json_get_text(body, "server").value(), "fake.test");
    EXPECT_EQ(json_get_text(body, "name").value(), "Lorvane");
    EXPECT_EQ(json_get_bytes(body, "nonce").value(), (lv::Bytes{1, 2, 3}));
    // The signature must hold for the "auth" context and this device's key, which ties the fields
    // read above to the device.
    EXPECT_TRUE(verify_signed(*env, "auth", a.device.public_key()).ok());
  }
}

TEST(LogIn, UnusableNowIsIgnored) {
  ClockReset reset;
  // A value other than zero, so the check below can tell an offset left alone from one reset.
  set_clock_offset(42);
  SkewedHome home;
  home.now_as_text = true;
  FakeServer fake([&](const FakeRequest& r) { return home(r); });
  AccountState a = account_on(fake.url(), "fake.test");
  ASSERT_TRUE(log_in(a).ok());
  EXPECT_EQ(clock_offset(), 42);
  EXPECT_TRUE(a.runtime.events.empty());
  EXPECT_TRUE(a.session.token());
}

TEST(LogIn, MissingNonceOrToken) {
  ClockReset reset;
  bool nonce = true;
  // This challenge never carries "now". The first sign-in still gets as far as the token, so a
  // missing time isn't an error, while a token of the wrong kind counts as missing.
  FakeServer fake([&](const FakeRequest& r) -> FakeReply {
    if (r.op() == "auth/challenge")
      return nonce ? json_reply(json_object({{"nonce", JsonValue::bytes({9})}}))
                   : json_reply(JsonValue::map());
    if (r.op() == "auth/session")
      return json_reply(json_object({{"token", JsonValue::integer(1)}}));
    return api_error_reply(404, "not-found");
  });
  AccountState a = account_on(fake.url(), "fake.test");
  auto no_token = log_in(a);
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().text(), "missing text field \"token\"");
  // The flag is read at each request, so the second sign-in now fails one step earlier, before any
  // session is asked for.
  nonce = false;
  auto no_nonce = log_in(a);
  ASSERT_FALSE(no_nonce.ok());
  EXPECT_EQ(no_nonce.error().text(), "missing byte field \"nonce\"");
  EXPECT_FALSE(a.session.token());
}

TEST(LogIn, AgainstTheHomeserver) {
  TestHomeserver hs("login.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto reg = testing::register_on(hs.url(), "gil");
  ASSERT_TRUE(reg.client.account_state);
  AccountState& a = reg.account();

  // A handle lost locally comes back from the own chain; the flagged refresh
  // uploads and clears the flag.
  a.handle = "";
  a.key_package_refresh = true;
  // Kept to show that signing in again brings a new token even though the old one was still there.
  auto old_token = a.session.token();
  ASSERT_TRUE(log_in(a).ok());
  EXPECT_NE(a.session.token(), old_token);
  EXPECT_EQ(a.handle, "gil.login.test");
  EXPECT_FALSE(a.key_package_refresh);

  // A device the account doesn't list is refused with 403.
  AccountState stranger = new_account_state(fresh_dir("stranger"), new_api_session(hs.url()),
                                            "login.test", a.id, a.handle, SigningKey::generate(),
                                            new_mls_identity(a.id, a.device, std::nullopt).value());
  auto refused = log_in(stranger);
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(api_error_of(refused.error()));
  // The server's status survives in the error, and the refused sign-in leaves no token behind.
  EXPECT_EQ(api_error_of(refused.error())->status, 403);
  EXPECT_FALSE(stranger.session.token());
}

TEST(EnsureSession, PendingMoveTheOldHomeNeverTookIsDropped) {
  TestHomeserver hs("stay.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto reg = testing::register_on(hs.url(), "hal");
  ASSERT_TRUE(reg.client.account_state);
  AccountState& a = reg.account();
  // Nothing has been appended to the own chain for this move, and the new home's address isn't one
  // this test serves. That the old home's chain lacks the entry is enough to drop the move.
  a.pending_move =
      PendingMove{"http://127.0.0.1:1", "elsewhere.test", "hal.elsewhere.test", "", Key32{}, {}};
  ASSERT_TRUE(ensure_session(a).ok());
  EXPECT_FALSE(a.pending_move);
  EXPECT_EQ(a.server, "stay.test");
  // Dropping the move is silent, and it is saved: a restart must not bring it back.
  EXPECT_TRUE(take_alerts(a).empty());
  auto loaded = load_profile_state(reg.client.profile_dir);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->pending_move);
}

TEST(EnsureSession, UnfinishedMoveRaisesAlarmAndSignsInHere) {
  TestHomeserver hs("old.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  auto reg = testing::register_on(hs.url(), "ida");
  ASSERT_TRUE(reg.client.account_state);
  AccountState& a = reg.account();
  // The chain carries the entry, but the new home can't be reached.
  auto own = fetch_own_chain(a);
  ASSERT_TRUE(own.ok());
  a.pending_move = PendingMove{
      "http://127.0.0.1:1", "new.test", "ida.new.test", "", hash_envelope(own->entries.back()), {}};
  // Without a token ensure_session has to sign in, which is where the unfinished move is tried.
  a.session.set_token(std::nullopt);
  ASSERT_TRUE(ensure_session(a).ok());
  EXPECT_TRUE(a.session.token());
  // The failed attempt keeps the move for the next sign-in, and the account can still be used at
  // the old home.
  EXPECT_TRUE(a.pending_move);
  auto alerts = take_alerts(a);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].level, "alarm");
  // Only the start is compared: what follows is the reason the new home couldn't be reached, whose
  // wording may vary. The full stop at the end is checked separately.
  EXPECT_EQ(alerts[0].text.rfind(
                "your move to new.test is half done: old.test has the move, but new.test "
                "hasn't taken the account yet. Lorvane tries again each time it signs in: ",
                0),
            0u)
      << alerts[0].text;
  EXPECT_EQ(alerts[0].text.back(), '.');
}

}  // namespace
}  // namespace lorvane
