/*
 * Runs the calls' audio device layer against a scripted host, so no sound hardware is needed. The
 * early tests call single pieces directly: the device lists, opening with fallback, and the stream
 * callbacks that move samples between a device's format and the mono AudioQueue. The later ones
 * start the real device thread over the same kind of host, where pump() moves the devices' time
 * forward and the test then captures or plays one Frame. The device choice is shared by the whole
 * process, so CallHost clears it before and after each test that uses it. Work done by the thread
 * is awaited with eventually(), because it finishes at its own pace. The last tests cover the
 * speaker chime and WAV reading and writing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "calls/device.h"
#include "calls/engine.h"
#include "eventually.h"

namespace lorvane::calls {
namespace {

using namespace std::chrono_literals;

// Scripts a device that only captures. Without a name it is listed as "an unnamed device"; without
// a config it gets the defaults of DeviceConfig.
ScriptedDevice mic(std::optional<std::string> name, DeviceConfig cfg = {}) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.input = true;
  d.config = cfg;
  return d;
}
ScriptedDevice speakers(std::optional<std::string> name, DeviceConfig cfg = {}) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.output = true;
  d.config = cfg;
  return d;
}

// Copies the floats' bytes unchanged, 4 per sample in the machine's own order. This is the form in
// which a scripted microphone takes its source and in which read_wav hands back f32 samples.
std::vector<uint8_t> raw_f32(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Folds the default flag into the text as " *", so that one comparison of string lists checks
// order, labels and the default together.
std::vector<std::string> ids(const std::vector<DeviceEntry>& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e.id + (e.is_default ? " *" : ""));
  return out;
}

// ---- Lists and labels -------------------------------------------------------

TEST(CallDevices, ListsPutTheDefaultFirstAndCollapseSameNames) {
  auto host = std::make_shared<ScriptedAudioHost>();
  host->add(mic("Mic B"));
  host->add(mic("Mic A"), /*default_input=*/true);
  host->add(mic(std::nullopt));
  host->add(mic("Mic A"));  // same name as the default: left out
  host->add(mic("Twin"));
  host->add(mic("Twin"));  // same label: listed once
  host->add(speakers("Speakers"), false, true);
  // Six inputs were added. The second Mic A is dropped for sharing the default's name, but both
  // Twins stay, which gives 5. The labelled list below also folds the Twins and ends at 4.
  EXPECT_EQ(list_devices_default_first(*host, Direction::Input).size(), 5u);
  EXPECT_EQ(ids(list_audio_devices(*host, Direction::Input)),
            (std::vector<std::string>{"Fake: Mic A *", "Fake: Mic B", "Fake: an unnamed device",
                                      "Fake: Twin"}));
  EXPECT_EQ(ids(list_audio_devices(*host, Direction::Output)),
            (std::vector<std::string>{"Fake: Speakers *"}));
  // The id keeps the host's "Fake: " prefix and the name doesn't. The keys come out alphabetically
  // because nlohmann::json sorts object members, so the exact text can be compared.
  auto json = audio_devices_json(list_audio_devices(*host, Direction::Output));
  EXPECT_EQ(json.dump(), R"([{"default":true,"id":"Fake: Speakers","name":"Speakers"}])");

  host->enumerable = false;  // only the default remains
  EXPECT_EQ(ids(list_audio_devices(*host, Direction::Input)),
            (std::vector<std::string>{"Fake: Mic A *"}));
  auto empty = std::make_shared<ScriptedAudioHost>();
  EXPECT_TRUE(list_audio_devices(*empty, Direction::Output).empty());
}

// ---- Opening with fallback --------------------------------------------------------

