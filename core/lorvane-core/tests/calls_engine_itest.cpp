// Two call engines on real webrtcbin peer connections, in a loopback-only
// network namespace: directly and through a coturn relay, with tone, mute,
// hang-up, a cut path that recovers (by itself or when signalling is back),
// and a peer that stays gone.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "webrtc-peer/call_harness.h"
#include "webrtc-peer/netns.h"

namespace {

using namespace calls_test;

const NetnsEntry netns_entry;

bool both_connected(Side& a, Side& b) {
  return a.count(EngineEvent::PeerConnected) > 0 && b.count(EngineEvent::PeerConnected) > 0;
}

// A (smaller id, leaf 0) offers to B (leaf 1).
void connect_pair(Side& a, Side& b, std::vector<IceServer> servers, bool relay_only) {
  start_side(a, 0x11, 0, servers, relay_only, 440.0);
  start_side(b, 0x22, 1, servers, relay_only, 660.0);
  send(b, AddPeer{a.id, a.leaf, false});
  send(a, AddPeer{b.id, b.leaf, true});
  // ICE and DTLS on a crowded machine: 20 s was seen to fall short at a load of 50.
  ASSERT_TRUE(pump({&a, &b}, std::chrono::seconds(60), [&] { return both_connected(a, b); }))
      << "the engines did not connect";
}

// What `s` played in its last `samples` (none yet: silence).
Heard last_played(Side& s, size_t samples = 24000) {
  const size_t n = s.played();
  return n < samples ? Heard{} : s.heard(n - samples);
}

// Whether `s` plays a loud tone (near `freq` when given) in its last half second.
bool plays_tone(Side& s, double freq = 0) {
  const Heard h = last_played(s);
  return h.rms > 0.1 && (freq == 0 || std::abs(h.freq - freq) < 20.0);
}

// Carries the call until b plays a's 440 Hz and a plays b's tone: after a
// connection (or its return) the sound follows once the path has settled,
// later on a loaded machine.
bool until_both_hear(Side& a, Side& b) {
  return pump({&a, &b}, std::chrono::seconds(20),
              [&] { return plays_tone(b, 440.0) && plays_tone(a); });
}

// A direct call, both tones on for half a second.
void direct_call_with_tones(Side& a, Side& b) {
  connect_pair(a, b, {}, false);
  a.tone->on = true;
  b.tone->on = true;
  pump({&a, &b}, std::chrono::milliseconds(500));
}

// Whether `h` carries the tone of `freq` rather than the other side's: the
// nearer of the two. How close the pitch comes is measured in
// bench/bench_call_engine.cpp; a starved machine bends it, not the call.
bool tone_of(const Heard& h, double freq) {
  const double other = freq == 440.0 ? 660.0 : 440.0;
  return h.rms > 0.1 && std::abs(h.freq - freq) < std::abs(h.freq - other);
}

// Both send their tones; each comes to hear the other's. The delay from a's
// tone to b's speaker is measured in bench/, here it only has to be a delay.
void expect_tones(Side& a, Side& b) {
  a.tone->on = true;
  b.tone->on = true;
  const size_t b0 = b.played();
  EXPECT_TRUE(
      pump({&a, &b}, std::chrono::seconds(20),
           [&] { return tone_of(last_played(b), 440.0) && tone_of(last_played(a), 660.0); }))
      << "b: " << last_played(b).rms << " at " << last_played(b).freq
      << " Hz, a: " << last_played(a).rms << " at " << last_played(a).freq << " Hz";
  EXPECT_GT(b.delay_ms(*a.tone, b0), 0.0) << "b played a's tone before a sent it";
}

TEST(CallEngine, DirectCallCarriesToneMuteAndHangUp) {
  CALLS_REQUIRE_NETNS();
  Side a, b;
  connect_pair(a, b, {}, false);
  expect_tones(a, b);

  send(a, SetMuted{true});
  EXPECT_TRUE(pump({&a, &b}, std::chrono::seconds(20), [&] {
    return b.played() > 24000 && last_played(b).rms < 0.01;
  })) << "a muted side still sounds";
  EXPECT_GT(last_played(a).rms, 0.1) << "muting one side silenced the other";
  send(a, SetMuted{false});
  EXPECT_TRUE(pump({&a, &b}, std::chrono::seconds(20), [&] { return plays_tone(b); }))
      << "unmuted, still silent";

  // Hang-up: A removes B and stops; B's client answers the hangup by removing A.
  send(a, RemovePeer{b.id});
  a.handle.reset();
  EXPECT_TRUE(a.rec->stopped);
  send(b, RemovePeer{a.id});
  size_t b_before = b.played();
  pump({&b}, std::chrono::milliseconds(400));
  EXPECT_LT(b.heard(b_before + 4800).rms, 0.01);
  b.handle.reset();
  EXPECT_TRUE(b.rec->stopped);
  EXPECT_EQ(a.count(EngineEvent::PeerClosed), 0u) << "a local close is not reported";
  auto g = call_state_global();
  EXPECT_FALSE(g->me_speaking);
  EXPECT_TRUE(g->latency.empty());
}

TEST(CallEngine, RelayOnlyCallGoesThroughTurn) {
  CALLS_REQUIRE_NETNS();
  TurnServer turn;
  ASSERT_TRUE(turn.start(3478));
  Side a, b;
  connect_pair(a, b, {turn.ice_server("a")}, true);
  expect_tones(a, b);
  for (Side* s : {&a, &b}) {
    size_t candidates = 0;
    for (auto& e : s->events) {
      if (e.kind != EngineEvent::LocalCandidate) continue;
      ++candidates;
      EXPECT_NE(e.json.find("typ relay"), std::string::npos) << e.json;
    }
    EXPECT_GT(candidates, 0u);
  }
  // The latency sampling fills the shared table once the peers are up.
  pump({&a, &b}, std::chrono::milliseconds(600));
}

size_t descriptions(const Side& s) { return s.count(EngineEvent::LocalDescription); }

// A relay path cut for a while: both sides report the peer down at once, and
// the call comes back on its own. A short cut heals before the restart rule
// fires; a longer one is restarted by the smaller id with a fresh connection
// while the larger id only answers.
struct Cut {
  int ms;
  bool restarts;
};
class CutPath : public ::testing::TestWithParam<Cut> {};

TEST_P(CutPath, Recovers) {
  CALLS_REQUIRE_NETNS();
  TurnServer turn;
  ASSERT_TRUE(turn.start(3479));
  Side a, b;
  connect_pair(a, b, {turn.ice_server("a")}, true);
  a.tone->on = true;
  b.tone->on = true;
  pump({&a, &b}, std::chrono::milliseconds(800));
  size_t offers_before = descriptions(a);

  turn.pause();
  pump({&a, &b}, std::chrono::milliseconds(GetParam().ms));
  turn.resume();
  EXPECT_EQ(a.count(EngineEvent::PeerDisconnected), 1u);
  EXPECT_EQ(b.count(EngineEvent::PeerDisconnected), 1u);

  ASSERT_TRUE(pump({&a, &b}, std::chrono::seconds(20), [&] {
    return a.count(EngineEvent::PeerConnected) >= 2 && b.count(EngineEvent::PeerConnected) >= 2;
  })) << "the call did not come back";
  if (GetParam().restarts) {
    EXPECT_GT(descriptions(a), offers_before) << "the smaller id restarts";
    EXPECT_EQ(descriptions(b), descriptions(a)) << "the larger id only answers";
  }
  EXPECT_TRUE(until_both_hear(a, b)) << "b: " << last_played(b).rms << " at " << last_played(b).freq
                                     << " Hz, a: " << last_played(a).rms;
  EXPECT_EQ(a.count(EngineEvent::PeerClosed), 0u);
  EXPECT_EQ(b.count(EngineEvent::PeerClosed), 0u);
}

INSTANTIATE_TEST_SUITE_P(CallEngine, CutPath, ::testing::Values(Cut{3000, false}, Cut{5000, true}),
                         [](const auto& info) { return std::to_string(info.param.ms) + "ms"; });

// A peer's answer that mentions "offer" outside its type (here a member of its
// own, sent again once the call is up) is still an answer: the connection is
// not replaced and the call goes on.
TEST(CallEngine, AnAnswerMentioningOfferIsNoRestart) {
  CALLS_REQUIRE_NETNS();
  Side a, b;
  ASSERT_NO_FATAL_FAILURE(direct_call_with_tones(a, b));
  std::string answer;
  for (auto& e : b.events)
    if (e.kind == EngineEvent::LocalDescription) answer = e.json;
  ASSERT_NE(answer.find("\"type\":\"answer\""), std::string::npos) << answer;
  auto j = nlohmann::json::parse(answer);
  j["note"] = "offer";
  const size_t a_descriptions = descriptions(a);
  send(a, RemoteDescription{b.id, j.dump()});
  pump({&a, &b}, std::chrono::milliseconds(2500));
  EXPECT_EQ(descriptions(a), a_descriptions) << "the answer was taken for an offer";
  EXPECT_EQ(b.count(EngineEvent::PeerDisconnected), 0u);
  EXPECT_EQ(a.count(EngineEvent::PeerDisconnected), 0u);
  EXPECT_TRUE(pump({&a, &b}, std::chrono::seconds(20), [&] { return plays_tone(b, 440.0); }))
      << last_played(b).rms << " at " << last_played(b).freq << " Hz";
}

size_t offers(const Side& s) {
  size_t n = 0;
  for (auto& e : s.events)
    n += e.kind == EngineEvent::LocalDescription &&
         e.json.find("\"type\":\"offer\"") != std::string::npos;
  return n;
}

// Signalling back after an outage: the smaller id restarts a down peer at
// once instead of waiting for the two-second rule, at most once a second; a
// peer that is up is left alone and the larger id never offers.
TEST(CallEngine, StreamReopenedRestartsDownPeersAtOnce) {
  CALLS_REQUIRE_NETNS();
  TurnServer turn;
  ASSERT_TRUE(turn.start(3480));
  Side a, b;
  connect_pair(a, b, {turn.ice_server("a")}, true);
  a.tone->on = true;
  b.tone->on = true;
  pump({&a, &b}, std::chrono::milliseconds(800));
  const size_t a0 = offers(a), b0 = offers(b);

  send(a, StreamReopened{});
  pump({&a, &b}, std::chrono::milliseconds(600));
  EXPECT_EQ(offers(a), a0) << "a connected peer was restarted";

  turn.pause();
  ASSERT_TRUE(pump({&a, &b}, std::chrono::seconds(20), [&] {
    return a.count(EngineEvent::PeerDisconnected) == 1 &&
           b.count(EngineEvent::PeerDisconnected) == 1;
  }));
  // Down for well under two seconds, so only the command can restart now;
  // the second one comes within the same second. The clocks stand still
  // meanwhile: a slow machine would otherwise let the two-second rule, or a
  // second gone by while the first restart was made, change what is seen.
  a.clock->hold();
  b.clock->hold();
  send(b, StreamReopened{});
  send(a, StreamReopened{});
  send(a, StreamReopened{});
  ASSERT_TRUE(pump({&a, &b}, std::chrono::seconds(10), [&] { return offers(a) == a0 + 1; }))
      << "no restart offer at once";
  pump({&a, &b}, std::chrono::milliseconds(1200));
  EXPECT_EQ(offers(a), a0 + 1) << "one restart offer at once";
  EXPECT_EQ(offers(b), b0) << "the larger id restarted";

  a.clock->release(std::chrono::seconds(1));
  b.clock->release(std::chrono::seconds(1));
  send(a, StreamReopened{});  // a second later: allowed again
  ASSERT_TRUE(pump({&a, &b}, std::chrono::seconds(1), [&] { return offers(a) == a0 + 2; }));

  turn.resume();
  ASSERT_TRUE(pump({&a, &b}, std::chrono::seconds(20), [&] {
    return a.count(EngineEvent::PeerConnected) >= 2 && b.count(EngineEvent::PeerConnected) >= 2;
  })) << "the call did not come back";
  EXPECT_EQ(offers(b), b0) << "the larger id only answers";
  EXPECT_TRUE(until_both_hear(a, b)) << "b: " << last_played(b).rms << " at " << last_played(b).freq
                                     << " Hz, a: " << last_played(a).rms;
}

TEST(CallEngine, PeerGoneForAMinuteIsDropped) {
  CALLS_REQUIRE_NETNS();
  Side a, b;
  ASSERT_NO_FATAL_FAILURE(direct_call_with_tones(a, b));
  b.handle.reset();  // gone without a hangup
  ASSERT_TRUE(pump({&a}, std::chrono::seconds(20),
                   [&] { return a.count(EngineEvent::PeerDisconnected) == 1; }));
  pump({&a}, std::chrono::milliseconds(1500));
  EXPECT_EQ(a.count(EngineEvent::PeerClosed), 0u) << "dropped too early";
  a.clock->advance(std::chrono::seconds(61));
  ASSERT_TRUE(
      pump({&a}, std::chrono::seconds(20), [&] { return a.count(EngineEvent::PeerClosed) == 1; }));
  pump({&a}, std::chrono::milliseconds(1200));
  EXPECT_EQ(a.count(EngineEvent::PeerClosed), 1u) << "PeerClosed exactly once";
}

}  // namespace
