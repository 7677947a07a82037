// The background pump against the fake core with a clock of the test's own.
#include "pump.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace lorvane::testing {
namespace {

using shell::Json;
using shell::Pump;
using shell::PumpClock;
using namespace std::chrono_literals;

// Drives the pump on the test's own thread against fakes that record what it did: core lists the
// visits to profiles and the log lines, ui the events sent. A test fills state through profiles(),
// sets faults or queued items through client(), calls one pass or run(), then compares visits and
// events. Time is the field now, which moves only when the pump pauses or a test adds to it, so
// due times can be checked exactly. The pump is built at first use and kept for the whole test, so
// what it remembers of earlier passes carries over even when the profiles are replaced.
class PumpTest : public ::testing::Test {
 public:
  // Profiles named by their handles; "" is one without an account.
  void profiles(const std::vector<std::string>& handles, size_t active = 0) {
    auto list = state.profiles.lock();
    list->clear();
    for (const auto& h : handles) list->push_back(slot(h));
    *state.active.lock() = active;
  }
  // Each slot owns a new FakeClient, which is what makes the downcast in client() valid.
  shell::ProfileSlot slot(const std::string& handle) {
    auto c = std::make_unique<FakeClient>();
    c->account = !handle.empty();
    c->handle_ = handle;
    c->id = "gv:" + handle;
    shell::ProfileSlot s;
    s.dir = "/p/" + handle;
    s.client = std::make_shared<shell::ClientCell>(std::move(c));
    return s;
  }
  // The locks are released on return, so the reference is only for use while the slot exists:
  // after profiles() or an erase, fetch it again.
  FakeClient& client(size_t i) {
    auto list = state.profiles.lock();
    return static_cast<FakeClient&>(**(*list)[i].client->lock());
  }
  // The pause handed to the pump returns at once and moves now forward by the time asked for. It
  // is also what ends run(): once run_for has passed since start, it calls stop(). With the
  // default of 0s that happens at the first pause.
  Pump& pump() {
    if (!pump_)
      pump_ = std::make_unique<Pump>(
          core, state, ui,
          shell::PumpTiming{[this] { return now; },
                            [this](std::chrono::milliseconds d, const std::function<bool()>&) {
                              now += d;
                              if (now - start >= run_for) pump_->stop();
                            }});
    return *pump_;
  }
  // Returns a copy taken under the lock, so a later clear() does not change what a test holds.
  std::vector<FakeUi::Event> events() {
    std::lock_guard<std::mutex> l(ui.m);
    return ui.events;
  }
  // Forgets visits and events only; core.diag and the pump's own memory of failures stay.
  void clear() {
    core.clear_visits();
    std::lock_guard<std::mutex> l(ui.m);
    ui.events.clear();
  }
  static Json msg(const std::string& text) { return Json{{"kind", "message"}, {"body", text}}; }

