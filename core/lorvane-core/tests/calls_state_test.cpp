// The call state machine and the pump's pass on a recording engine: what
// received call content and engine events do to the slot, which engine
// commands and call content follow, and the lines written into the chat.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/calls.h"
#include "client/membership.h"
#include "support/call_fakes.h"

namespace lorvane {
namespace {

using testing::call_content;
using testing::call_id;
using testing::call_states;
using testing::CallWorld;
using testing::dev_label;
using testing::kDirect;
using testing::kGroup;
using testing::last_line;
using testing::random_account_id;
using Strings = std::vector<std::string>;

// A direct chat with one account of two devices, and a group chat with two
// more accounts.
struct World : CallWorld {
  const std::string them = random_account_id();
  const testing_mls::Device& phone = device_of(them);
  const testing_mls::Device& laptop = device_of(them);
  const testing_mls::Device& ann = device_of(random_account_id());
  const testing_mls::Device& bob = device_of(random_account_id());
  lv::Bytes direct_group = add_chat(kDirect, ChatKind::direct, {&phone, &laptop});
  lv::Bytes group_group = add_chat(kGroup, ChatKind::group, {&ann, &bob, &phone});

  // An outgoing direct call that rings.
  void call_them() {
    auto started = start_call(st(), kDirect);
    ASSERT_TRUE(started.ok()) << started.error().text();
    (void)call_housekeeping(client);
    (void)sent();
    (void)engines->take();
  }
  // An incoming direct call from the phone, answered here.
  void answered(const CallId& id) {
    ASSERT_TRUE(receive(kDirect, phone, call_content("ring", id, server_now())).ok());
    ASSERT_TRUE(answer_call(st(), kDirect).ok());
    (void)call_housekeeping(client);
    (void)sent();
    (void)engines->take();
  }
  JsonValue to_me(const char* op, const CallId& id, const std::string& data) {
    JsonValue c = call_content(op, id, server_now());
    c.push_member("to", json_text(st().id));
    c.push_member("dev", json_bytes32(st().device.public_key()));
    c.push_member("data", json_text(data));
    return c;
  }
  std::string lbl(const testing_mls::Device& d) { return dev_label(d.key()); }
};

// ---- Rings

TEST(CallState, RingsQueueOnePerChatAndOldOnesAreMissed) {
  World w;
  uint64_t now = 0;
  struct Case {
    const char* name;
    std::function<void(World&)> before;
    uint8_t call;
    uint64_t age;
    Strings states;
    size_t rings;
    std::string line;
  };
  const Case cases[] = {
      {"idle", nullptr, 9, 0, {"ringing"}, 1, ""},
      {"60 s old still rings", nullptr, 9, 60, {"ringing"}, 1, ""},
      {"61 s old is missed", nullptr, 9, 61, {"missed"}, 0, "Missed call from @"},
      {"a lower CallId replaces the queued ring",
       [](World& w) {
         (void)w.receive(kDirect, w.phone, call_content("ring", call_id(9), server_now()));
       },
       5,
       0,
       {"ringing"},
       1,
       ""},
      {"a higher CallId queues nothing but still rings",
       [](World& w) {
         (void)w.receive(kDirect, w.phone, call_content("ring", call_id(5), server_now()));
       },
       9,
       0,
       {"ringing"},
       1,
       ""},
      {"while in another chat's call it waits",
       [](World& w) { ASSERT_TRUE(start_call(w.st(), kGroup).ok()); },
       9,
       0,
       {"waiting"},
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The age is counted from a clock read just before the ring, in whole
    // seconds: a ring whose handling a second's tick crossed is tried again
    // (a world takes a while to set up on a loaded machine, so no earlier
    // reading will do).
    std::optional<World> w;
    lv::Result<std::vector<ClientEvent>> got = lv::err("not tried");
    for (int attempt = 0; attempt < 5; ++attempt) {
      w.emplace();
      if (c.before) c.before(*w);
      const uint64_t at = server_now();
      got = w->receive(kDirect, w->phone, call_content("ring", call_id(c.call), at - c.age));
      if (server_now() == at) break;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(call_states(*got), c.states);
    EXPECT_EQ(w->slot().rings.size(), c.rings);
    if (!c.line.empty()) {
      EXPECT_EQ(last_line(w->st(), kDirect), c.line + w->them);
    }
  }
  // The lower CallId is the one that stays queued.
  now = server_now();
  auto got = w.receive(kDirect, w.phone, call_content("ring", call_id(9), now));
  got = w.receive(kDirect, w.phone, call_content("ring", call_id(5), now));
  ASSERT_EQ(w.slot().rings.size(), 1u);
  EXPECT_EQ(w.slot().rings[0].call, call_id(5));
  // A finished call rings no more; nor do this account's own rings.
  ASSERT_TRUE(decline_call(w.st(), kDirect).ok());
  EXPECT_TRUE(w.receive(kDirect, w.phone, call_content("ring", call_id(5), now))->empty());
  EXPECT_TRUE(apply_call_message(w.st(), kDirect, w.st().id, true, w.phone.key(),
                                 call_content("ring", call_id(1), now))
                  ->empty());
  const Key32 mine = w.st().device.public_key();
  EXPECT_TRUE(apply_call_message(w.st(), kDirect, w.them, false, mine,
                                 call_content("ring", call_id(1), now))
                  ->empty());
  EXPECT_TRUE(w.slot().rings.empty());
}

TEST(CallState, TheCallerHangingUpARingMakesItMissed) {
  World w;
  ASSERT_TRUE(w.receive(kDirect, w.phone, call_content("ring", call_id(3), server_now())).ok());
  auto got = w.receive(kDirect, w.phone, call_content("hangup", call_id(3), server_now()));
  EXPECT_EQ(call_states(*got), Strings{"missed"});
  EXPECT_TRUE(w.slot().rings.empty());
  EXPECT_TRUE(is_call_finished(w.slot(), call_id(3)));
  EXPECT_EQ(last_line(w.st(), kDirect), "Missed call from @" + w.them);
}

TEST(CallState, OwnOtherDevicesEndTheRingingHere) {
  const std::string kinds[] = {"accept", "decline", "sdp"};
  for (const std::string& op : kinds) {
    SCOPED_TRACE(op);
    World w;
    const auto& other = w.device_of(w.st().id);  // another device of this account
    ASSERT_TRUE(w.receive(kDirect, w.phone, call_content("ring", call_id(3), server_now())).ok());
    JsonValue c = call_content(op, call_id(3), server_now());
    if (op == "sdp") {
      c.push_member("to", json_text(w.st().id));
      c.push_member("dev", json_bytes32(other.key()));
      c.push_member("data", json_text(R"({"type":"answer","sdp":"x"})"));
    }
    // Accept and decline come from this account; sdp from the caller to it.
    auto got = op == "sdp" ? w.receive(kDirect, w.phone, c)
                           : apply_call_message(w.st(), kDirect, w.st().id, true, other.key(), c);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(call_states(*got), Strings{op == "decline" ? "declined" : "answered-elsewhere"});
    EXPECT_TRUE(w.slot().rings.empty());
    EXPECT_TRUE(is_call_finished(w.slot(), call_id(3)));
    EXPECT_EQ(last_line(w.st(), kDirect), "");
  }
  // Answered here while another own device answered too: the call with
  // nobody in it ends without a line.
  World w;
  const auto& other = w.device_of(w.st().id);
  w.answered(call_id(4));
  JsonValue c = call_content("sdp", call_id(4), server_now());
  c.push_member("to", json_text(w.st().id));
  c.push_member("dev", json_bytes32(other.key()));
  c.push_member("data", json_text(R"({"type":"offer","sdp":"x"})"));
  EXPECT_EQ(call_states(*w.receive(kDirect, w.phone, c)), Strings{"answered-elsewhere"});
  EXPECT_FALSE(w.slot().current_call);
  EXPECT_EQ(last_line(w.st(), kDirect), "");
}

// ---- Glare

TEST(CallState, BothSidesRingingAtOnceTheHigherCallIdGivesUp) {
  {
    World w;
    w.call_them();
    w.slot().current_call->call = call_id(0x80);
    auto got = w.receive(kDirect, w.phone, call_content("ring", call_id(0x10), server_now()));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(call_states(*got), Strings{"connecting"});
    EXPECT_EQ(w.sent_ops(), (Strings{"hangup", "accept"}));
    ASSERT_TRUE(w.slot().current_call);
    EXPECT_EQ(w.slot().current_call->call, call_id(0x10));
    EXPECT_FALSE(w.slot().current_call->outgoing);
    EXPECT_TRUE(is_call_finished(w.slot(), call_id(0x80)));
    EXPECT_TRUE(w.slot().rings.empty());
    EXPECT_EQ(w.engines->started, 2);
    EXPECT_EQ(last_line(w.st(), kDirect), "") << "the given-up call leaves no line";
  }
  World w;
  w.call_them();
  w.slot().current_call->call = call_id(0x10);
  auto got = w.receive(kDirect, w.phone, call_content("ring", call_id(0x80), server_now()));
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(w.sent_ops().empty());
  EXPECT_EQ(w.slot().current_call->call, call_id(0x10));
  EXPECT_TRUE(w.slot().rings.empty());
}

// ---- Accept, decline, hang-up and mute state in a direct call

TEST(CallState, ADirectCallTakesTheFirstAcceptingDeviceOnly) {
  World w;
  w.call_them();
  const CallId id = w.slot().current_call->call;
  auto got = w.receive(kDirect, w.phone, call_content("accept", id, server_now()));
  EXPECT_EQ(call_states(*got), Strings{"connecting"});
  EXPECT_EQ(w.engines->take(), Strings{"AddPeer " + w.lbl(w.phone) + " leaf 1 offer"});
  EXPECT_TRUE(w.slot().current_call->answered);
  EXPECT_TRUE(w.slot().current_call->offered.contains(w.phone.key()));
  // The second device's accept and a decline after the accept change nothing.
  EXPECT_TRUE(w.receive(kDirect, w.laptop, call_content("accept", id, server_now()))->empty());
  EXPECT_TRUE(w.receive(kDirect, w.laptop, call_content("decline", id, server_now()))->empty());
  EXPECT_TRUE(w.engines->take().empty());
  EXPECT_EQ(w.slot().current_call->people.size(), 1u);
  // A device that never accepted hangs up: the call goes on.
  EXPECT_EQ(call_states(*w.receive(kDirect, w.laptop, call_content("hangup", id, server_now()))),
            Strings{"changed"});
  ASSERT_TRUE(w.slot().current_call);
  // The accepting device hangs up before any connection came up.
  EXPECT_EQ(call_states(*w.receive(kDirect, w.phone, call_content("hangup", id, server_now()))),
            Strings{"ended"});
  EXPECT_EQ(w.engines->take(),
            (Strings{"RemovePeer " + w.lbl(w.laptop), "RemovePeer " + w.lbl(w.phone)}));
  EXPECT_FALSE(w.slot().current_call);
  EXPECT_EQ(w.engines->running, 0);
  EXPECT_EQ(last_line(w.st(), kDirect), "Call ended");
}

TEST(CallState, TheCalleesDeclineEndsTheRingingCall) {
  World w;
  w.call_them();
  const CallId id = w.slot().current_call->call;
  EXPECT_EQ(call_states(*w.receive(kDirect, w.phone, call_content("decline", id, server_now()))),
            Strings{"declined"});
  EXPECT_FALSE(w.slot().current_call);
  EXPECT_EQ(w.engines->running, 0);
  EXPECT_EQ(last_line(w.st(), kDirect), "@" + w.them + " declined your call");
}

TEST(CallState, AConnectedCallEndsWithItsDuration) {
  World w;
  w.answered(call_id(7));
  ASSERT_TRUE(
      w.receive(kDirect, w.phone, w.to_me("sdp", call_id(7), R"({"type":"offer","sdp":"o"})"))
          .ok());
  w.engines->inject({calls::EngineEvent::PeerConnected, w.phone.key(), ""});
  (void)w.engines->take();
  EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"active"});
  const int64_t set_at = server_now();
  w.slot().current_call->connected_at = set_at - 3723;
  EXPECT_EQ(
      call_states(*w.receive(kDirect, w.phone, call_content("hangup", call_id(7), server_now()))),
      Strings{"ended"});
  // The clock counts whole seconds: each tick it made meanwhile adds one.
  const int64_t ticks = server_now() - set_at;
  std::set<std::string> lines;
  for (int64_t t = 0; t <= ticks && t < 7; ++t)
    lines.insert("Call, 1:02:0" + std::to_string(3 + t));
  EXPECT_TRUE(lines.count(last_line(w.st(), kDirect))) << last_line(w.st(), kDirect);
}

TEST(CallState, MuteStatesAreCountedOnce) {
  World w;
  w.answered(call_id(7));
  ASSERT_TRUE(
      w.receive(kDirect, w.phone, w.to_me("sdp", call_id(7), R"({"type":"offer","sdp":"o"})"))
          .ok());
  auto state = [&](JsonValue muted) {
    JsonValue c = call_content("state", call_id(7), server_now());
    c.push_member("muted", std::move(muted));
    return call_states(*w.receive(kDirect, w.phone, c));
  };
  EXPECT_EQ(state(JsonValue::boolean(true)), Strings{"changed"});
  EXPECT_EQ(state(JsonValue::boolean(true)), Strings{});
  EXPECT_EQ(state(json_text("yes")), Strings{});
  EXPECT_EQ(build_call_view(w.st())["call"]["muted_people"], nlohmann::json::array({w.them}));
  EXPECT_EQ(state(JsonValue::boolean(false)), Strings{"changed"});
  EXPECT_TRUE(w.slot().current_call->muted_people.empty());
}

// ---- Session descriptions and candidates

TEST(CallState, OffersAnswersAndCandidatesReachTheEngine) {
  World w;
  w.answered(call_id(7));
  const std::string offer = R"({"type":"offer","sdp":"o"})";
  ASSERT_TRUE(w.receive(kDirect, w.phone, w.to_me("sdp", call_id(7), offer)).ok());
  EXPECT_EQ(w.engines->take(), (Strings{"AddPeer " + w.lbl(w.phone) + " leaf 1",
                                        "RemoteDescription " + w.lbl(w.phone)}));
  ASSERT_TRUE(w.receive(kDirect, w.phone, w.to_me("ice", call_id(7), R"({"candidate":"c"})")).ok());
  EXPECT_EQ(w.engines->take(), Strings{"RemoteCandidate " + w.lbl(w.phone)});
  // Content for another call, or for this call addressed elsewhere, is left alone.
  ASSERT_TRUE(w.receive(kDirect, w.phone, w.to_me("ice", call_id(8), R"({"candidate":"c"})")).ok());
  JsonValue other = call_content("ice", call_id(7), server_now());
  other.push_member("dev", json_bytes32(w.laptop.key()));
  other.push_member("data", json_text("{}"));
  ASSERT_TRUE(w.receive(kDirect, w.phone, other).ok());
  EXPECT_TRUE(w.engines->take().empty());
  // Content for this device without its data is an error.
  JsonValue bare = call_content("sdp", call_id(7), server_now());
  bare.push_member("dev", json_bytes32(w.st().device.public_key()));
  auto got = w.receive(kDirect, w.phone, bare);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "missing text field \"data\"");
}

TEST(CallState, CrossingOffersKeepTheSmallerKeysOffer) {
  // Keys are random: new worlds until both orders have been seen.
  bool seen[2] = {false, false};
  for (int attempt = 0; attempt < 64 && !(seen[0] && seen[1]); ++attempt) {
    World w;
    const bool mine_smaller = w.st().device.public_key() < w.ann.key();
    if (seen[mine_smaller]) continue;
    seen[mine_smaller] = true;
    SCOPED_TRACE(mine_smaller ? "this key smaller" : "this key larger");
    ASSERT_TRUE(start_call(w.st(), kGroup).ok());
    const CallId id = w.slot().current_call->call;
    ASSERT_TRUE(w.receive(kGroup, w.ann, call_content("accept", id, server_now())).ok());
    (void)w.engines->take();
    ASSERT_TRUE(w.receive(kGroup, w.ann, w.to_me("sdp", id, R"({"type":"offer","sdp":"o"})")).ok());
    if (mine_smaller) {
      EXPECT_TRUE(w.engines->take().empty());
      EXPECT_TRUE(w.slot().current_call->offered.contains(w.ann.key()));
    } else {
      EXPECT_EQ(w.engines->take(),
                (Strings{"RemovePeer " + w.lbl(w.ann), "AddPeer " + w.lbl(w.ann) + " leaf 1",
                         "RemoteDescription " + w.lbl(w.ann)}));
      EXPECT_FALSE(w.slot().current_call->offered.contains(w.ann.key()));
      EXPECT_TRUE(w.slot().current_call->people.contains(w.ann.key()));
    }
    // The answer to an own offer only clears the offer.
    ASSERT_TRUE(
        w.receive(kGroup, w.ann, w.to_me("sdp", id, R"({"type":"answer","sdp":"a"})")).ok());
    EXPECT_FALSE(w.slot().current_call->offered.contains(w.ann.key()));
    EXPECT_EQ(w.engines->take(), Strings{"RemoteDescription " + w.lbl(w.ann)});
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(CallState, MalformedContentIsRefusedInEveryState) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {R"({"t":"call","op":"ring"})", "missing byte field \"call\""},
      {R"({"t":"call","op":"ring","call":5})", "missing byte field \"call\""},
      {R"({"t":"call","op":"ring","call":"AAAA"})", "a call ID is 16 bytes"},
      {R"({"t":"call","call":"AAAAAAAAAAAAAAAAAAAAAA"})", "missing text field \"op\""},
      {R"({"t":"call","call":"AAAAAAAAAAAAAAAAAAAAAA","op":7})", "missing text field \"op\""},
  };
  for (int state = 0; state < 3; ++state) {
    World w;
    if (state == 1) w.call_them();
    if (state == 2) w.answered(call_id(0));
    for (const Case& c : cases) {
      auto got = w.receive(kDirect, w.phone, parse_json_bytes(std::string_view(c.content)).value());
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().text(), c.want);
    }
    // A ring without "ts" counts as sent at time 0: missed at once.
    auto got = w.receive(
        kDirect, w.laptop,
        parse_json_bytes(
            std::string_view(R"({"t":"call","op":"ring","call":"EREREREREREREREREREREQ"})"))
            .value());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(call_states(*got), Strings{"missed"});
  }
}

