// Group calls between clients on two federated loopback homeservers, relayed
// by coturn, in a network namespace holding only loopback. Kept to three or
// four engines at once so a two-core machine carries them: three accounts of
// a group of four call and hear the speaker while the fourth, having
// declined, sees the call going on and joins it; and the call keys follow
// the group's epochs as a device leaves the group mid-call (it hears nothing
// after) and another one joins (the audio goes on under the new key).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api.h"
#include "calls/device.h"
#include "client/sync.h"
#include "eventually.h"
#include "groups_people.h"
#include "mls.h"
#include "support/call_people.h"
#include "webrtc-peer/call_harness.h"
#include "webrtc-peer/netns.h"

namespace lorvane {
namespace {

const calls_test::NetnsEntry netns_entry;

using nlohmann::json;
using testing::CallPerson;

constexpr uint16_t kTurnPort = 34791;
constexpr auto kConnectLimit = std::chrono::seconds(45);

struct Servers {
  calls_test::TurnServer turn;
  std::unique_ptr<TestHomeserver> a, b;
  std::shared_ptr<calls::ScriptedAudioHost> wav;

  std::string start() {
    if (!turn.start(kTurnPort)) return "coturn didn't start";
    a = std::make_unique<TestHomeserver>(
        "a.test", TestHomeserver::Options{{}, testing::turn_args(kTurnPort)});
    if (!a->ok()) return a->error();
    b = std::make_unique<TestHomeserver>(
        "b.test", TestHomeserver::Options{{{"a.test", a->url()}}, testing::turn_args(kTurnPort)});
    if (!b->ok()) return b->error();
    auto host = calls::make_wav_audio_host(testing::tone_file(), "", true);
    if (!host.ok()) return host.error().text();
    wav = *host;
    calls::set_audio_host(wav);
    return "";
  }
  // Waits a little for the last engine to let its sound card go.
  size_t open_streams() {
    (void)lv_testing::eventually([&] { return wav->open_streams() == 0; },
                                 std::chrono::seconds(20));
    return wav->open_streams();
  }
};

json view_of(Client& c) { return build_call_view(*c.account_state); }

bool connected_to(CallPerson& p, size_t n) {
  return p.wait_until(
      [&](Client& c) {
        const json call = view_of(c)["call"];
        return call.is_object() && call["connected"] == n;
      },
      kConnectLimit);
}

void listen(CallPerson& p, std::shared_ptr<calls_test::Recording> rec) {
  p.with([&](Client& c) {
    call_slot(*c.account_state).audio_provider = testing::recording_provider(std::move(rec));
    return 0;
  });
}

std::set<Key32> devices_of(CallPerson& p, const std::string& chat, const std::string& who) {
  return p.with([&](Client& c) {
    std::set<Key32> out;
    const Chat* found = find_chat(c.account_state->chats, chat);
    if (!found || !found->group) return out;
    auto members = list_group_members(*c.account_state->mls_identity.storage, *found->group);
    if (members.ok())
      for (const MemberDevice& m : *members)
        if (m.account_id == who) out.insert(m.device_key);
    return out;
  });
}

// Polls the inbox of each (device changes are learnt there) until `done`.
bool poll_until(std::vector<CallPerson*> people, const std::function<bool()>& done) {
  const auto until = lv_testing::Deadline(std::chrono::seconds(30)).at();
  while (std::chrono::steady_clock::now() < until) {
    for (CallPerson* p : people)
      p->with([](Client& c) {
        (void)poll_inbox(*c.account_state, true);
        return 0;
      });
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The account's devices are looked at again on the next inbox pass.
void device_sync_due(CallPerson& p) {
  p.with([&](Client& c) {
    c.account_state->runtime.device_sync_due.insert(p.id());
    c.account_state->runtime.last_device_sync = 0;
    return 0;
  });
}

// Where `line` first is in `lines` from `from` on; npos when it isn't.
size_t index_of(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  auto it =
      std::find(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(), line);
  return it == lines.end() ? std::string::npos : static_cast<size_t>(it - lines.begin());
}

size_t first_starting(const std::vector<std::string>& lines, const std::string& prefix,
                      size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return i;
  return std::string::npos;
}

TEST(CallsGroup, ThreeOfFourCallAndTheFourthJoinsWhatIsGoingOn) {
  CALLS_REQUIRE_NETNS();
  Servers servers;
  ASSERT_EQ(servers.start(), "");
  CallPerson ann(testing::register_at(*servers.a, "ann"));
  CallPerson ben(testing::register_at(*servers.b, "ben"));
  CallPerson cat(testing::register_at(*servers.a, "cat"));
  CallPerson dan(testing::register_at(*servers.b, "dan"));
  for (CallPerson* p : {&ben, &cat, &dan})
    ASSERT_NO_FATAL_FAILURE(testing::make_contacts(p->person(), ann.person()));
  const json made = testing::call(ann.person(), "create_group",
                                  {{"name", "Calls"}, {"members", {ben.id(), cat.id(), dan.id()}}});
  ASSERT_TRUE(made.is_string());
  const std::string g = made;
  for (CallPerson* p : {&ben, &cat, &dan})
    testing::poll_until(p->person(), [&] {
      const Chat* c = testing::chat_of(p->person(), g);
      return c && c->group.has_value();
    });
  for (CallPerson* p : {&ann, &ben, &cat, &dan}) {
    p->use_loopback_engine();
    p->start();
  }

  // Ann calls the group; Dan declines, Ben and Cat answer and listen.
  auto started = ann.run("call_start", {{"chat", g}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ((*started)["call"]["state"], "connecting");
  for (CallPerson* p : {&ben, &cat, &dan}) ASSERT_TRUE(p->wait_for(g, "ringing")) << p->handle();
  ASSERT_TRUE(dan.run("call_decline", {{"chat", g}}).ok());
  auto ben_heard = std::make_shared<calls_test::Recording>();
  auto cat_heard = std::make_shared<calls_test::Recording>();
  listen(ben, ben_heard);
  listen(cat, cat_heard);
  for (CallPerson* p : {&ben, &cat}) {
    auto answered = p->with([&](Client& c) { return answer_call(*c.account_state, g); });
    ASSERT_TRUE(answered.ok()) << answered.error().text();
  }
  for (CallPerson* p : {&ann, &ben, &cat})
    ASSERT_TRUE(connected_to(*p, 2)) << p->handle() << view_of(*p->person().client);
  ASSERT_TRUE(ben.wait_until([&](Client&) { return testing::hears_tone(*ben_heard, 24000); }))
      << "no tone at Ben";
  ASSERT_TRUE(cat.wait_until([&](Client&) { return testing::hears_tone(*cat_heard, 24000); }))
      << "no tone at Cat";
  json people = ann.view()["call"]["people"];
  EXPECT_EQ(people, json::array({ben.handle(), cat.handle()})) << people;

  // Dan sees the call going on with the three in it, and joins.
  json ongoing;
  ASSERT_TRUE(dan.wait_until([&](Client& c) {
    ongoing = view_of(c)["ongoing"];
    return ongoing.size() == 1 && ongoing[0]["people"].size() == 3;
  })) << ongoing;
  EXPECT_EQ(ongoing[0]["chat"], g);
  std::vector<std::string> in_call = ongoing[0]["people"];
  std::sort(in_call.begin(), in_call.end());
  std::vector<std::string> expected = {ann.handle(), ben.handle(), cat.handle()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(in_call, expected);
  EXPECT_EQ(ongoing[0]["call"], ann.view()["call"]["call"]);
  auto joined = dan.run("call_join", {{"chat", g}});
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ((*joined)["call"]["state"], "connecting");
  EXPECT_EQ((*joined)["ongoing"], json::array());
  for (CallPerson* p : {&dan, &ann, &ben, &cat}) ASSERT_TRUE(connected_to(*p, 3)) << p->handle();

  for (CallPerson* p : {&dan, &cat, &ben, &ann}) {
    auto ended = p->run("call_hangup");
    ASSERT_TRUE(ended.ok()) << ended.error().text();
    EXPECT_EQ((*ended)["call"], nullptr);
  }
  EXPECT_EQ(servers.open_streams(), 0u) << "a sound card stayed open";
  for (CallPerson* p : {&ann, &ben, &cat, &dan}) {
    p->stop();
    EXPECT_TRUE(p->notes().empty()) << p->handle() << ": " << p->notes().front();
  }
}

TEST(CallsGroup, TheCallKeyFollowsTheGroupsEpochsAsDevicesLeaveAndJoin) {
  CALLS_REQUIRE_NETNS();
  Servers servers;
  ASSERT_EQ(servers.start(), "");
  CallPerson ann(testing::register_at(*servers.a, "ann"));
  CallPerson ben(testing::register_at(*servers.b, "ben"));
  ASSERT_NO_FATAL_FAILURE(testing::make_contacts(ben.person(), ann.person()));
  CallPerson ben2(testing::second_device(ben.person()));
  ASSERT_TRUE(ben2.person().client->account_state);
  (void)testing::poll(ann.person());
  const json made =
      testing::call(ann.person(), "create_group", {{"name", "Keys"}, {"members", {ben.id()}}});
  ASSERT_TRUE(made.is_string());
  const std::string g = made;
  for (CallPerson* p : {&ben, &ben2})
    testing::poll_until(p->person(), [&] {
      const Chat* c = testing::chat_of(p->person(), g);
      return c && c->group.has_value();
    });
  auto ann_log = std::make_shared<testing::CommandLog>();
  auto ben_log = std::make_shared<testing::CommandLog>();
  ann.use_loopback_engine(ann_log);
  ben.use_loopback_engine(ben_log);
  ben2.use_loopback_engine();
  for (CallPerson* p : {&ann, &ben, &ben2}) p->start();
  const Key32 key_ann = ann.device(), key_ben = ben.device(), key_ben2 = ben2.device();

  // Ben answers on his first device; the second, told it was answered
  // elsewhere, joins as well.
  ASSERT_TRUE(ann.run("call_start", {{"chat", g}}).ok());
  ASSERT_TRUE(ben.wait_for(g, "ringing"));
  ASSERT_TRUE(ben2.wait_for(g, "ringing"));
  auto ben_heard = std::make_shared<calls_test::Recording>();
  auto ben2_heard = std::make_shared<calls_test::Recording>();
  listen(ben, ben_heard);
  listen(ben2, ben2_heard);
  ASSERT_TRUE(ben.with([&](Client& c) { return answer_call(*c.account_state, g); }).ok());
  ASSERT_TRUE(ben2.wait_for(g, "answered-elsewhere"));
  auto joined = ben2.with([&](Client& c) { return join_call(*c.account_state, g); });
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  ASSERT_TRUE(connected_to(ann, 2));
  ASSERT_TRUE(connected_to(ben2, 1));
  ASSERT_TRUE(ben.wait_until([&](Client&) { return testing::hears_tone(*ben_heard, 24000); }))
      << "no tone at Ben";
  ASSERT_TRUE(ben2.wait_until([&](Client&) { return testing::hears_tone(*ben2_heard, 24000); }))
      << "no tone at Ben's second device";

  // Ben takes his second device off his account; the group drops it. The
  // next pass of those left gives the engine the new key, the leaf indexes
  // of the devices that stay and removes the one that went, which opens no
  // frame from then on.
  const size_t ann_mark = ann_log->size(), ben_mark = ben_log->size();
  ben.with([&](Client&) {
    testing::append_own_entry(ben.person(), json_object({{"op", json_text("remove-device")},
                                                         {"key", json_bytes32(key_ben2)}}));
    return 0;
  });
  device_sync_due(ben);
  ASSERT_TRUE(poll_until({&ben, &ann}, [&] {
    return !devices_of(ann, g, ben.id()).contains(key_ben2) &&
           !devices_of(ben, g, ben.id()).contains(key_ben2);
  })) << "the second device stayed in the group";
  // Ann's engine had the second device as a peer; Ben's never did (devices
  // of one account don't call each other), so his gets the key and Ann's leaf.
  const std::string remove_ben2 = "RemovePeer " + testing::dev_label(key_ben2);
  ASSERT_TRUE(ann.wait_until([&](Client&) { return ann_log->count(remove_ben2) == 1; }));
  ASSERT_TRUE(ben.wait_until([&](Client&) {
    return first_starting(ben_log->since(ben_mark), "SetPeerIndex ") != std::string::npos;
  }));
  for (auto [log, mark, stays, removes] : {std::tuple{ann_log, ann_mark, key_ben, true},
                                           std::tuple{ben_log, ben_mark, key_ann, false}}) {
    const std::vector<std::string> lines = log->since(mark);
    const size_t keys = first_starting(lines, "SetKeys ");
    const size_t index = first_starting(lines, "SetPeerIndex " + testing::dev_label(stays), keys);
    EXPECT_TRUE(keys != std::string::npos && index != std::string::npos)
        << ::testing::PrintToString(lines);
    if (removes) {
      EXPECT_NE(index_of(lines, remove_ben2, index), std::string::npos)
          << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(first_starting(lines, "SetPeerIndex " + testing::dev_label(key_ben2)),
              std::string::npos)
        << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(ben_log->count(remove_ben2), 0u);
  ASSERT_TRUE(ann.wait_until(
      [&](Client& c) { return view_of(c)["call"]["people"] == json::array({ben.handle()}); }));
  // Frames already on their way may still play there (for longer on a
  // loaded machine); then it goes quiet, and stays so.
  EXPECT_TRUE(lv_testing::eventually(
      [&] {
        const size_t mark = testing::played(*ben2_heard);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(500));  // pacing: half a second played
        return testing::loudness_since(*ben2_heard, mark) < 0.01;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(0)))
      << "the removed device never went quiet";
  const size_t removed_at = testing::played(*ben2_heard);
  const size_t ben_at = testing::played(*ben_heard);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(1500));  // pacing: what the removed device plays meanwhile
  EXPECT_LT(testing::loudness_since(*ben2_heard, removed_at), 0.01)
      << "the removed device still hears the call";
  // Ben's own connection stays; on a loaded machine its sound may come a
  // little late, never not at all.
  EXPECT_TRUE(ben.wait_until([&](Client&) { return testing::hears_tone(*ben_heard, ben_at); }))
      << "Ben lost the tone when his other device went";

  // A third device of Ben's joins the group: the key changes again and the
  // call goes on.
  const std::vector<lv::Bytes> keys_before = ann_log->all_keys();
  ASSERT_FALSE(keys_before.empty());
  std::unique_ptr<Client> ben3 =
      ben.with([&](Client&) { return testing::second_device(ben.person()).client; });
  ASSERT_TRUE(ben3 && ben3->account_state);
  const Key32 key_ben3 = ben3->account_state->device.public_key();
  device_sync_due(ben);
  ann.with([&](Client& c) {
    c.account_state->runtime.device_sync_due.insert(ben.id());
    c.account_state->runtime.last_device_sync = 0;
    return 0;
  });
  ASSERT_TRUE(poll_until({&ben, &ann}, [&] {
    return devices_of(ann, g, ben.id()).contains(key_ben3);
  })) << "the third device never joined the group";
  ASSERT_TRUE(
      ann.wait_until([&](Client&) { return ann_log->all_keys().size() > keys_before.size(); }));
  const lv::Bytes new_key = ann_log->all_keys().back();
  for (const lv::Bytes& old : keys_before) EXPECT_NE(new_key, old) << "a key came back";
  const size_t after_join = testing::played(*ben_heard);
  ASSERT_TRUE(ben.wait_until([&](Client&) { return testing::hears_tone(*ben_heard, after_join); }))
      << "the tone stopped under the new key";
  EXPECT_EQ(ann.view()["call"]["connected"], 1u);

  for (CallPerson* p : {&ben2, &ben, &ann}) ASSERT_TRUE(p->run("call_hangup").ok());
  EXPECT_EQ(servers.open_streams(), 0u) << "a sound card stayed open";
  for (CallPerson* p : {&ann, &ben, &ben2}) p->stop();
}

}  // namespace
}  // namespace lorvane
