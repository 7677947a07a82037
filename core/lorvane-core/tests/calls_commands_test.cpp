// The call commands through the command table, on a recording engine and a
// scripted sound card: their failures, the view they answer, the content
// they send, the chat lines and that a failed start leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "calls/device.h"
#include "client/calls.h"
#include "eventually.h"
#include "support/call_fakes.h"

namespace lorvane {
namespace {

using json = nlohmann::json;
using testing::call_content;
using testing::call_id;
using testing::CallWorld;
using testing::kDirect;
using testing::kGroup;
using testing::last_line;
using testing::random_account_id;
using Strings = std::vector<std::string>;

// One microphone and one speaker that take no real time.
std::shared_ptr<calls::ScriptedAudioHost> sound_card() {
  // Built on the first call and then shared by the tests of this process, since the audio host is
  // installed globally. Streams left open by one test would therefore show up in the count of the
  // next.
  static std::shared_ptr<calls::ScriptedAudioHost> host = [] {
    auto h = std::make_shared<calls::ScriptedAudioHost>();
    calls::ScriptedDevice mic;
    mic.name = "Mic";
    mic.input = true;
    h->add(mic, true, false);
    calls::ScriptedDevice speaker;
    speaker.name = "Speaker";
    speaker.output = true;
    h->add(speaker, false, true);
    calls::set_audio_host(h);
    return h;
  }();
  return host;
}

// The sound card's streams close shortly after the device thread is told to stop.
bool sound_released() {
  // Polls for up to 20 seconds instead of checking once, because the closing happens on another
  // thread.
  return lv_testing::eventually([] { return sound_card()->open_streams() == 0; },
                                std::chrono::seconds(20));
}

// A signed-in client with two working chats and two broken ones. The direct chat holds one device
// of the other account, the group holds that device and Ann's.
struct CommandWorld : CallWorld {
  // Must stay declared before phone: members are initialised in order of declaration, and phone
  // looks up its device by this id.
  const std::string them = random_account_id();
  const testing_mls::Device& phone = device_of(them);
  const testing_mls::Device& ann = device_of(random_account_id());
  CommandWorld() {
    sound_card();
    add_chat(kDirect, ChatKind::direct, {&phone});
    add_chat(kGroup, ChatKind::group, {&ann, &phone});
    Chat no_group;
    st().chats["d:nogroup"] = std::move(no_group);
    Chat left;
    left.kind = ChatKind::group;
    // The chat gets a group id so that a start fails on the left flag and not on a missing group.
    left.group = lv::Bytes(32, 7);
    left.left = true;
    st().chats["g:left"] = std::move(left);
  }
  lv::Result<json> run(const char* name, const json& args = json::object()) {
    return dispatch_command(client, name, args);
  }
  // Delivers a ring as a message from the other account's phone, stamped with the current time so
  // that it isn't expired. A failed ASSERT in here leaves just this function, not the calling
  // test.
  void ring(const std::string& chat, uint8_t id) {
    ASSERT_TRUE(receive(chat, phone, call_content("ring", call_id(id), server_now())).ok());
  }
};

// Each case builds a fresh world, lets the optional hook prepare it and runs one command that has
// to fail. Afterwards there must be no current call and no open audio stream, also where the
// failure comes late, such as a missing relay or a ring that can't be sent.
TEST(CallCommands, FailuresLeaveTheSlotEmpty) {
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::function<void(CommandWorld&)> before;
    std::string want;  // "relay": the relay text
  };
  const Case cases[] = {
      {"no chat argument", "call_start", json::object(), nullptr, "missing argument \"chat\""},
      {"chat not text", "call_answer", {{"chat", 5}}, nullptr, "missing argument \"chat\""},
      {"unknown reference",
       "call_start",
       {{"chat", "nobody"}},
       nullptr,
       "no contact nobody (run sync first?)"},
      {"already in a call",
       "call_start",
       {{"chat", kGroup}},
       [](CommandWorld& w) { ASSERT_TRUE(start_call(w.st(), kDirect).ok()); },
       "you're already in a call"},
      {"no group yet",
       "call_start",
       {{"chat", "d:nogroup"}},
       nullptr,
       "this chat isn't set up yet"},
      {"left group", "call_start", {{"chat", "g:left"}}, nullptr, "you left this group"},
      {"answer without a ring",
       "call_answer",
       {{"chat", kDirect}},
       nullptr,
       "nothing is ringing there"},
      {"answer in a chat without a group",
       "call_answer",
       {{"chat", "d:nogroup"}},
       [](CommandWorld& w) {
         // Put into the slot by hand, so that the answer does find a ring and then fails on the
         // missing group.
         w.slot().rings.push_back(CallRing{"d:nogroup", w.them, call_id(3), server_now()});
       },
       "this chat isn't set up"},
      {"join without a call",
       "call_join",
       {{"chat", kGroup}},
       nullptr,
       "there's no call going on there"},
      {"join an ended call",
       "call_join",
       {{"chat", kGroup}},
       [](CommandWorld& w) {
         // The time is current but the list of people is empty: a call with nobody in it counts as
         // ended, however recent it is.
         w.slot().chat_calls[kGroup] = ChatCall{call_id(3), {}, 0, server_now()};
       },
       "that call has ended"},
      {"decline without a ring",
       "call_decline",
       {{"chat", kDirect}},
       nullptr,
       "nothing is ringing there"},
      {"no relay, direct connections off",
       "call_start",
       {{"chat", kDirect}},
       [](CommandWorld& w) { w.home.no_turn = true; },
       "relay"},
      {"no relay when answering",
       "call_answer",
       {{"chat", kDirect}},
       [](CommandWorld& w) {
         // The ring has to arrive before the relay is taken away, or the answer would fail with
         // "nothing is ringing there".
         w.ring(kDirect, 3);
         w.home.no_turn = true;
       },
       "relay"},
      {"the ring can't be sent",
       "call_start",
       {{"chat", kDirect}},
       [](CommandWorld& w) { w.home.fail_send = true; },
       "send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandWorld w;
    // This case is picked out by its name, so renaming it in the table needs the same change here.
    // Its first call has to survive the refused second start, so the checks for an empty slot
    // don't apply.
    const bool had_call = c.before && std::string(c.name) == "already in a call";
    if (c.before) c.before(w);
    auto got = w.run(c.command, c.args);
    ASSERT_FALSE(got.ok()) << got->dump();
    if (c.want == "relay") {
      EXPECT_EQ(got.error().text(), kNoRelayText);
    } else if (c.want == "send") {
      // Just a part of the text is compared here, unlike in the other cases.
      EXPECT_NE(got.error().text().find("down for a moment"), std::string::npos)
          << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
    if (!had_call) {
      EXPECT_FALSE(w.slot().current_call);
      EXPECT_TRUE(sound_released());
    }
  }
  // A client on a fresh directory has no account. The arguments are empty too, yet the answer
  // isn't about a missing "chat": being signed in is checked first.
  Client empty(testing::fresh_dir("calls-empty"));
  for (const char* name : {"call_start", "call_answer", "call_join", "call_decline", "call_hangup",
                           "call_mute", "call_view"}) {
    auto got = dispatch_command(empty, name, json::object());
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().text(), "not signed in");
  }
}

TEST(CallCommands, StartMuteAndHangUpAnswerTheView) {
  CommandWorld w;
  auto none = w.run("call_hangup");
  ASSERT_TRUE(none.ok());
  // Hanging up or muting without a call isn't an error; both answer the plain view and write no
  // chat line. The exact text can be compared because the JSON library keeps object keys sorted.
  EXPECT_EQ(none->dump(), R"({"call":null,"ongoing":[],"rings":[]})");
  EXPECT_EQ(w.run("call_mute", {{"on", true}})->dump(), none->dump());
  EXPECT_EQ(last_line(w.st(), kDirect), "");

  auto started = w.run("call_start", {{"chat", kDirect}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  const json& call = (*started)["call"];
  EXPECT_EQ(call["state"], "calling");
  EXPECT_EQ(call["chat"], kDirect);
  // The id is shown as base64url without padding: 16 bytes are 128 bits, which take 22 characters
  // of 6 bits.
  EXPECT_EQ(call["call"].get<std::string>().size(), 22u);
  EXPECT_EQ(call["direct"], true);
  EXPECT_EQ(call["outgoing"], true);
  EXPECT_EQ(call["connected_at"], nullptr);
  EXPECT_EQ(call["people"], json::array());
  // Pins the number of fields, so adding one to the view fails here until this test is changed as
  // well.
  EXPECT_EQ(call.size(), 12u);
  EXPECT_GT(sound_card()->open_streams(), 0u) << "the call opened the sound card";

  // Muting twice says so once; {} unmutes.
  EXPECT_EQ((*w.run("call_mute", {{"on", true}}))["call"]["muted"], true);
  EXPECT_EQ((*w.run("call_mute", {{"on", true}}))["call"]["muted"], true);
  EXPECT_EQ((*w.run("call_mute"))["call"]["muted"], false);
  EXPECT_EQ(w.engines->take(), (Strings{"SetMuted on", "SetMuted on", "SetMuted off"}));
  // The engine is told on each command, but the other side hears of a change only: three mute
  // commands give two "state" messages. sent_ops also empties the record, so the next check sees
  // just the hangup.
  EXPECT_EQ(w.sent_ops(), (Strings{"ring", "state", "state"}));

  auto ended = w.run("call_hangup");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ((*ended)["call"], nullptr);
  EXPECT_EQ(w.sent_ops(), Strings{"hangup"});
  EXPECT_EQ(last_line(w.st(), kDirect), "You called. No answer.");
  EXPECT_TRUE(sound_released());
  // Housekeeping hands over the state changes gathered since the start of the test, in order.
  EXPECT_EQ(testing::call_states(call_housekeeping(w.client)), (Strings{"calling", "ended"}));

  auto group = w.run("call_start", {{"chat", kGroup}});
  ASSERT_TRUE(group.ok());
  // A group call begins as "connecting", whereas the direct call above waited in "calling" for an
  // answer.
  EXPECT_EQ((*group)["call"]["state"], "connecting");
  EXPECT_EQ((*group)["call"]["direct"], false);
}

TEST(CallCommands, AMutedCallTellsItsEngineAndEveryNewDevice) {
  CommandWorld w;
  ASSERT_TRUE(w.run("call_start", {{"chat", kGroup}}).ok());
  ASSERT_TRUE(w.run("call_mute", {{"on", true}}).ok());
  (void)w.sent();
  (void)w.engines->take();
  const CallId id = w.slot().current_call->call;
  // Ann's device joins after the mute, so it can't have seen the earlier "state"; her accept makes
  // this client send it again. The records were emptied above so that exactly this one message
  // remains.
  ASSERT_TRUE(w.receive(kGroup, w.ann, call_content("accept", id, server_now())).ok());
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].op, "state");
  EXPECT_TRUE(json_get(sent[0].content, "muted")->as_bool());
  // A new engine for a muted call is told at once.
  w.slot().current_call->engine_handle.reset();
  ASSERT_TRUE(start_call_engine(w.st()).ok());
  // Looks at the last command alone, since the new engine may have been given others before it.
  EXPECT_EQ(w.engines->take().back(), "SetMuted on");
}

TEST(CallCommands, AnswerDeclineAndJoin) {
  CommandWorld w;
  w.ring(kDirect, 3);
  auto view = w.run("call_view");
  ASSERT_EQ((*view)["rings"].size(), 1u);
  EXPECT_EQ((*view)["rings"][0]["from"], w.them);
  EXPECT_EQ((*view)["rings"][0]["chat"], kDirect);

  auto declined = w.run("call_decline", {{"chat", kDirect}});
  ASSERT_TRUE(declined.ok()) << declined.error().text();
  EXPECT_TRUE((*declined)["rings"].empty());
  EXPECT_EQ(last_line(w.st(), kDirect), "You declined a call from @" + w.them);
  EXPECT_EQ(w.sent_ops(), Strings{"decline"});

  // Answering a ring of another chat ends the call in the slot first.
  ASSERT_TRUE(w.run("call_start", {{"chat", kGroup}}).ok());
  w.ring(kDirect, 4);
  auto answered = w.run("call_answer", {{"chat", kDirect}});
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ((*answered)["call"]["chat"], kDirect);
  EXPECT_EQ((*answered)["call"]["state"], "connecting");
  EXPECT_EQ((*answered)["call"]["outgoing"], false);
  EXPECT_EQ(last_line(w.st(), kGroup), "You called. No answer.");
  // The order matters: the group call is hung up before the accept goes out, so the slot holds one
  // call at a time.
  EXPECT_EQ(w.sent_ops(), (Strings{"ring", "hangup", "accept"}));
  EXPECT_EQ(testing::call_states(call_housekeeping(w.client)),
            (Strings{"declined", "calling", "ended", "connecting"}));

  // A decline whose content can't go out still ends the ring.
  ASSERT_TRUE(w.run("call_hangup").ok());
  w.ring(kDirect, 5);
  w.home.fail_send = true;
  // The command reports the failed send, but by then the ring is gone and its id is marked as
  // finished. The user isn't left with a ring that can't be dismissed while the connection is
  // down.
  ASSERT_FALSE(w.run("call_decline", {{"chat", kDirect}}).ok());
  EXPECT_TRUE(w.slot().rings.empty());
  EXPECT_TRUE(is_call_finished(w.slot(), call_id(5)));
  w.home.fail_send = false;

  // Joining a call listed long ago still joins.
  (void)w.sent();
  // The last 0 is the time of listing, far too old for "ongoing" in the view. Ann's device is
  // still in the call, though, and that is what joining depends on.
  w.slot().chat_calls[kGroup] = ChatCall{call_id(6), {{w.ann.account, {w.ann.key()}}}, 0, 0};
  EXPECT_TRUE((*w.run("call_view"))["ongoing"].empty());
  auto joined = w.run("call_join", {{"chat", kGroup}});
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ((*joined)["call"]["chat"], kGroup);
  EXPECT_EQ(w.sent_ops(), Strings{"accept"});
}

// Calling someone whose ring waits in that chat answers the ring: both
// sides started a call, and the one whose ring arrived first is taken.
TEST(CallCommands, StartingWhereARingWaitsAnswersIt) {
  CommandWorld w;
  w.ring(kDirect, 7);
  auto started = w.run("call_start", {{"chat", kDirect}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  // The id is that of the waiting ring, which shows that no second call was created.
  EXPECT_EQ((*started)["call"]["call"], lv::base64url_encode(lv::ByteView(call_id(7))));
  EXPECT_EQ((*started)["call"]["outgoing"], false);
  EXPECT_EQ((*started)["call"]["state"], "connecting");
  EXPECT_TRUE((*started)["rings"].empty());
  EXPECT_EQ(w.sent_ops(), Strings{"accept"});
  // There is no "calling" in between: the start turns into an answer before any call of its own is
  // reported.
  EXPECT_EQ(testing::call_states(call_housekeeping(w.client)), Strings{"connecting"});
}

TEST(CallContent, RecordsTextsAndOffers) {
  // "t" and "ts" are added by make_call_content; together with the id, the op and the extra
  // "muted" that makes five fields. They are written in alphabetical order, which the comparisons
  // of positions below rely on.
  JsonValue state = make_call_content(call_id(1), "state", {{"muted", JsonValue::boolean(true)}});
  std::string text = write_json_text(state).value();
  EXPECT_LT(text.find("\"call\""), text.find("\"muted\""));
  EXPECT_LT(text.find("\"muted\""), text.find("\"op\""));
  EXPECT_LT(text.find("\"op\""), text.find("\"t\""));
  EXPECT_LT(text.find("\"t\""), text.find("\"ts\""));
  EXPECT_EQ(state.as_map().size(), 5u);

  auto parsed = [](const char* t) { return parse_json_bytes(std::string_view(t)).value(); };
  // The result has three values and can't be used as a yes or no: 1 is an offer, 0 is another
  // type, and 2 means the type can't be read, because it isn't text or the value isn't an object.
  EXPECT_EQ(is_sdp_offer(parsed(R"({"type":"offer","sdp":""})")), 1);
  EXPECT_EQ(is_sdp_offer(parsed(R"({"type":"answer"})")), 0);
  EXPECT_EQ(is_sdp_offer(parsed(R"({"type":1})")), 2);
  EXPECT_EQ(is_sdp_offer(parsed(R"("offer")")), 2);

  // The clock counts whole seconds: what was read across a second's edge is read again.
  for (;;) {
    // 3,723 seconds are one hour, two minutes and three seconds, hence 1:02:03; hours appear from
    // 3,600 on. A start 100 seconds ahead gives 0:00 and not a wrapped unsigned difference.
    const uint64_t now = server_now();
    const std::vector<std::string> texts = {
        call_duration_text(now - 7), call_duration_text(now - 3599), call_duration_text(now - 3723),
        call_duration_text(now + 100)};
    CallSlot slot;
    slot.rings = {CallRing{"a", "x", call_id(1), now - 60},
                  CallRing{"b", "x", call_id(2), now + 500},
                  CallRing{"c", "x", call_id(3), now - 61}};
    // A ring lasts 60 seconds inclusive: the one aged 60 stays, the one aged 61 at index 2 has
    // expired, and one stamped in the future hasn't. The second call searches from index 3, past
    // the end, and finds nothing.
    const auto first = next_expired_ring(slot);
    const auto after_it = next_expired_ring(slot, 3);
    if (server_now() != now) continue;
    EXPECT_EQ(texts, (std::vector<std::string>{"0:07", "59:59", "1:02:03", "0:00"}));
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(after_it, std::nullopt);
    break;
  }
}

TEST(CallCommands, TheRelayReplyBecomesTheIceServer) {
  // "urls" with a number in it, no "credential": the text URL, the user
  // name and an empty password; with direct connections on and no relay,
  // the call starts without servers.
  CommandWorld w;
  std::vector<calls::IceServer> seen;
  bool relay_only = false;
  // A copy of the starter, taken before it is replaced; the wrapper below notes the setup and then
  // passes it on, so the call still gets a recording engine.
  auto real = w.slot().engine_starter;
  w.slot().engine_starter = [&](calls::EngineSetup s, auto ev, auto cmd) {
    // Both values have to be copied before the setup is moved into the real starter.
    seen = s.ice_servers;
    relay_only = s.relay_only;
    return real(std::move(s), std::move(ev), std::move(cmd));
  };
  w.home.turn_body = R"({"urls":["turn:127.0.0.1:3478",5],"username":"u"})";
  ASSERT_TRUE(start_call(w.st(), kDirect).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].urls, Strings{"turn:127.0.0.1:3478"});
  EXPECT_EQ(seen[0].username, "u");
  EXPECT_EQ(seen[0].credential, "");
  EXPECT_TRUE(relay_only);
  // Frees the slot; otherwise the second start would be refused because of the running call.
  ASSERT_TRUE(hang_up_call(w.st()).ok());

  w.home.no_turn = true;
  // This setting alone separates the start below from the failing case without a relay in the
  // table. seen and relay_only still hold the first call's values, so the checks also show that
  // the starter ran again.
  w.st().call_direct = true;
  ASSERT_TRUE(start_call(w.st(), kDirect).ok());
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(relay_only);
}

}  // namespace
}  // namespace lorvane
