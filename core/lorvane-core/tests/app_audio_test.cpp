// The audio commands through their one entry, on scripted sound devices and
// on the WAV-file host: device lists, the choice's generation, the speaker
// test's threads, the microphone meter's one thread, call levels and volumes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/audio.h"
#include "calls/device.h"
#include "calls/engine.h"
#include "eventually.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace calls;
namespace fs = std::filesystem;

// Threads of this process with that name.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

json run(std::string_view name, const json& args = json::object()) {
  auto r = dispatch_audio_command(name, args);
  EXPECT_TRUE(r.has_value()) << name;
  if (!r) return nullptr;
  EXPECT_TRUE(r->ok()) << name << ": " << r->error().text();
  return r->ok() ? r->value() : json(nullptr);
}

std::string run_error(std::string_view name, const json& args = json::object()) {
  auto r = dispatch_audio_command(name, args);
  EXPECT_TRUE(r.has_value() && !r->ok()) << name;
  return r && !r->ok() ? r->error().text() : std::string();
}

ScriptedDevice device(std::optional<std::string> name, bool input) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.input = input;
  d.output = !input;
  d.config = DeviceConfig{48000, 1, SampleFormat::F32, BufferRange{64, 4096}};
  return d;
}

// Puts a host in place for one test and takes it away after.
class AudioCommands : public ::testing::Test {
 protected:
  void use(std::shared_ptr<AudioHost> host) { set_audio_host(std::move(host)); }
  void TearDown() override {
    set_audio_host(nullptr);
    choose_devices(std::nullopt, std::nullopt);
  }
};

TEST_F(AudioCommands, OtherNamesAreNotMine) {
  for (std::string_view name : {"Audio_devices", "audio_devices ", "call_view", "chats", ""})
    EXPECT_FALSE(dispatch_audio_command(name, json::object()).has_value()) << name;
}

TEST_F(AudioCommands, DevicesListTheProcessHostDefaultFirst) {
  auto host = std::make_shared<ScriptedAudioHost>();
  host->add(device("Mic B", true));
  host->add(device("Mic A", true), /*default_input=*/true);
  host->add(device(std::nullopt, false), false, /*default_output=*/true);
  use(host);
  EXPECT_EQ(
      run("audio_devices").dump(),
      R"({"inputs":[{"default":true,"id":"Fake: Mic A","name":"Mic A"},)"
      R"({"default":false,"id":"Fake: Mic B","name":"Mic B"}],)"
      R"("outputs":[{"default":false,"id":"Fake: an unnamed device","name":"an unnamed device"}]})");
  use(std::make_shared<ScriptedAudioHost>());
  EXPECT_EQ(run("audio_devices").dump(), R"({"inputs":[],"outputs":[]})");
}

TEST_F(AudioCommands, ChoosingRaisesTheGenerationOncePerChange) {
  struct Step {
    json args;
    bool raises;
  } steps[] = {
      {json::object(), false},  // the defaults already
      {{{"input", ""}, {"output", ""}}, false},
      {{{"input", "Fake: A"}}, true},
      {{{"input", "Fake: A"}, {"output", 7}}, false},  // not a text: the default
      {{{"output", "Fake: B"}, {"input", "Fake: A"}}, true},
      {{{"output", "Fake: B"}, {"input", "Fake: A"}}, false},
      {{{"input", "Fake: a"}, {"output", "Fake: B"}}, true},  // byte for byte
      {{{"input", ""}, {"output", ""}}, true},                // empty: back to the defaults
      {json::array({"Fake: A"}), false},
  };
  for (const Step& s : steps) {
    uint64_t before = device_choice().generation.load();
    EXPECT_TRUE(run("audio_choose", s.args).is_null());
    EXPECT_EQ(device_choice().generation.load(), before + (s.raises ? 1 : 0)) << s.args.dump();
  }
  std::lock_guard lock(device_choice().mutex);
  EXPECT_EQ(device_choice().input, std::nullopt);
  EXPECT_EQ(device_choice().output, std::nullopt);
}

// ---- The speaker test

