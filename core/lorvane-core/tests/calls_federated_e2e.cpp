// A direct call between two clients on two federated loopback homeservers,
// relayed by coturn, in a network namespace holding only loopback: ringing,
// answer, tone, mute, a network cut, hang-up, a decline, an unanswered call
// with the clock moved on and both ringing at once. Each client holds its
// stream and runs the pump's pass.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api.h"
#include "calls/device.h"
#include "eventually.h"
#include "support/call_people.h"
#include "webrtc-peer/call_harness.h"
#include "webrtc-peer/netns.h"

namespace lorvane {
namespace {

const calls_test::NetnsEntry netns_entry;

using testing::CallPerson;

constexpr uint16_t kTurnPort = 34781;

using testing::turn_args;

TEST(CallsFederated, ADirectCallRingsConnectsCarriesSoundAndEnds) {
  CALLS_REQUIRE_NETNS();
  calls_test::TurnServer turn;
  ASSERT_TRUE(turn.start(kTurnPort));
  TestHomeserver a("a.test", TestHomeserver::Options{{}, turn_args(kTurnPort)});
  ASSERT_TRUE(a.ok()) << a.error();
  TestHomeserver b("b.test", TestHomeserver::Options{{{"a.test", a.url()}}, turn_args(kTurnPort)});
  ASSERT_TRUE(b.ok()) << b.error();

  auto wav = calls::make_wav_audio_host(testing::tone_file(), "", true);
  ASSERT_TRUE(wav.ok()) << wav.error().text();
  calls::set_audio_host(*wav);

  CallPerson ann(testing::register_at(a, "ann"));
  CallPerson ben(testing::register_at(b, "ben"));
  testing::make_contacts(ann.person(), ben.person());
  const std::string to_ben = "d:" + ben.id(), to_ann = "d:" + ann.id();
  auto ann_log = std::make_shared<testing::CommandLog>();
  auto ben_log = std::make_shared<testing::CommandLog>();
  ann.use_loopback_engine(ann_log);
  ben.use_loopback_engine(ben_log);
  ann.start();
  ben.start();
  auto heard = std::make_shared<calls_test::Recording>();

  // Ring, answer, both active.
  auto started = ann.run("call_start", {{"chat", to_ben}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ((*started)["call"]["state"], "calling");
  ASSERT_TRUE(ann.wait_for(to_ben, "calling"));
  ASSERT_TRUE(ben.wait_for(to_ann, "ringing"));
  ben.with([&](Client& c) {
    call_slot(*c.account_state).audio_provider = testing::recording_provider(heard);
    return 0;
  });
  auto answered = ben.with([&](Client& c) { return answer_call(*c.account_state, to_ann); });
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  ASSERT_TRUE(ben.wait_for(to_ann, "connecting"));
  ASSERT_TRUE(ann.wait_for(to_ben, "active", std::chrono::seconds(30)));
  ASSERT_TRUE(ben.wait_for(to_ann, "active", std::chrono::seconds(30)));
  EXPECT_EQ(ann.view()["call"]["state"], "active");
  EXPECT_EQ(ben.view()["call"]["people"], nlohmann::json::array({ann.handle()}));

  // Ann's tone reaches Ben.
  ASSERT_TRUE(ben.wait_until([&](Client&) { return testing::hears_tone(*heard, 24000); }))
      << "no tone at Ben";

  // Mute shows on the other side.
  ASSERT_TRUE(ann.run("call_mute", {{"on", true}}).ok());
  ASSERT_TRUE(ben.wait_until([&](Client& c) {
    return build_call_view(*c.account_state)["call"]["muted_people"] ==
           nlohmann::json::array({ann.handle()});
  }));
  ASSERT_TRUE(ann.run("call_mute", {{"on", false}}).ok());

  // The network goes for 3 s, relay and streams alike: each lists the other
  // under "reconnecting". Once the streams are back the device with the
  // smaller key sends a restart offer through the homeservers; the relay
  // comes back only after it arrived, since a connection the relay alone
  // brings back needs no restart. Then the list empties and the tone comes
  // back.
  const bool ann_restarts = ann.device() < ben.device();
  CallPerson& restarter = ann_restarts ? ann : ben;
  auto& answerer_log = ann_restarts ? ben_log : ann_log;
  const std::string restart_offer = "RemoteDescription " + testing::dev_label(restarter.device());
  const size_t offers_before = answerer_log->count(restart_offer);
  auto reconnecting = [](Client& c) {
    return build_call_view(*c.account_state)["call"]["reconnecting"];
  };
  const auto cut_at = std::chrono::steady_clock::now();
  turn.pause();
  ann.drop_stream();
  ben.drop_stream();
  ASSERT_TRUE(ann.wait_until(
      [&](Client& c) { return reconnecting(c) == nlohmann::json::array({ben.handle()}); },
      std::chrono::seconds(15)));
  ASSERT_TRUE(ben.wait_until(
      [&](Client& c) { return reconnecting(c) == nlohmann::json::array({ann.handle()}); },
      std::chrono::seconds(15)));
  // Pacing, not a wait: the outage lasts 3 s however soon both saw it.
  std::this_thread::sleep_until(cut_at + std::chrono::seconds(3));
  ann.reopen_stream();
  ben.reopen_stream();
  ASSERT_TRUE(restarter.wait_until(
      [&](Client&) { return answerer_log->count(restart_offer) > offers_before; },
      std::chrono::seconds(30)))
      << "no restart offer arrived";
  turn.resume();
  ASSERT_TRUE(
      ann.wait_until([&](Client& c) { return reconnecting(c).empty(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(
      ben.wait_until([&](Client& c) { return reconnecting(c).empty(); }, std::chrono::seconds(30)));
  const size_t after_cut = testing::played(*heard);
  ASSERT_TRUE(ben.wait_until([&](Client&) { return testing::hears_tone(*heard, after_cut); }))
      << "the tone didn't come back";

  // Hang-up ends both, with the call's length in both chats.
  auto ended = ann.run("call_hangup");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ((*ended)["call"], nullptr);
  ASSERT_TRUE(ben.wait_for(to_ann, "ended"));
  EXPECT_TRUE(ann.last_line(to_ben).starts_with("Call, 0:")) << ann.last_line(to_ben);
  EXPECT_TRUE(ben.last_line(to_ann).starts_with("Call, 0:")) << ben.last_line(to_ann);
  EXPECT_TRUE(heard->stopped);
  (void)lv_testing::eventually([&] { return (*wav)->open_streams() == 0; },
                               std::chrono::seconds(20));
  EXPECT_EQ((*wav)->open_streams(), 0u) << "the caller's sound card stayed open";

  // A declined call.
  ASSERT_TRUE(ann.run("call_start", {{"chat", to_ben}}).ok());
  ASSERT_TRUE(ben.wait_for(to_ann, "ringing"));
  ASSERT_TRUE(ben.run("call_decline", {{"chat", to_ann}}).ok());
  ASSERT_TRUE(ann.wait_for(to_ben, "declined"));
  EXPECT_EQ(ann.last_line(to_ben), "@" + ben.handle() + " declined your call");
  EXPECT_EQ(ben.last_line(to_ann), "You declined a call from @" + ann.handle());

  // Nobody answers: with the clock 61 s on, the call ends and the ring is missed.
  ASSERT_TRUE(ann.run("call_start", {{"chat", to_ben}}).ok());
  ASSERT_TRUE(ben.wait_for(to_ann, "ringing"));
  set_clock_offset(clock_offset() + 61);
  ASSERT_TRUE(ann.wait_for(to_ben, "ended"));
  ASSERT_TRUE(ben.wait_for(to_ann, "missed"));
  set_clock_offset(clock_offset() - 61);
  EXPECT_EQ(ann.last_line(to_ben), "You called. No answer.");
  EXPECT_EQ(ben.last_line(to_ann), "Missed call from @" + ann.handle());
  EXPECT_TRUE(ann.notes().empty()) << ann.notes().front();

  // Both ring each other at once: the higher CallId gives up and answers the
  // other call (or, when one ring arrived before the other side pressed
  // call, that side answers it), which connects; no call leaves a line.
  const size_t ann_lines = ann.with(
      [&](Client& c) { return find_chat(c.account_state->chats, to_ben)->messages.size(); });
  ASSERT_TRUE(ann.run("call_start", {{"chat", to_ben}}).ok());
  ASSERT_TRUE(ben.run("call_start", {{"chat", to_ann}}).ok());
  ASSERT_TRUE(ann.wait_for(to_ben, "active", std::chrono::seconds(30)));
  ASSERT_TRUE(ben.wait_for(to_ann, "active", std::chrono::seconds(30)));
  auto ann_call = ann.view()["call"], ben_call = ben.view()["call"];
  EXPECT_EQ(ann_call["call"], ben_call["call"]);
  EXPECT_NE(ann_call["outgoing"], ben_call["outgoing"]);
  EXPECT_EQ(ann.with([&](Client& c) {
    return find_chat(c.account_state->chats, to_ben)->messages.size();
  }),
            ann_lines);
  ASSERT_TRUE(ben.run("call_hangup").ok());
  ASSERT_TRUE(ann.wait_for(to_ben, "ended"));
  (void)lv_testing::eventually([&] { return (*wav)->open_streams() == 0; },
                               std::chrono::seconds(20));
  EXPECT_EQ((*wav)->open_streams(), 0u) << "a sound card stayed open after the glare";
  ann.stop();
  ben.stop();
}

}  // namespace
}  // namespace lorvane