TEST(CallDevices, OpenStreamWithFallbackTable) {
  // The opener asks for 10 ms of frames, limited to the device's range. At 48,000 Hz that is 480,
  // inside 64 to 4096; for `narrow` it is 441, below the minimum, so 512 is requested.
  DeviceConfig f48{48000, 1, SampleFormat::F32, BufferRange{64, 4096}};
  DeviceConfig i24{48000, 2, SampleFormat::I24, BufferRange{64, 4096}};
  DeviceConfig narrow{44100, 2, SampleFormat::I16, BufferRange{512, 1024}};
  DeviceConfig norange{48000, 1, SampleFormat::F32, std::nullopt};
  DeviceConfig zero_rate{0, 1, SampleFormat::F32, std::nullopt};
  struct Case {
    const char* name;
    std::vector<ScriptedDevice> devices;  // the first is the default
    std::optional<std::string> wanted;
    // Also the device's id in the host: the loop adds the devices in this order to a fresh host,
    // so the index can be passed straight to requests().
    int opened;  // index, or -1
    // One line for each device that was given up, in the order of the attempts. A device that
    // opens on its second buffer setting leaves no line.
    std::vector<std::string> tried;
    std::optional<uint32_t> buffer;  // of the successful attempt
  };
  // The lambda is called on the spot, so this is a device and not a function. It refuses any fixed
  // buffer size, and the opener must then ask the same device again with its default buffer.
  auto failing_fixed = [&] {
    auto d = speakers("Picky", f48);
    d.fail_fixed_buffer = "no such buffer size";
    return d;
  }();
  // Fails while the stream is being built, whatever the buffer. Both buffer settings are refused,
  // yet only one line for the device may end up in `tried`.
  auto broken = [&] {
    auto d = speakers("Broken", f48);
    d.build_error = "device is busy";
    return d;
  }();
  // Builds without trouble and fails when started, so a start error must also count as a failed
  // attempt. Having no buffer range, it is tried with the default buffer only.
  auto unplays = [&] {
    auto d = speakers("Mute", norange);
    d.play_error = "can't start";
    return d;
  }();
  auto not_output = mic("Mic", f48);
  std::vector<Case> cases = {
      {"default, 10 ms buffer", {speakers("A", f48), speakers("B", f48)}, std::nullopt, 0, {}, 480},
      {"wanted goes first", {speakers("A", f48), speakers("B", f48)}, "Fake: B", 1, {}, 480},
      {"wanted unplugged opens the default",
       {speakers("A", f48), speakers("B", f48)},
       "Fake: C",
       0,
       {},
       480},
      {"24-bit default fails, next opens",
       {speakers("Deep", i24), speakers("B", f48)},
       std::nullopt,
       1,
       {"Fake: Deep: sample format i24 isn't supported"},
       480},
      {"buffer clamped into the range", {speakers("N", narrow)}, std::nullopt, 0, {}, 512},
      {"no range: default buffer only",
       {speakers("D", norange)},
       std::nullopt,
       0,
       {},
       std::nullopt},
      {"fixed buffer refused, default buffer taken",
       {failing_fixed},
       std::nullopt,
       0,
       {},
       std::nullopt},
      {"every attempt fails, the last error counts",
       {broken, unplays},
       std::nullopt,
       -1,
       {"Fake: Broken: device is busy", "Fake: Mute: can't start"},
       std::nullopt},
      {"a rate of 0 is refused",
       {speakers("Zero", zero_rate)},
       std::nullopt,
       -1,
       {"Fake: Zero: sample rate 0 isn't usable"},
       std::nullopt},
      {"no devices", {}, std::nullopt, -1, {}, std::nullopt},
  };
  for (auto& c : cases) {
    auto host = std::make_shared<ScriptedAudioHost>();
    for (size_t i = 0; i < c.devices.size(); ++i) host->add(c.devices[i], false, i == 0);
    std::vector<std::string> tried;
    auto q = std::make_shared<AudioQueue>(1920);
    // `s` keeps the stream open for the checks below. It is released at the end of each round,
    // together with that round's host.
    auto s = open_stream_with_fallback(*host, Direction::Output, c.wanted, q, tried);
    EXPECT_EQ(s != nullptr, c.opened >= 0) << c.name;
    EXPECT_EQ(tried, c.tried) << c.name;
    if (c.opened >= 0 && s) {
      auto reqs = host->requests(static_cast<size_t>(c.opened));
      ASSERT_FALSE(reqs.empty()) << c.name;
      // The last request is the one that succeeded. For the picky device a refused request with a
      // fixed size comes before it, so looking at the first would give the wrong answer.
      EXPECT_EQ(reqs.back().fixed_buffer, c.buffer) << c.name;
      // Exactly one stream: an attempt that failed must not leave its own stream open behind the
      // one that worked.
      EXPECT_EQ(host->open_streams(), 1u) << c.name;
    }
  }
  // A default device that cannot render.
  auto host = std::make_shared<ScriptedAudioHost>();
  // An input-only device is set as the default output. It is reported as tried with the reason,
  // not passed over silently.
  host->add(not_output, false, true);
  std::vector<std::string> tried;
  EXPECT_EQ(open_stream_with_fallback(*host, Direction::Output, std::nullopt,
                                      std::make_shared<AudioQueue>(1920), tried),
            nullptr);
  EXPECT_EQ(tried, std::vector<std::string>{"Fake: Mic: Device does not support output"});
}