// ---- Group calls

TEST(CallState, GroupCallsAreListedToJoinAndTracked) {
  World w;
  const CallId id = call_id(4);
  EXPECT_EQ(call_states(*w.receive(kGroup, w.ann, call_content("ring", id, server_now()))),
            Strings{"ringing"});
  // Ringing: offered as a ring, not as a call to join.
  nlohmann::json view = build_call_view(w.st());
  EXPECT_EQ(view["rings"].size(), 1u);
  EXPECT_TRUE(view["ongoing"].empty());
  ASSERT_TRUE(decline_call(w.st(), kGroup).ok());
  EXPECT_EQ(call_states(*w.receive(kGroup, w.bob, call_content("accept", id, server_now()))),
            Strings{"changed"});
  view = build_call_view(w.st());
  ASSERT_EQ(view["ongoing"].size(), 1u);
  EXPECT_EQ(view["ongoing"][0]["chat"], kGroup);
  EXPECT_EQ(view["ongoing"][0]["people"].size(), 2u);
  // Joining takes the call in although it was declined here.
  ASSERT_TRUE(join_call(w.st(), kGroup).ok());
  EXPECT_EQ(w.sent_ops(), (Strings{"decline", "accept"}));
  EXPECT_TRUE(build_call_view(w.st())["ongoing"].empty());
  EXPECT_EQ(build_call_view(w.st())["call"]["state"], "connecting");
  // Everyone hangs up: the entry goes.
  (void)w.receive(kGroup, w.ann, call_content("hangup", id, server_now()));
  EXPECT_EQ(call_states(*w.receive(kGroup, w.bob, call_content("hangup", id, server_now()))),
            Strings{"changed"});
  EXPECT_FALSE(w.slot().chat_calls.contains(kGroup));
  EXPECT_TRUE(w.slot().current_call) << "a group call does not end when the others leave";
}