  FakeCore core;
  FakeUi ui;
  shell::AppState state;
  PumpClock::time_point start = PumpClock::time_point(100s), now = start;
  PumpClock::duration run_for = 0s;
  // Declared last so that it is destroyed first, before the core, ui and state it was built over.
  std::unique_ptr<Pump> pump_;
};

TEST_F(PumpTest, FirstPassSignsInTheActiveProfileFirstAndSkipsThoseWithoutAccount) {
  profiles({"a", "", "b", "c"}, 2);
  pump().first_pass();
  EXPECT_EQ(core.visits(), (std::vector<std::string>{"ensure b", "ensure a", "ensure c"}));
  // With no profiles the active index 0 points past the end of the list, and no pass may trip over
  // that.
  profiles({});
  clear();
  pump().first_pass();
  pump().tick();
  pump().sync_pass();
  EXPECT_TRUE(core.visits().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(PumpTest, TicksTouchOnlyProfilesWithCallWorkAndEmitAtOnce) {
  profiles({"a", "b", ""});
  pump().tick();
  EXPECT_TRUE(core.visits().empty());
  client(1).call_queue = {Json{{"kind", "call"}, {"state", "ended"}}};
  client(0).call_current = true;
  pump().tick();
  EXPECT_EQ(core.visits(), (std::vector<std::string>{"calls a", "calls b"}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);  // a's upkeep produced nothing
  EXPECT_EQ(ev[0].event, "lorvane://background");
  // b is not the active profile, so its update goes out with its place in the list and its handle,
  // not as a bare array.
  EXPECT_EQ(
      ev[0].payload,
      (Json{{"index", 1}, {"handle", "b"}, {"updates", {{{"kind", "call"}, {"state", "ended"}}}}}));
}

TEST_F(PumpTest, SyncPassesComeEveryThreeSecondsAndALongPassIsFollowedAfterOneTick) {
  profiles({"a"});
  std::vector<PumpClock::duration> polls;
  core.during_poll = [&](FakeClient&) {
    polls.push_back(now - start);
    // The second pass starts at 6 s and ends at 10 s, past the 9 s at which the next was due. That
    // one runs after a single 40 ms tick, and the interval then counts from its start: 10.04 s,
    // 13.04 s. The next would come at 16.04 s, after the 14 s run has ended.
    if (polls.size() == 2) now += 4s;  // a pass slower than the interval
  };
  run_for = 14s;
  pump().run();
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(polls[0], 3s);
  EXPECT_EQ(polls[1], 6s);
  EXPECT_EQ(polls[2], 10040ms);  // one tick after the slow pass ended (at 10 s)
  EXPECT_EQ(polls[3] - polls[2], 3s);
}

TEST_F(PumpTest, TheInboxIsFetchedOnlyWhileTheStreamIsClosed) {
  profiles({"a", "b"});
  client(0).stream = true;
  client(0).queued = {msg("x")};
  pump().sync_pass();
  // Both are polled, but a, whose stream is open, without the fetch; its queued message still
  // comes out.
  EXPECT_EQ(core.visits(), (std::vector<std::string>{"poll a", "poll b fetch"}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "lorvane://updates");
  EXPECT_EQ(ev[0].payload, Json::array({msg("x")}));
}

TEST_F(PumpTest, AFailedPassIsLoggedAndOnlyTheShownOneGoesOffline) {
  profiles({"a", "b"}, 1);
  client(0).poll_error = "connection refused";
  client(1).poll_error = "connection refused";
  pump().sync_pass();
  // The log counts accounts from 1, while the index in background events counts from 0.
  EXPECT_EQ(core.diag, (std::vector<std::string>{
                           "sync failed for account 1: inbox: connection refused",
                           "sync failed for account 2 (shown): inbox: connection refused"}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "lorvane://offline");
  EXPECT_EQ(ev[0].payload, Json("inbox: connection refused"));
}

TEST_F(PumpTest, TheFirstGoodPassAfterAFailureTellsTheShownPageTheServerIsBackOnce) {
  profiles({"a", "b"}, 1);
  client(0).poll_error = client(1).poll_error = "connection refused";
  pump().sync_pass();
  clear();
  client(0).poll_error = client(1).poll_error = std::nullopt;
  pump().sync_pass();
  // A second good pass, to show that the news is not repeated.
  pump().sync_pass();
  auto ev = events();
  // Only the shown account's page hears it, and only once.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "lorvane://offline");
  EXPECT_EQ(ev[0].payload, Json(""));
}

TEST_F(PumpTest, ChangesOfTheListDuringAPassNeverGiveOneAccountsUpdatesToAnother) {
  struct Case {
    const char* what;
    size_t active_before;
    // Runs inside b's poll and takes the locks of the list or the active index there, so the pass
    // must not be holding them while it polls.
    std::function<void(shell::AppState&, PumpTest&)> change;  // while b's pass runs
    std::vector<std::pair<std::string, Json>> want;           // b's update, as sent
  } cases[] = {
      {"b becomes the shown one",
       0,
       [](shell::AppState& s, PumpTest&) { *s.active.lock() = 1; },
       {{"lorvane://updates", Json::array({msg("for b")})}}},
      {"the shown one switches away from b",
       1,
       [](shell::AppState& s, PumpTest&) { *s.active.lock() = 0; },
       {{"lorvane://background", {{"index", 1}, {"handle", "b"}, {"updates", {msg("for b")}}}}}},
      {"a, before b, is removed",
       1,
       [](shell::AppState& s, PumpTest&) {
         auto l = s.profiles.lock();
         l->erase(l->begin());
         *s.active.lock() = 0;  // as the account commands move it
       },
       {{"lorvane://updates", Json::array({msg("for b")})}}},
      {"b is removed",
       1,
       [](shell::AppState& s, PumpTest&) {
         auto l = s.profiles.lock();
         l->erase(l->begin() + 1);
       },
       {}},
      {"c is added in front of b's old place",
       0,
       [](shell::AppState& s, PumpTest& t) {
         auto l = s.profiles.lock();
         l->insert(l->begin(), t.slot("c"));
       },
       {{"lorvane://background", {{"index", 2}, {"handle", "b"}, {"updates", {msg("for b")}}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    profiles({"a", "b"}, c.active_before);
    client(1).queued = {msg("for b")};
    clear();
    core.during_poll = [&](FakeClient& fc) {
      if (fc.handle_ == "b") {
        core.during_poll = nullptr;
        c.change(state, *this);
      }
    };
    pump().sync_pass();
    std::vector<std::pair<std::string, Json>> got;
    for (auto& e : events()) got.push_back({e.event, e.payload});
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PumpTest, AFailedFirstSignInIsTriedAgainWithAGrowingPause) {
  profiles({"a"});
  client(0).login_failures = 2;
  client(0).queued = {msg("x")};
  std::vector<std::pair<PumpClock::duration, std::string>> seen;
  run_for = 20s;
  pump().first_pass();
  // Drops the failed try at time 0, so seen starts with the passes of the loop.
  core.clear_visits();
  // Passes run at 3, 6, 9 and so on; the check at 18 s still lets one more through, hence the
  // entry at 21 s. The pass at 6 s leaves no visit because the pause after the second failure
  // lasts until 9 s.
  while (now - start < run_for) {
    now += Pump::kSyncEvery;
    pump().sync_pass();
    for (auto& v : core.visits()) seen.push_back({now - start, v});
    core.clear_visits();
  }
  // First try at start; then 3 s later; then 6 s after that, which works,
  // and the pass goes on with the poll.
  EXPECT_EQ(seen,
            (std::vector<std::pair<PumpClock::duration, std::string>>{{3s, "ensure a"},
                                                                      {9s, "ensure a"},
                                                                      {9s, "poll a fetch"},
                                                                      {12s, "poll a fetch"},
                                                                      {15s, "poll a fetch"},
                                                                      {18s, "poll a fetch"},
                                                                      {21s, "poll a fetch"}}));
  EXPECT_EQ(client(0).logins, 1);
  // Two sign-ins failed, at 0 and 3 s, yet there is one log line and, below, one event for the
  // failure.
  EXPECT_EQ(core.diag,
            (std::vector<std::string>{
                "sync failed for account 1 (shown): auth/challenge: connection refused"}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].event, "lorvane://offline");
  // The server answers again, then the pass's news.
  EXPECT_EQ(ev[1].event, "lorvane://offline");
  EXPECT_EQ(ev[1].payload, Json(""));
  EXPECT_EQ(ev[2].event, "lorvane://updates");
}

TEST_F(PumpTest, ABrokenProfileLockSkipsThatProfileOnly) {
  profiles({"a", "b"});
  state.profiles.lock()->at(0).client->poison();
  client(1).queued = {msg("x")};
  pump().sync_pass();
  EXPECT_EQ(core.visits(), std::vector<std::string>{"poll b fetch"});
  // Now the list's own lock is broken, so no profile can be reached and both passes must return
  // without a visit.
  state.profiles.poison();
  core.clear_visits();
  pump().sync_pass();
  pump().tick();
  EXPECT_TRUE(core.visits().empty());
}

}  // namespace
}  // namespace lorvane::testing