// ---- Sample formats -------------------------------------------------------------

template <class T>
SampleBuffer buffer_of(std::vector<T>& v) {
  return SampleBuffer{v.data(), v.size()};
}

TEST(CallDevices, InputCallbackConvertsToMono) {
  struct Case {
    const char* name;
    SampleFormat fmt;
    uint16_t channels;
    std::vector<uint8_t> raw;
    std::vector<float> mono;
  };
  // Appends the raw bytes of each argument in turn. The argument's type sets the width, which is
  // why the integer cases below spell out int16_t or uint16_t; a plain 0 would add four bytes.
  auto bytes = [](auto... v) {
    std::vector<uint8_t> out;
    (([&] {
       uint8_t b[sizeof(v)];
       std::memcpy(b, &v, sizeof(v));
       out.insert(out.end(), b, b + sizeof(v));
     }()),
     ...);
    return out;
  };
  // Signed values are divided by their full scale, 16384 / 32768 = 0.5, and u16 is first centred
  // on 32768: (49152 - 32768) / 32768 = 0.5. Channels are averaged, (0.5 + 0) / 2 = 0.25. These
  // results are exact in binary, so the floats can be compared with EXPECT_EQ.
  std::vector<Case> cases = {
      {"f32 as is", SampleFormat::F32, 1, bytes(0.25f, -1.0f), {0.25f, -1.0f}},
      {"stereo (0.5, -0.5) is 0", SampleFormat::F32, 2, bytes(0.5f, -0.5f), {0.0f}},
      {"i16", SampleFormat::I16, 1, bytes(int16_t{16384}, int16_t{-32768}), {0.5f, -1.0f}},
      {"i32", SampleFormat::I32, 1, bytes(int32_t{1 << 30}, INT32_MIN), {0.5f, -1.0f}},
      {"u16",
       SampleFormat::U16,
       1,
       bytes(uint16_t{32768}, uint16_t{0}, uint16_t{49152}),
       {0.0f, -1.0f, 0.5f}},
      {"i16 stereo average", SampleFormat::I16, 2, bytes(int16_t{16384}, int16_t{0}), {0.25f}},
  };
  for (auto& c : cases) {
    auto q = std::make_shared<AudioQueue>(2880);
    InputStreamState st{q, c.channels, c.fmt, *make_resampler(48000, 48000), {}, {}};
    // The length counts samples over all channels, not bytes and not frames: one stereo f32 frame
    // is 8 bytes and is passed as 2.
    st.on_data(SampleBuffer{c.raw.data(), c.raw.size() / sample_format_size(c.fmt)});
    std::vector<float> got(q->samples.begin(), q->samples.end());
    EXPECT_EQ(got, c.mono) << c.name;
    EXPECT_EQ(q->target, 2880u) << c.name;  // a few samples never lower it
  }
}