TEST(CallState, AGroupCallHoldsDevicesOfAtMostNineOtherAccounts) {
  CallWorld w;
  std::vector<const testing_mls::Device*> members;
  for (int i = 0; i < 10; ++i) members.push_back(&w.device_of(random_account_id()));
  const testing_mls::Device& second = w.device_of(members[0]->account);
  members.push_back(&second);
  w.add_chat(kGroup, ChatKind::group, members);
  ASSERT_TRUE(start_call(w.st(), kGroup).ok());
  const CallId id = w.slot().current_call->call;
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(
        call_states(*w.receive(kGroup, *members[i], call_content("accept", id, server_now()))),
        Strings{"connecting"});
  EXPECT_EQ(collect_people_ids(w.slot()).size(), 9u);
  // Only the table of ongoing calls notes the tenth account.
  EXPECT_EQ(call_states(*w.receive(kGroup, *members[9], call_content("accept", id, server_now()))),
            Strings{"changed"});
  EXPECT_EQ(w.slot().current_call->people.size(), 9u);
  EXPECT_EQ(call_states(*w.receive(kGroup, second, call_content("accept", id, server_now()))),
            Strings{"connecting"});
  EXPECT_EQ(w.slot().current_call->people.size(), 10u);
  EXPECT_FALSE(w.slot().current_call->people.contains(members[9]->key()));
}