TEST_F(AudioCommands, ToneThreadsPlayTheChimeIntoTheWavFileAndEnd) {
  fs::path dir = fs::temp_directory_path() / ("app-audio-tone-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<float> silence(4800, 0.0f);
  ASSERT_TRUE(write_wav_f32((dir / "in.wav").string(), 48000, 1, silence).ok());
  auto host = make_wav_audio_host((dir / "in.wav").string(), (dir / "out.wav").string(), true);
  ASSERT_TRUE(host.ok()) << host.error().text();
  use(*host);

  EXPECT_TRUE(run("audio_test").is_null());
  EXPECT_GE(threads_named("lorvane-tone"), 1u);
  EXPECT_TRUE(lv_testing::eventually([] { return threads_named("lorvane-tone") == 0; }, 20s));
  EXPECT_EQ((*host)->open_streams(), 0u);

  auto played = read_wav((dir / "out.wav").string());
  ASSERT_TRUE(played.ok()) << played.error().text();
  std::vector<float> s(played->samples.size() / 4);
  std::memcpy(s.data(), played->samples.data(), s.size() * 4);
  size_t loud = std::count_if(s.begin(), s.end(), [](float x) { return std::fabs(x) > 0.01f; });
  EXPECT_GT(loud, 20000u);
  fs::remove_all(dir);
}

TEST_F(AudioCommands, ASecondToneWhileOnePlaysHasItsOwnThread) {
  auto host = std::make_shared<ScriptedAudioHost>(/*realtime=*/true);
  host->add(device("S", false), false, true);
  use(host);
  EXPECT_TRUE(run("audio_test").is_null());
  EXPECT_TRUE(run("audio_test", {{"output", "Fake: no such speaker"}}).is_null());
  EXPECT_EQ(host->open_streams(), 2u);
  EXPECT_EQ(host->streams_built(0), 2u);
  // Each stream's thread is started by its tone thread and carries its name.
  EXPECT_GE(threads_named("lorvane-tone"), 2u);
  EXPECT_TRUE(lv_testing::eventually([] { return threads_named("lorvane-tone") == 0; }, 20s));
  EXPECT_EQ(host->open_streams(), 0u);
}

TEST_F(AudioCommands, ToneStartErrorsAreTheAnswer) {
  use(std::make_shared<ScriptedAudioHost>());
  EXPECT_EQ(run_error("audio_test", {{"output", "Fake: gone"}}),
            "No speakers could be opened. Tried: no audio devices were found");
  auto host = std::make_shared<ScriptedAudioHost>();
  ScriptedDevice broken = device("S", false);
  broken.build_error = "busy";
  host->add(broken, false, true);
  use(host);
  EXPECT_EQ(run_error("audio_test"), "No speakers could be opened. Tried: Fake: S: busy");
  // The thread that reported the failure ends right after its report.
  EXPECT_TRUE(lv_testing::eventually([] { return threads_named("lorvane-tone") == 0; }));
}

// ---- The microphone meter

class MeterCommands : public AudioCommands {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("app-audio-meter-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // 300 ms of silence, then a warbling tone around -20 dB for five seconds.
    std::vector<float> src(48000 * 6, 0.0f);
    for (size_t i = 14400; i < src.size(); ++i)
      src[i] = 0.14f * static_cast<float>(
                           std::sin(2 * M_PI * (300 + 100 * std::sin(i / 2000.0)) * i / 48000.0));
    ASSERT_TRUE(write_wav_f32((dir_ / "voice.wav").string(), 48000, 1, src).ok());
    auto host = make_wav_audio_host((dir_ / "voice.wav").string(), "", true);
    ASSERT_TRUE(host.ok()) << host.error().text();
    host_ = *host;
    use(host_);
    // A meter left by an earlier test ends within a second of its last poll.
    ASSERT_TRUE(lv_testing::eventually([] { return threads_named("lorvane-meter") == 0; }));
  }
  void TearDown() override {
    EXPECT_TRUE(lv_testing::eventually([] { return threads_named("lorvane-meter") == 0; }));
    AudioCommands::TearDown();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::shared_ptr<ScriptedAudioHost> host_;
};

// The meter's thread, and the stream thread it starts, carry its name.
TEST_F(MeterCommands, PollsKeepOneThreadAPauseStartsANewOne) {
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(run("audio_meter"), 0.0);
  const size_t one_meter = threads_named("lorvane-meter");
  ASSERT_GE(one_meter, 1u);
  // Polls every 100 ms for three seconds, until the tone has lit the meter.
  // The meter may only have ended where this thread itself was held up for
  // its whole idle second between two polls (a starved machine): from the
  // start of one poll to the end of the next bounds the meter's own gap.
  double best = 0;
  size_t stalls = 0;
  lv_testing::Deadline tone(20s);
  for (int i = 0; i < 30 || (best <= 0.3 && !tone.passed()); ++i) {
    std::this_thread::sleep_for(100ms);  // pacing: well inside the idle second
    const auto start = std::chrono::steady_clock::now();
    json level = run("audio_meter");
    const auto end = std::chrono::steady_clock::now();
    if (end - before >= 1s) ++stalls;
    before = start;
    ASSERT_TRUE(level.is_number()) << level.dump();
    EXPECT_GE(level.get<double>(), 0.0);
    EXPECT_LE(level.get<double>(), 1.0);
    best = std::max(best, level.get<double>());
  }
  EXPECT_LE(host_->streams_built(0), 1u + stalls);
  if (stalls == 0) {
    EXPECT_EQ(threads_named("lorvane-meter"), one_meter);
  }
  EXPECT_GT(best, 0.3);  // the tone lights it

  // A second without polls: the thread ends, and the next call starts again.
  const size_t built = host_->streams_built(0);
  EXPECT_TRUE(lv_testing::eventually([] { return threads_named("lorvane-meter") == 0; }));
  EXPECT_EQ(run("audio_meter"), 0.0);
  EXPECT_EQ(threads_named("lorvane-meter"), one_meter);
  EXPECT_EQ(host_->streams_built(0), built + 1);
}

TEST_F(MeterCommands, AnotherInputReplacesTheThread) {
  EXPECT_EQ(run("audio_meter"), 0.0);
  const size_t one_meter = threads_named("lorvane-meter");
  const auto before = std::chrono::steady_clock::now();
  // Another id still opens the file's microphone (after the wanted one
  // fails), but it is a new meter: level 0 and a second stream.
  EXPECT_EQ(run("audio_meter", {{"input", "WAV: elsewhere"}}), 0.0);
  EXPECT_EQ(host_->streams_built(0), 2u);
  // The old thread ends on its next look.
  EXPECT_TRUE(lv_testing::eventually([&] { return threads_named("lorvane-meter") == one_meter; }));
  EXPECT_EQ(host_->open_streams(), 1u);
  // The same input keeps it (unless this thread was held up for the whole
  // idle second since the last poll); an empty text is the default again.
  EXPECT_TRUE(run("audio_meter", {{"input", "WAV: elsewhere"}}).is_number());
  const bool stalled = std::chrono::steady_clock::now() - before >= 1s;
  if (!stalled) {
    EXPECT_EQ(host_->streams_built(0), 2u);
  }
  const size_t built = host_->streams_built(0);
  EXPECT_EQ(run("audio_meter", {{"input", ""}}), 0.0);
  EXPECT_EQ(host_->streams_built(0), built + 1);
}

TEST_F(MeterCommands, AFailedStartKeepsNoMeter) {
  use(std::make_shared<ScriptedAudioHost>());
  EXPECT_EQ(run_error("audio_meter"),
            "No microphone could be opened. Tried: no audio devices were found");
  use(host_);
  EXPECT_EQ(run("audio_meter"), 0.0);  // tried again, not the failed one
  EXPECT_EQ(host_->streams_built(0), 1u);
}

// ---- Calls

TEST_F(AudioCommands, LevelsShowHandlesSortedWithTheirBestLatency) {
  DeviceId a{1}, b{2}, c{3}, d{4};
  EXPECT_EQ(run("call_levels").dump(), R"({"latency":{},"me":false,"people":[]})");
  {
    auto state = call_state_global();
    state->speaking = {a, b, c, d};
    state->handles = {{a, "zed"}, {b, "amy"}, {d, "amy"}};
    state->latency = {{a, 40}, {b, 90}, {c, 10}, {d, 70}};
    state->me_speaking = true;
  }
  EXPECT_EQ(run("call_levels").dump(),
            R"({"latency":{"amy":70,"zed":40},"me":true,"people":["amy","zed"]})");
  auto state = call_state_global();
  state->speaking.clear();
  state->handles.clear();
  clear_call_state_global(*state);
  state->me_speaking = false;
}

TEST_F(AudioCommands, VolumeTable) {
  struct Case {
    json args;
    std::optional<float> stored;
  } cases[] = {
      {{{"handle", "v"}, {"gain", 1.003}}, std::nullopt},
      {{{"handle", "v"}, {"gain", 0.994}}, 0.994f},
      {{{"handle", "v"}, {"gain", -1}}, 0.0f},
      {{{"handle", "v"}, {"gain", 5}}, 2.0f},
      {{{"handle", "v"}, {"gain", 1u}}, std::nullopt},
      {{{"handle", "v"}, {"gain", "loud"}}, std::nullopt},
      {{{"handle", "v"}}, std::nullopt},
  };
  for (auto& c : cases) {
    calls::set_call_volume("v", 0.5f);
    EXPECT_TRUE(run("call_volume", c.args).is_null());
    auto state = call_state_global();
    auto it = state->volumes.find("v");
    if (c.stored) {
      ASSERT_NE(it, state->volumes.end()) << c.args.dump();
      EXPECT_FLOAT_EQ(it->second, *c.stored);
    } else {
      EXPECT_EQ(it, state->volumes.end()) << c.args.dump();
    }
  }
  for (const json& args : {json::object(), json{{"handle", ""}}, json{{"handle", 3}}, json("v")})
    EXPECT_EQ(run_error("call_volume", args), "whose volume?") << args.dump();
}

}  // namespace
}  // namespace lorvane