TEST(CallDevices, OutputCallbackConvertsAndDuplicatesChannels) {
  // Runs a single output callback over a queue prefilled with mono samples and returns the bytes
  // the device would get. The rates are equal, so the resampler doesn't change the values.
  auto run = [](SampleFormat fmt, uint16_t channels, std::vector<float> queued, size_t frames) {
    auto q = std::make_shared<AudioQueue>(1920);
    q->samples.assign(queued.begin(), queued.end());
    OutputStreamState st{q, channels, 48000, fmt, *make_resampler(48000, 48000), {}, {}};
    // Starts out as zeros, so the u16 silence value 32768 expected below can only have been
    // written by the callback.
    std::vector<uint8_t> out(frames * channels * sample_format_size(fmt));
    st.on_data(SampleBuffer{out.data(), frames * channels});
    return out;
  };
  // Reinterprets the bytes as samples. The second argument only carries the sample type; its value
  // isn't used.
  auto as = [](const std::vector<uint8_t>& raw, auto zero) {
    std::vector<decltype(zero)> v(raw.size() / sizeof(zero));
    std::memcpy(v.data(), raw.data(), raw.size());
    return v;
  };
  // Nothing queued: silence in the device's own format.
  EXPECT_EQ(as(run(SampleFormat::U16, 2, {}, 4), uint16_t{}), std::vector<uint16_t>(8, 32768));
  EXPECT_EQ(as(run(SampleFormat::I16, 1, {}, 4), int16_t{}), std::vector<int16_t>(4, 0));

  // 2,400 samples start the queue (target 1,920 raised for a 480-frame callback).
  std::vector<float> q(2400, 0.0f);
  // An ordinary value, one beyond each end of the range, one too small for 16 bits, and NaN, which
  // must come out as silence.
  float head[] = {0.5f, -1.5f, 1.5f, -0.00001f, std::nanf("")};
  std::copy(std::begin(head), std::end(head), q.begin());
  auto i16 = as(run(SampleFormat::I16, 2, q, 480), int16_t{});
  // Ten values are five stereo frames, each sample written to both channels. 0.5 * 32768 = 16384,
  // the values beyond ±1 stop at the ends of the range, and -0.00001 * 32768 = -0.33 becomes 0.
  EXPECT_EQ(std::vector<int16_t>(i16.begin(), i16.begin() + 10),
            (std::vector<int16_t>{16384, 16384, -32768, -32768, 32767, 32767, 0, 0, 0, 0}));
  auto i32 = as(run(SampleFormat::I32, 1, q, 480), int32_t{});
  // The small value survives at 32 bits: -0.00001 * 2^31 is about -21474.8, cut towards zero to
  // -21474. Rounding to the nearest would give -21475 and fail here.
  EXPECT_EQ(std::vector<int32_t>(i32.begin(), i32.begin() + 5),
            (std::vector<int32_t>{1 << 30, INT32_MIN, INT32_MAX, -21474, 0}));
  auto u16 = as(run(SampleFormat::U16, 1, q, 480), uint16_t{});
  EXPECT_EQ(u16[0], 49152);
  EXPECT_EQ(u16[1], 0);
}

TEST(CallDevices, A44kMicrophoneIsResampledUp) {
  auto q = std::make_shared<AudioQueue>(2880);
  InputStreamState st{q, 1, SampleFormat::F32, *make_resampler(44100, 48000), {}, {}};
  std::vector<float> in(441 * 100, 0.1f);
  // One second of sound in 10 ms callbacks of 441 samples, with nobody reading the queue.
  // Untrimmed it would grow to about 48,000 samples; with a target of 2,880 the limit checked
  // below is 15,360.
  for (size_t pos = 0; pos < in.size(); pos += 441) st.on_data(SampleBuffer{in.data() + pos, 441});
  EXPECT_LE(q->samples.size(), 2 * q->target + 9600);  // bounded by the trim rule
  // The large target keeps the trim limit far out of reach, so the size shows the resampler's
  // output alone: 441 * 48000 / 44100 = 480, give or take one sample at the edge.
  auto q2 = std::make_shared<AudioQueue>(14400);
  q2->max_target = 14400;
  InputStreamState st2{q2, 1, SampleFormat::F32, *make_resampler(44100, 48000), {}, {}};
  st2.on_data(SampleBuffer{in.data(), 441});
  EXPECT_NEAR(static_cast<double>(q2->samples.size()), 480.0, 1.0);
}

// ---- The call's device thread -----------------------------------------------------