// ---- The pump's pass

TEST(CallHousekeeping, EngineEventsBecomeSignallingAndStates) {
  World w;
  ASSERT_TRUE(start_call(w.st(), kGroup).ok());
  const CallId id = w.slot().current_call->call;
  ASSERT_TRUE(w.receive(kGroup, w.ann, call_content("accept", id, server_now())).ok());
  EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"calling"});
  (void)w.sent();
  using E = calls::EngineEvent;
  const std::string d1 = R"({"type":"offer","sdp":"one"})", d2 = R"({"type":"offer","sdp":"two"})";
  for (E e : {E{E::LocalDescription, w.ann.key(), d1},
              E{E::LocalCandidate, w.ann.key(), "{\"candidate\":\"1\"}"},
              E{E::LocalDescription, w.ann.key(), d2},
              E{E::LocalCandidate, w.ann.key(), "{\"candidate\":\"2\"}"},
              E{E::LocalCandidate, w.bob.key(), "{\"candidate\":\"not in the call\"}"}})
    w.engines->inject(std::move(e));
  EXPECT_TRUE(call_housekeeping(w.client).empty());
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 2u) << "only the newest description and its candidate go out";
  EXPECT_EQ(sent[0].op, "sdp");
  EXPECT_EQ(json_get_text(sent[0].content, "data").value(), d2);
  EXPECT_EQ(json_get_text(sent[0].content, "to").value(), w.ann.account);
  EXPECT_EQ(json_get_bytes(sent[0].content, "dev").value(),
            lv::Bytes(w.ann.key().begin(), w.ann.key().end()));
  EXPECT_TRUE(sent[0].ephemeral);
  EXPECT_EQ(sent[1].op, "ice");

  w.engines->inject({E::PeerConnected, w.ann.key(), ""});
  EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"active"});
  EXPECT_EQ(w.slot().current_call->phase, CurrentCall::Phase::connected);
  w.engines->inject({E::PeerDisconnected, w.ann.key(), ""});
  w.engines->inject({E::PeerDisconnected, w.bob.key(), ""});
  EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"changed"});
  EXPECT_EQ(build_call_view(w.st())["call"]["reconnecting"],
            nlohmann::json::array({w.ann.account}));
  w.engines->inject({E::PeerConnected, w.ann.key(), ""});
  w.engines->inject({E::CaptureStalled, {}, ""});
  EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"active"});
  EXPECT_TRUE(w.slot().current_call->reconnecting.empty());
  // A group call goes on when its last peer closes.
  w.engines->inject({E::PeerClosed, w.ann.key(), ""});
  EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"changed"});
  EXPECT_TRUE(w.slot().current_call);

  w.home.fail_send = true;
  ASSERT_TRUE(w.receive(kGroup, w.bob, call_content("accept", id, server_now())).ok());
  w.engines->inject({E::LocalDescription, w.bob.key(), d1});
  auto failed = call_states(call_housekeeping(w.client));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("note: call signaling: ")) << failed[0];
}

