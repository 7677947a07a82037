// The real program in a call, inside a network namespace that holds only
// loopback, two federated homeservers and coturn: the page's call commands
// answer the call view, and a client on the other server hears the ring and
// then the hang-up. The program's sound goes to ALSA's null device.
#include <gtest/gtest.h>

#include <fstream>

#include "support/call_people.h"
#include "support/desktop.h"
#include "support/program_driver.h"
#include "support/program_pair.h"
#include "webrtc-peer/call_harness.h"
#include "webrtc-peer/netns.h"

namespace lorvane::testing {
namespace {

const calls_test::NetnsEntry netns_entry;

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr uint16_t kTurnPort = 34801;

std::string error_of(const json& reply) {
  if (reply.contains("error")) return reply["error"].dump();
  if (reply.contains("thrown")) return reply["thrown"].dump();
  return reply.dump();
}

// The chat list entry of `chat` once `check` holds for it; null otherwise.
json wait_for_chat(ProgramWindow& w, const std::string& chat, const std::function<bool(const json&)>& check) {
  json found;
  poll_until(
      [&] {
        json list = w.call("chats")["value"];
        if (!list.is_array()) return false;
        for (const json& c : list)
          if (c.is_object() && c["chat"] == chat && check(c)) found = c;
        return !found.is_null();
      },
      seconds(45));
  return found;
}

struct Folders {
  fs::path profile = temp_dir("program-calls-ann");
  fs::path home = temp_dir("program-calls-ann-home");
  ~Folders() {
    std::error_code ec;
    fs::remove_all(profile, ec);
    fs::remove_all(home, ec);
  }
};

TEST(ProgramCalls, ThePagesCallCommandsRingAndHangUpAClient) {
  CALLS_REQUIRE_NETNS();
  calls_test::TurnServer turn;
  ASSERT_TRUE(turn.start(kTurnPort));
  TestHomeserver a("a.test", TestHomeserver::Options{{}, turn_args(kTurnPort)});
  ASSERT_TRUE(a.ok()) << a.error();
  TestHomeserver b("b.test", TestHomeserver::Options{{{"a.test", a.url()}}, turn_args(kTurnPort)});
  ASSERT_TRUE(b.ok()) << b.error();
  Xvfb xvfb;

  // Ann's program plays into ALSA's null device; its configuration is read
  // from her home only.
  Folders dirs;
  std::ofstream(dirs.home / "asound.conf") << "</usr/share/alsa/alsa.conf>\n"
                                              "pcm.!default { type plug slave.pcm \"lorvanenull\" }\n"
                                              "pcm.lorvanenull { type null }\n";
  ProgramWindow ann(dirs.profile, {{"HOME", dirs.home.string()},
                                   {"XDG_CONFIG_HOME", (dirs.home / "config").string()},
                                   {"XDG_DATA_HOME", (dirs.home / "share").string()},
                                   {"XDG_CACHE_HOME", (dirs.home / "cache").string()},
                                   {"ALSA_CONFIG_PATH", (dirs.home / "asound.conf").string()}});
  ASSERT_EQ(ann.error(), "");
  json reg = ann.call("register", {{"server", a.url()}, {"name", "ann"}});
  ASSERT_TRUE(reg.contains("value")) << error_of(reg);
  const json me = ann.call("me")["value"];
  ASSERT_TRUE(me.is_object()) << me.dump();
  const std::string ann_id = me["id"], ann_handle = me["handle"];
  ASSERT_TRUE(ann.reload());  // the page picks the account up and holds its stream

  // Ben is a client in this test; Ann accepts him in her program.
  CallPerson ben(register_at(b, "ben"));
  const json invite = ann.call("create_invite");
  ASSERT_TRUE(invite["value"].is_string()) << error_of(invite);
  auto added = dispatch_command(*ben.person().client, "add", {{"code", invite["value"]}});
  ASSERT_TRUE(added.ok()) << added.error().text();
  const std::string to_ben = "d:" + ben.id(), to_ann = "d:" + ann_id;
  ASSERT_FALSE(wait_for_chat(ann, to_ben, [](const json& c) { return c["state"] == "pending-in"; }).is_null());
  const json accepted = ann.call("accept", {{"chat", to_ben}});
  ASSERT_TRUE(accepted.contains("value")) << error_of(accepted);
  ASSERT_FALSE(wait_for_chat(ann, to_ben, [](const json& c) { return c["chat_ready"] == true; }).is_null());
  ASSERT_TRUE(poll_until(
      [&] {
        (void)poll(ben.person());
        const Chat* c = find_chat(ben.person().st().chats, to_ann);
        return c && c->group.has_value();
      },
      seconds(45)))
      << "Ben never joined the chat with Ann";
  ben.use_loopback_engine();
  ben.start();

  // The page starts the call, as its bridge does, and gets the call view.
  const json started = ann.call("call_start", {{"chat", to_ben}});
  ASSERT_TRUE(started.contains("value")) << error_of(started);
  const json view = started["value"];
  EXPECT_EQ(view["call"]["chat"], to_ben);
  EXPECT_EQ(view["call"]["state"], "calling");
  EXPECT_EQ(view["call"]["outgoing"], true);
  EXPECT_EQ(view["call"]["direct"], true);
  EXPECT_EQ(view["rings"], json::array());
  EXPECT_EQ(view["ongoing"], json::array());

  ASSERT_TRUE(ben.wait_for(to_ann, "ringing", seconds(30)));
  const json rings = ben.view()["rings"];
  ASSERT_EQ(rings.size(), 1u) << rings;
  EXPECT_EQ(rings[0]["from"], ann_handle);
  EXPECT_EQ(rings[0]["call"], view["call"]["call"]);

  const json ended = ann.call("call_hangup");
  ASSERT_TRUE(ended.contains("value")) << error_of(ended);
  EXPECT_EQ(ended["value"], json({{"call", nullptr}, {"rings", json::array()}, {"ongoing", json::array()}}));
  ASSERT_TRUE(ben.wait_for(to_ann, "missed", seconds(30)));
  EXPECT_EQ(ben.view()["rings"], json::array());
  EXPECT_EQ(ben.last_line(to_ann), "Missed call from @" + ann_handle);
  const json again = ann.call("call_view");
  EXPECT_EQ(again["value"]["call"], nullptr) << again.dump();
  ben.stop();
}

}  // namespace
}  // namespace lorvane::testing