struct CallHost {
  std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
  // Ids given out by the host, used to ask for a device's streams and recordings or to make it
  // fail.
  size_t mic_a, mic_b, mic_busy, out;
  CallHost() {
    // The choice outlives any one host or thread. A leftover from another test would open a
    // different microphone from the default these tests expect.
    choose_devices(std::nullopt, std::nullopt);
    // Five seconds of a sine, longer than the tests pump, so a silent captured frame means the
    // queue held it back or the device failed, not that the source had run out.
    std::vector<float> ramp(48000 * 5);
    for (size_t i = 0; i < ramp.size(); ++i)
      ramp[i] = 0.3f * static_cast<float>(std::sin(i * 0.05));
    auto a = mic("Mic A", DeviceConfig{48000, 1, SampleFormat::F32, BufferRange{64, 4096}});
    a.source = raw_f32(ramp);
    mic_a = host->add(a, true, false);
    mic_b =
        host->add(mic("Mic B", DeviceConfig{48000, 2, SampleFormat::I16, BufferRange{64, 4096}}));
    auto busy = mic("Busy", DeviceConfig{48000, 1, SampleFormat::F32, std::nullopt});
    busy.build_error = "in use";
    mic_busy = host->add(busy);
    out =
        host->add(speakers("Out", DeviceConfig{48000, 2, SampleFormat::I16, BufferRange{64, 4096}}),
                  false, true);
  }
  ~CallHost() { choose_devices(std::nullopt, std::nullopt); }
};

// Sum of squares, worked out in double. It is exactly 0 only when every sample is 0, which lets
// the tests compare it with 0.0 directly.
double energy(const Frame& f) {
  double e = 0;
  for (float x : f) e += double{x} * x;
  return e;
}

TEST(CallDevices, CaptureIsSilentUntilTheMicQueueFillsThenFollowsTheMic) {
  CallHost h;
  auto io = spawn_audio_thread(h.host);
  ASSERT_TRUE(io.ok()) << io.error().text();
  EXPECT_EQ(h.host->open_streams(), 2u);
  Frame f;
  int silent = 0;
  for (int i = 0; i < 20; ++i) {
    // The device must run before the frame is taken. Each pump adds 960 samples, so the queue
    // holds 960, 1,920 and then 2,880, and the third capture is the first with sound.
    h.host->pump(20ms);
    ASSERT_TRUE(io->capture->capture_frame(f));
    if (energy(f) == 0.0)
      ++silent;
    else
      break;
  }
  // 2,880 samples (60 ms) are needed before the first real frame: the third
  // frame is the first one.
  EXPECT_EQ(silent, 2);
  EXPECT_TRUE(io->capture->capture_ready());
  // Playout reaches the speaker device.
  Frame tone;
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f;
  // Several frames are needed because playout also waits for its queue to fill before it sounds.
  for (int i = 0; i < 10; ++i) {
    io->playout->playout_frame(tone);
    h.host->pump(20ms);
  }
  auto rec = h.host->recorded(h.out);
  std::vector<int16_t> s(rec.size() / 2);
  std::memcpy(s.data(), rec.data(), rec.size());
  // 0.25 * 32768 = 8192 is the tone as the i16 speakers get it. Only its presence is checked,
  // since the recording also holds the silence from before the queue started.
  EXPECT_NE(std::count(s.begin(), s.end(), int16_t{8192}), 0);

  // A microphone that fails mid-call lets its queue run dry: silent frames.
  h.host->fail_stream(h.mic_a, "device unplugged");
  for (int i = 0; i < 40; ++i) {  // the queue still held up to 300 ms
    h.host->pump(20ms);
    io->capture->capture_frame(f);
  }
  EXPECT_EQ(energy(f), 0.0);
}

TEST(CallDevices, ReleasingTheCaptureObjectStopsTheDeviceThread) {
  CallHost h;
  auto io = spawn_audio_thread(h.host);
  ASSERT_TRUE(io.ok());
  ASSERT_EQ(h.host->open_streams(), 2u);
  // Letting go of the capture side alone must end the thread and close the speakers too, although
  // the playout object is still held.
  io->capture.reset();  // e.g. an engine that failed to start, without stop_audio_thread
  EXPECT_TRUE(lv_testing::eventually([&] { return h.host->open_streams() == 0; }));
  io->playout.reset();

  auto again = spawn_audio_thread(h.host);
  ASSERT_TRUE(again.ok());
  // The other way to stop: an explicit call while both objects are still alive.
  again->playout->stop_audio_thread();
  EXPECT_TRUE(lv_testing::eventually([&] { return h.host->open_streams() == 0; }));
}