TEST(CallHousekeeping, ADirectCallEndsWhenItsConnectedPeerCloses) {
  World w;
  w.answered(call_id(7));
  ASSERT_TRUE(
      w.receive(kDirect, w.phone, w.to_me("sdp", call_id(7), R"({"type":"offer","sdp":"o"})"))
          .ok());
  using E = calls::EngineEvent;
  // Closing before it ever connected does not end it.
  w.engines->inject({E::PeerClosed, w.phone.key(), ""});
  EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"changed"});
  ASSERT_TRUE(w.slot().current_call);
  ASSERT_TRUE(
      w.receive(kDirect, w.phone, w.to_me("sdp", call_id(7), R"({"type":"offer","sdp":"o"})"))
          .ok());
  w.engines->inject({E::PeerConnected, w.phone.key(), ""});
  w.engines->inject({E::PeerClosed, w.phone.key(), ""});
  w.engines->inject({E::PeerConnected, w.phone.key(), ""});  // finds the slot empty
  const uint64_t before = server_now();
  EXPECT_EQ(call_states(call_housekeeping(w.client)), (Strings{"active", "changed", "ended"}));
  const uint64_t after = server_now();
  EXPECT_FALSE(w.slot().current_call);
  // The clock counts whole seconds: a second's edge inside the pass adds one.
  const std::string line = last_line(w.st(), kDirect);
  EXPECT_TRUE(line == "Call, 0:00" || (after != before && line == "Call, 0:01")) << line;
  EXPECT_EQ(w.sent_ops(), Strings{"hangup"});
}

