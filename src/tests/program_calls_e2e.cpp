// The real program in a call, inside a network namespace that holds only
// loopback, two federated homeservers and coturn: the page's call commands
// answer the call view, and a client on the other server hears the ring and
// then the hang-up; a call the client answers connects, its states reach the
// page as updates, and the program's speaker plays the client's voice. The
// program's sound devices are WAV files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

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

// Call states reach the page with the pump's 40 ms call tick rather than its
// 3 s sync pass (the pump test shows which brings them, on its own clock);
// here they are waited for, and how long after the view they came is only
// reported: a loaded machine stretches it.
void report_gap(const char* what, const json& view_at, const json& update_at) {
  std::printf("# the page heard \"%s\" %.0f ms after the call view\n", what,
              update_at.get<double>() - view_at.get<double>());
}

// What the page hears of call updates from now on, with the page's clock.
const std::string kRecordCalls = R"JS(
  window.__calls = [];
  window.__LORVANE__.listen('lorvane://updates', (e) => {
    for (const u of Array.isArray(e.payload) ? e.payload : [])
      if (u && u.kind === 'call') window.__calls.push({ state: u.state, chat: u.chat, at: performance.now() });
  });
  return true;
)JS";

// The page's clock when its call view first reads `state` (polled every 10 ms).
std::string first_view_in(const std::string& state) {
  return "const want = " + json(state).dump() + R"JS(;
    for (let i = 0; i < 6000; i++) {
      const v = await window.__LORVANE__.invoke('call', { cmd: 'call_view', args: {} });
      if (v && v.call && v.call.state === want) return performance.now();
      await new Promise((r) => setTimeout(r, 10));
    }
    return null;
  )JS";
}

// The page's clock when the first recorded call update `state` arrived; null before.
json update_at(ProgramWindow& w, const std::string& state) {
  json at;
  poll_until(
      [&] {
        at =
            w.run("const u = (window.__calls || []).find((u) => u.state === " + json(state).dump() +
                  "); return u ? u.at : null;");
        return at.is_number();
      },
      seconds(30), std::chrono::milliseconds(50));
  return at;
}

// The loudest half second of a float WAV file's first channel.
double loudest_half_second(const std::string& path) {
  auto wav = calls::read_wav(path);
  if (!wav.ok() || wav->format != calls::SampleFormat::F32 || wav->channels == 0) return -1;
  const auto* f = reinterpret_cast<const float*>(wav->samples.data());
  const size_t frames = wav->samples.size() / 4 / wav->channels, window = wav->sample_rate / 2;
  double best = 0;
  for (size_t at = 0; at + window <= frames; at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i)
      sum += double(f[i * wav->channels]) * f[i * wav->channels];
    best = std::max(best, std::sqrt(sum / double(window)));
  }
  return best;
}

std::string error_of(const json& reply) {
  if (reply.contains("error")) return reply["error"].dump();
  if (reply.contains("thrown")) return reply["thrown"].dump();
  return reply.dump();
}

// The chat list entry of `chat` once `check` holds for it; null otherwise.
json wait_for_chat(ProgramWindow& w, const std::string& chat,
                   const std::function<bool(const json&)>& check) {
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

  // Ann's program hears from a silent WAV file and plays into another; its
  // calls bind to loopback, all this namespace has.
  Folders dirs;
  const std::string silence = (dirs.home / "silence.wav").string(),
                    speaker = (dirs.home / "speaker.wav").string();
  ASSERT_TRUE(calls::write_wav_f32(silence, 48000, 1, std::vector<float>(48000)).ok());
  ProgramWindow ann(dirs.profile, {{"HOME", dirs.home.string()},
                                   {"XDG_CONFIG_HOME", (dirs.home / "config").string()},
                                   {"XDG_DATA_HOME", (dirs.home / "share").string()},
                                   {"XDG_CACHE_HOME", (dirs.home / "cache").string()},
                                   {"LORVANE_TEST_MICROPHONE", silence},
                                   {"LORVANE_TEST_SPEAKER", speaker},
                                   {"LORVANE_TEST_CALL_ADDRESSES", "127.0.0.1"}});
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
  ASSERT_FALSE(wait_for_chat(ann, to_ben, [](const json& c) {
                 return c["state"] == "pending-in";
               }).is_null());
  const json accepted = ann.call("accept", {{"chat", to_ben}});
  ASSERT_TRUE(accepted.contains("value")) << error_of(accepted);
  ASSERT_FALSE(
      wait_for_chat(ann, to_ben, [](const json& c) { return c["chat_ready"] == true; }).is_null());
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
  EXPECT_EQ(ended["value"],
            json({{"call", nullptr}, {"rings", json::array()}, {"ongoing", json::array()}}));
  ASSERT_TRUE(ben.wait_for(to_ann, "missed", seconds(30)));
  EXPECT_EQ(ben.view()["rings"], json::array());
  EXPECT_EQ(ben.last_line(to_ann), "Missed call from @" + ann_handle);
  const json again = ann.call("call_view");
  EXPECT_EQ(again["value"]["call"], nullptr) << again.dump();

  // Ben's microphone is a tone; he answers Ann's next call.
  auto wav = calls::make_wav_audio_host(tone_file(), "", true);
  ASSERT_TRUE(wav.ok()) << wav.error().text();
  calls::set_audio_host(*wav);
  ASSERT_EQ(ann.run(kRecordCalls), true);
  const json second = ann.call("call_start", {{"chat", to_ben}});
  ASSERT_TRUE(second.contains("value")) << error_of(second);
  ASSERT_TRUE(ben.wait_for(to_ann, "ringing", seconds(30)));
  auto answered = ben.run("call_answer", {{"chat", to_ann}});
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  const json active_view_at = ann.run_async(first_view_in("active"));
  ASSERT_TRUE(active_view_at.is_number())
      << "the call never became active: " << ann.call("call_view").dump();
  const json active_at = update_at(ann, "active");
  ASSERT_TRUE(active_at.is_number()) << ann.run("return window.__calls;").dump();
  report_gap("active", active_view_at, active_at);
  EXPECT_TRUE(poll_until(
      [&] {
        const json levels = ann.call("call_levels")["value"];
        return levels.is_object() && levels["people"].is_array() && levels["people"].size() == 1 &&
               levels["people"][0] == ben.handle();
      },
      seconds(20)))
      << "Ann's program never heard Ben";
  std::this_thread::sleep_for(seconds(3));  // pacing: a few seconds of his voice for her speaker

  const json hung = ann.run_async(R"JS(
    const v = await window.__LORVANE__.invoke('call', { cmd: 'call_hangup', args: {} });
    return { view: v, at: performance.now() };
  )JS");
  ASSERT_TRUE(hung["at"].is_number()) << hung.dump();
  EXPECT_EQ(hung["view"]["call"], nullptr);
  const json ended_at = update_at(ann, "ended");
  ASSERT_TRUE(ended_at.is_number()) << ann.run("return window.__calls;").dump();
  report_gap("ended", hung["at"], ended_at);
  ASSERT_TRUE(ben.wait_for(to_ann, "ended", seconds(30)));

  // The speaker's recording, written as its stream closed, holds the tone.
  double loudest = -1;
  poll_until([&] { return (loudest = loudest_half_second(speaker)) > 0.02; }, seconds(30));
  EXPECT_GT(loudest, 0.02) << speaker << ", " << fs::file_size(speaker) << " bytes";
  ben.stop();
}

}  // namespace
}  // namespace lorvane::testing
