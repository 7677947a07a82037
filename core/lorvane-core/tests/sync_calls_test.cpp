// Received call content as the inbox hands it over, and telling a running
// call that signalling flows again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api.h"
#include "client/calls.h"
#include "groups_fixture.h"
#include "json.h"

namespace lorvane {
namespace {

using testing::key_from;
using testing::TestChain;

// Feeds call messages straight to apply_call_message() on an account with one group chat and one
// direct chat, then checks the returned events and the account's call slot. content() builds a
// message, apply() hands it over as coming from gv:them, and state_of() reduces the events to one
// comparable text. The last two tests go beyond received content: one lets call_housekeeping()
// expire a ring, the other reads the commands that signal_call_stream_opened() sends. The account
// keeps its state between the calls of a test, so their order matters.
struct CallsTest : ::testing::Test {
  SigningKey device = key_from(3);
  TestChain me{device, "me.hs.test", 1000};
  AccountState account = testing::state_for(me, device);
  Key32 their_device = key_from(4).public_key();
  const std::string group_chat = "g:AAAA";
  const std::string direct_chat = "d:gv:them";

  void SetUp() override {
    Chat g;
    g.kind = ChatKind::group;
    // Three zero bytes are "AAAA" in base64, which is the part after "g:" in group_chat.
    g.group = lv::Bytes{0, 0, 0};
    account.chats[group_chat] = std::move(g);
    account.chats[direct_chat] = Chat{};
  }
  // The call ID is the byte `call` repeated 16 times, so IDs compare as their bytes do: call 5 is
  // lower than call 9. `ts` is in seconds.
  JsonValue content(const char* op, uint8_t call, uint64_t ts) {
    return json_object({{"t", json_text("call")},
                        {"op", json_text(op)},
                        {"call", JsonValue::bytes(lv::Bytes(16, call))},
                        {"ts", json_uint(ts)}});
  }
  // An error fails the test and comes back as an empty list. A test that expects no events
  // therefore can't pass on an error unnoticed.
  std::vector<ClientEvent> apply(const std::string& chat, const JsonValue& c, bool from_me = false,
                                 const Key32* dev = nullptr) {
    auto got = apply_call_message(account, chat, "gv:them", from_me, dev ? *dev : their_device, c);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? std::move(*got) : std::vector<ClientEvent>{};
  }
  // Exactly one event is expected; for any other number the text gives the count, so a failed
  // comparison shows what came instead.
  static std::string state_of(const std::vector<ClientEvent>& events) {
    if (events.size() != 1) return "(" + std::to_string(events.size()) + " events)";
    const auto* c = std::get_if<EvCall>(&events[0]);
    return c ? c->state : "(not a call event)";
  }
};

TEST_F(CallsTest, ARingRingsOnceAndALowerCallIdTakesItsPlace) {
  EXPECT_EQ(state_of(apply(direct_chat, content("ring", 9, server_now()))), "ringing");
  EXPECT_EQ(state_of(apply(direct_chat, content("ring", 5, server_now()))), "ringing");
  // Call 7 still answers "ringing", but it is higher than 5 and doesn't replace it: the slot ends
  // with the single ring 5.
  EXPECT_EQ(state_of(apply(direct_chat, content("ring", 7, server_now()))), "ringing");
  const CallSlot& slot = call_slot(account);
  ASSERT_EQ(slot.rings.size(), 1u);
  CallId five;
  five.fill(5);
  EXPECT_EQ(slot.rings[0].call, five);
}

TEST_F(CallsTest, AnOldRingIsAMissedCallWrittenIntoTheChat) {
  // One second past the 60 for which a ring lasts, so the message is late on arrival and never
  // rings.
  EXPECT_EQ(state_of(apply(direct_chat, content("ring", 2, server_now() - 61))), "missed");
  const Chat& chat = account.chats.at(direct_chat);
  ASSERT_FALSE(chat.messages.empty());
  EXPECT_EQ(chat.messages.back().body, "Missed call from @gv:them");
  // Finished: the same call rings no more.
  EXPECT_TRUE(apply(direct_chat, content("ring", 2, server_now())).empty());
}

TEST_F(CallsTest, OwnContentIsIgnored) {
  const Key32 mine = device.public_key();
  // Either sign of own content is enough: first our device key with from_me false, then from_me
  // true with the other device's key.
  EXPECT_TRUE(apply(direct_chat, content("ring", 1, server_now()), false, &mine).empty());
  EXPECT_TRUE(apply(direct_chat, content("ring", 1, server_now()), true).empty());
  EXPECT_TRUE(call_slot(account).rings.empty());
}

TEST_F(CallsTest, GroupCallsAreTrackedAndTheirEndSaysChanged) {
  // No ring came before: an "accept" alone makes the group call known. A "state" for the same call
  // then changes nothing, and the hangup of its one participant removes it.
  EXPECT_EQ(state_of(apply(group_chat, content("accept", 1, server_now()))), "changed");
  EXPECT_TRUE(call_slot(account).chat_calls.contains(group_chat));
  EXPECT_TRUE(apply(group_chat, content("state", 1, server_now())).empty());
  EXPECT_EQ(state_of(apply(group_chat, content("hangup", 1, server_now()))), "changed");
  EXPECT_FALSE(call_slot(account).chat_calls.contains(group_chat));
}

TEST_F(CallsTest, MalformedContentFails) {
  struct Case {
    const char* content;
    const char* want;
  };
  // One fault per case: no call ID, an ID whose "AAAA" decodes to 3 bytes, and a full ID (22
  // characters, 16 bytes) without an "op".
  const Case cases[] = {
      {R"({"t":"call","op":"ring"})", "missing byte field \"call\""},
      {R"({"t":"call","op":"ring","call":"AAAA"})", "a call ID is 16 bytes"},
      {R"({"t":"call","call":"AAAAAAAAAAAAAAAAAAAAAA"})", "missing text field \"op\""},
  };
  for (const Case& c : cases) {
    auto got = apply_call_message(account, direct_chat, "gv:them", false, their_device,
                                  parse_json_bytes(c.content).value());
    ASSERT_FALSE(got.ok()) << c.content;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST_F(CallsTest, HousekeepingExpiresARingAfterSixtySeconds) {
  Client client(account.profile_dir);
  EXPECT_FALSE(has_call_work(client));
  // The fixture's account is moved into the client, so from here on the test works through `st`.
  client.account_state = std::move(account);
  AccountState& st = *client.account_state;
  const uint64_t now = server_now();
  EXPECT_EQ(state_of(*apply_call_message(st, direct_chat, "gv:them", false, their_device,
                                         content("ring", 4, now - 60))),
            "ringing");
  EXPECT_TRUE(has_call_work(client));
  EXPECT_TRUE(call_housekeeping(client).empty()) << "a ring 60 s old still rings";
  // Moves the stored ring back by one second instead of waiting: at 60 seconds it still rings, at
  // 61 it is missed.
  call_slot(st).rings[0].ts = now - 61;
  EXPECT_EQ(state_of(call_housekeeping(client)), "missed");
  EXPECT_FALSE(has_call_work(client));
  EXPECT_EQ(st.chats.at(direct_chat).messages.back().body, "Missed call from @gv:them");
}

TEST_F(CallsTest, AReopenedStreamIsToldOnlyToACallThatIsReconnecting) {
  signal_call_stream_opened(account);  // no call: nothing
  auto [events_tx, events_rx] = calls::make_channel<calls::EngineEvent>();
  auto [commands_tx, commands_rx] = calls::make_channel<calls::EngineCommand>();
  CurrentCall call;
  // The test keeps the sending end of the events and the receiving end of the commands. The thread
  // is empty, so no engine runs and a command stays queued until try_recv() takes it.
  call.engine_handle.emplace(std::move(events_rx), std::move(commands_tx), std::thread());
  call_slot(account).current_call = std::move(call);

  signal_call_stream_opened(account);
  EXPECT_FALSE(commands_rx.try_recv());
  // One reconnecting device is what makes the difference between the two calls; the last
  // try_recv() shows that just one command was sent.
  call_slot(account).current_call->reconnecting.insert(their_device);
  signal_call_stream_opened(account);
  auto got = commands_rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<calls::StreamReopened>(*got));
  EXPECT_FALSE(commands_rx.try_recv());
}

}  // namespace
}  // namespace lorvane