TEST(CallHousekeeping, AnUnansweredCallEndsAfterSixtyOneSeconds) {
  for (ChatKind kind : {ChatKind::direct, ChatKind::group}) {
    const std::string chat = kind == ChatKind::direct ? kDirect : kGroup;
    // The clock counts whole seconds: a round whose not-yet-due pass a tick
    // overtook is made again, from the start.
    for (int round = 0;; ++round) {
      World w;
      ASSERT_TRUE(start_call(w.st(), chat).ok());
      EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"calling"});
      const uint64_t at = server_now();
      w.slot().current_call->started = at - 60;
      const bool ended_early = !call_housekeeping(w.client).empty();
      if (server_now() != at && round < 5) continue;
      EXPECT_FALSE(ended_early);
      w.slot().current_call->started = server_now() - 61;
      EXPECT_EQ(call_states(call_housekeeping(w.client)), Strings{"ended"});
      EXPECT_FALSE(w.slot().current_call);
      EXPECT_EQ(w.engines->running, 0);
      EXPECT_EQ(last_line(w.st(), chat), "You called. No answer.");
      EXPECT_EQ(w.sent_ops(), (Strings{"ring", "hangup"}));
      break;
    }
  }
}

TEST(CallHousekeeping, KeysFollowTheGroupsEpochs) {
  World w;
  ASSERT_TRUE(start_call(w.st(), kGroup).ok());
  const CallId id = w.slot().current_call->call;
  ASSERT_TRUE(w.receive(kGroup, w.ann, call_content("accept", id, server_now())).ok());
  ASSERT_TRUE(w.receive(kGroup, w.bob, call_content("accept", id, server_now())).ok());
  (void)call_housekeeping(w.client);
  (void)w.engines->take();
  const uint64_t first_epoch = w.slot().current_call->keyed_epoch;
  EXPECT_TRUE(call_housekeeping(w.client).empty());
  EXPECT_TRUE(w.engines->take().empty()) << "a pass in the same epoch tells the engine nothing";

  // Bob's device leaves the group (ann at leaf 1, bob at leaf 2, phone at 3).
  mls::CommitOptions remove;
  remove.proposals.push_back(mls::Proposal(mls::Remove{mls::LeafIndex(2)}));
  (void)testing_mls::raw_commit(*w.me_dev, w.group_group, remove);
  EXPECT_TRUE(call_housekeeping(w.client).empty());
  EXPECT_EQ(w.engines->take(),
            (Strings{"SetKeys " + std::to_string(first_epoch + 1) + " leaf 0",
                     "SetPeerIndex " + w.lbl(w.ann) + " leaf 1", "RemovePeer " + w.lbl(w.bob)}));
  EXPECT_FALSE(w.slot().current_call->people.contains(w.bob.key()));
  EXPECT_TRUE(call_housekeeping(w.client).empty());
  EXPECT_TRUE(w.engines->take().empty());

  // The new epoch's key differs from the old one; a device no longer in the
  // group can't be added.
  auto keys = derive_sframe_call_key(*w.st().mls_identity.storage, w.group_group, id);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(w.engines->keys.size(), 1u);
  EXPECT_EQ(lv::Bytes(keys->key.begin(), keys->key.end()), w.engines->keys[0].key);
  auto added = add_call_peer(w.st(), w.bob.key(), w.bob.account, true);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().text(), "that device isn't in the group");
}