TEST(CallDevices, TheDeviceThreadFollowsTheChoice) {
  CallHost h;
  auto io = spawn_audio_thread(h.host);
  ASSERT_TRUE(io.ok());
  // streams_built counts every stream ever built for the device, closed ones included, while
  // open_streams counts those open now. Together they tell a re-opened device from one left alone.
  EXPECT_EQ(h.host->streams_built(h.mic_a), 1u);
  choose_devices(std::string("Fake: Mic B"), std::nullopt);
  EXPECT_TRUE(lv_testing::eventually([&] { return h.host->streams_built(h.mic_b) == 1; }));
  // Waits for the old microphone to be closed as well: Mic B and the speakers make two.
  EXPECT_TRUE(lv_testing::eventually([&] { return h.host->open_streams() == 2; }));
  // The same choice again re-opens nothing.
  choose_devices(std::string("Fake: Mic B"), std::nullopt);
  // Pacing, not a wait: three of the thread's looks pass, none may re-open
  // (a starved thread that looks later only makes this pass vacuously).
  std::this_thread::sleep_for(3 * kDevicePoll);
  EXPECT_EQ(h.host->streams_built(h.mic_b), 1u);
  // Changing the microphone must not touch the speakers, so their first stream is still the only
  // one.
  EXPECT_EQ(h.host->streams_built(h.out), 1u);
  // Choosing a busy device falls back in the default-first order: Mic A.
  choose_devices(std::string("Fake: Busy"), std::nullopt);
  // The second build for Mic A: the first was at the start, before Mic B replaced it.
  EXPECT_TRUE(lv_testing::eventually([&] { return h.host->streams_built(h.mic_a) == 2; }));
  EXPECT_TRUE(lv_testing::eventually([&] { return h.host->open_streams() == 2; }));
}

TEST(CallDevices, StartFailuresNameWhatWasTried) {
  auto none = std::make_shared<ScriptedAudioHost>();
  // A missing microphone alone doesn't stop a call, as the listen-only test shows; here there are
  // no speakers either. With nothing to try, the message says that no devices were found instead
  // of listing attempts.
  auto r = spawn_audio_thread(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No microphone could be opened. Tried: no audio devices were found");

  auto host = std::make_shared<ScriptedAudioHost>();
  // The microphone opens, so the failure comes from the speakers, with a stream already open that
  // has to be closed again.
  host->add(mic("M"), true, false);
  auto out = speakers("S");
  out.build_error = "boom";
  host->add(out, false, true);
  auto deep = speakers("Deep", DeviceConfig{48000, 2, SampleFormat::I24, std::nullopt});
  host->add(deep);
  r = spawn_audio_thread(host);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "No speakers could be opened. Tried: Fake: S: boom; Fake: Deep: sample format i24 "
            "isn't supported");
  EXPECT_TRUE(lv_testing::eventually(
      [&] { return host->open_streams() == 0; }));  // the microphone was closed
}

TEST(CallDevices, WithoutAMicrophoneACallListensOnly) {
  auto host = std::make_shared<ScriptedAudioHost>();
  auto out_id = host->add(
      speakers("S", DeviceConfig{48000, 2, SampleFormat::I16, BufferRange{64, 4096}}), false, true);
  auto io = spawn_audio_thread(host);
  ASSERT_TRUE(io.ok()) << io.error().text();
  EXPECT_EQ(host->open_streams(), 1u);
  Frame f;
  // Filled with non-zero samples first, so the zero energy below proves that the capture overwrote
  // the frame.
  f.fill(1.0f);
  host->pump(20ms);
  // Still reports a frame, only a silent one, so the caller needs no special case for a missing
  // microphone.
  ASSERT_TRUE(io->capture->capture_frame(f));
  EXPECT_EQ(energy(f), 0.0);  // nothing of this side is heard
  Frame tone;
  tone.fill(0.25f);
  for (int i = 0; i < 10; ++i) {
    io->playout->playout_frame(tone);
    host->pump(20ms);
  }
  EXPECT_FALSE(host->recorded(out_id).empty());  // the others are
  io->playout->stop_audio_thread();
  EXPECT_TRUE(lv_testing::eventually([&] { return host->open_streams() == 0; }));
}

TEST(CallDevices, SilentProvider) {
  auto io = silent_audio_provider();
  ASSERT_TRUE(io.ok());
  Frame f;
  f.fill(1.0f);
  EXPECT_TRUE(io->capture->capture_frame(f));
  EXPECT_EQ(energy(f), 0.0);
  // Silent frames are delivered, but the capture never counts as ready, unlike a microphone whose
  // queue has filled.
  EXPECT_FALSE(io->capture->capture_ready());
  io->playout->playout_frame(f);
  io->playout->stop_audio_thread();
}

// ---- Speaker and microphone tests ------------------------------------------------

TEST(CallAudioTests, ChimeShape) {
  auto c = speaker_chime();
  // At 48 kHz this is 0.7 s: 28,800 samples (600 ms) that may sound, then 4,800 (100 ms) that must
  // be exactly zero.
  EXPECT_EQ(c.size(), 33600u);
  float peak = 0;
  for (float x : c) peak = std::max(peak, std::fabs(x));
  EXPECT_LE(peak, 0.2f);
  EXPECT_GT(peak, 0.15f);
  for (size_t i = 28800; i < c.size(); ++i) ASSERT_EQ(c[i], 0.0f);
}

// ---- WAV files ----------------------------------------------------------------------

TEST(CallWav, RoundTripAndRefusals) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("calls-wav-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "t.wav").string();
  std::vector<float> s{0.0f, 0.5f, -0.5f, 1.0f};
  ASSERT_TRUE(write_wav_f32(path, 44100, 2, s).ok());
  auto w = read_wav(path);
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w->sample_rate, 44100u);
  EXPECT_EQ(w->channels, 2);
  EXPECT_EQ(w->format, SampleFormat::F32);
  // The reader returns the sample bytes as stored, with the format beside them, and doesn't
  // convert them to floats.
  EXPECT_EQ(w->samples, raw_f32(s));
  std::filesystem::remove_all(dir);

  lv::Bytes good = [&] {
    lv::Bytes b{'R', 'I', 'F', 'F', 0,   0,   0,   0,   'W',  'A',  'V', 'E', 'f', 'm', 't', ' ',
                16,  0,   0,   0,   1,   0,   1,   0,   0x80, 0xBB, 0,   0,   0,   0,   0,   0,
                2,   0,   16,  0,   'd', 'a', 't', 'a', 4,    0,    0,   0,   1,   0,   2,   0};
    return b;
  }();
  // The unchanged bytes must parse; otherwise the refusals below would pass without showing that
  // the changed byte was the cause.
  ASSERT_TRUE(parse_wav(good).ok());
  // Returns a changed copy and leaves `good` intact, so the cases don't affect each other.
  auto with = [&](size_t at, uint8_t v) {
    lv::Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    lv::Bytes bytes;
  } bad[] = {
      {"empty", {}},
      {"not riff", with(0, 'X')},
      {"no chunks", lv::Bytes(good.begin(), good.begin() + 12)},
      {"zero channels", with(22, 0)},
      {"zero rate",
       [&] {
         // The rate has two non-zero bytes, 24 and 25. Clearing only the first would leave a rate
         // above 0, so both are cleared.
         auto b = with(24, 0);
         b[25] = 0;
         return b;
       }()},
      {"adpcm", with(20, 2)},
      {"12-bit", with(34, 12)},
      {"fmt too short", with(16, 8)},
      {"chunk past the end", with(17, 0x7F)},
  };
  // A refusal must come back as an error result, also for the chunk whose claimed size runs past
  // the end of the bytes.
  for (auto& c : bad) EXPECT_FALSE(parse_wav(c.bytes).ok()) << c.name;
}

}  // namespace
}  // namespace lorvane::calls