TEST(CallKeys, EveryMemberDerivesTheSameKeyPerCallAndEpoch) {
  World w;
  auto mine = derive_sframe_call_key(*w.st().mls_identity.storage, w.group_group, call_id(1));
  auto anns = derive_sframe_call_key(w.ann.storage(), w.group_group, call_id(1));
  auto other_call = derive_sframe_call_key(*w.st().mls_identity.storage, w.group_group, call_id(2));
  ASSERT_TRUE(mine.ok() && anns.ok() && other_call.ok());
  EXPECT_EQ(mine->key, anns->key);
  EXPECT_NE(mine->key, other_call->key);
  EXPECT_EQ(mine->key.size(), 16u);
  EXPECT_EQ(mine->own_leaf, 0u);
  EXPECT_EQ(anns->own_leaf, 1u);
  ASSERT_EQ(mine->members.size(), 4u);
  EXPECT_EQ(mine->members[2].device, w.bob.key());
  EXPECT_EQ(mine->members[2].leaf, 2u);
  EXPECT_EQ(mine->members[2].account, w.bob.account);
  // The key is the group's exporter secret under the call label.
  mls::Group g = testing_mls::loaded(w.ann, w.group_group);
  CallId one = call_id(1);
  auto exported = g.export_secret(kCallKeyLabel, lv::ByteView(one), 16);
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(lv::Bytes(exported->begin(), exported->end()),
            lv::Bytes(mine->key.begin(), mine->key.end()));
  auto unknown = derive_sframe_call_key(*w.st().mls_identity.storage, lv::Bytes(32, 1), call_id(1));
  EXPECT_FALSE(unknown.ok());
}

}  // namespace
}  // namespace lorvane
