// Spoken sentences made at run time with espeak-ng and sox go through the
// WAV-file microphone, the call's device path and the capture processor; the
// speech detector must mark the spoken parts and leave the pauses unmarked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "calls/audio.h"
#include "calls/device.h"

namespace lorvane::calls {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CallSpeechWav : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("calls-speech-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  void run(const std::string& cmd) {
    std::string full = cmd + " 2>" + path("err.txt");
    ASSERT_EQ(std::system(full.c_str()), 0) << full;
  }

  fs::path dir_;
};

// Frames of 20 ms in which the clean speech is above -40 dB.
std::vector<bool> voiced_frames(const WavData& w) {
  std::vector<bool> out;
  size_t per = w.sample_rate / 50;
  size_t n = w.samples.size() / 2;
  for (size_t f = 0; (f + 1) * per <= n; ++f) {
    double e = 0;
    for (size_t i = f * per; i < (f + 1) * per; ++i) {
      int16_t v;
      std::memcpy(&v, w.samples.data() + 2 * i, 2);
      e += (v / 32768.0) * (v / 32768.0);
    }
    out.push_back(10 * std::log10(e / per + 1e-10) > -40);
  }
  return out;
}

TEST_F(CallSpeechWav, DetectorMarksTheSpokenParts) {
  // Two sentences: 1 s of silence, sentence, 1.5 s pause, sentence, 1 s.
  run("espeak-ng -w " + path("a.wav") + " 'Hello, this is a test of the call audio.'");
  run("espeak-ng -w " + path("b.wav") + " 'After a pause, the second sentence follows.'");
  run("sox " + path("a.wav") + " " + path("pa.wav") + " pad 1.0 1.5");
  run("sox " + path("b.wav") + " " + path("pb.wav") + " pad 0 1.0");
  run("sox " + path("pa.wav") + " " + path("pb.wav") + " " + path("clean.wav"));
  // Quiet background noise, then the microphone's own format: 44.1 kHz stereo.
  run("sox " + path("clean.wav") + " -p synth whitenoise vol 0.003 | sox -m " + path("clean.wav") +
      " - -r 44100 -c 2 " + path("mic.wav"));
  auto clean = read_wav(path("clean.wav"));
  ASSERT_TRUE(clean.ok()) << clean.error().text();
  auto voiced = voiced_frames(*clean);

  // The sentences' extents, from their first to their last voiced frame.
  struct Span {
    size_t first, last;
  };
  std::vector<Span> sentences;
  size_t silent_run = 1000;
  for (size_t i = 0; i < voiced.size(); ++i) {
    if (!voiced[i]) {
      ++silent_run;
      continue;
    }
    if (silent_run > 40 || sentences.empty())  // more than 800 ms apart: a new sentence
      sentences.push_back({i, i});
    sentences.back().last = i;
    silent_run = 0;
  }
  ASSERT_EQ(sentences.size(), 2u);

  auto host = make_wav_audio_host(path("mic.wav"), "", /*realtime=*/false);
  ASSERT_TRUE(host.ok()) << host.error().text();
  choose_devices(std::nullopt, std::nullopt);
  auto io = spawn_audio_thread(*host);
  ASSERT_TRUE(io.ok()) << io.error().text();

  SpeechDetector detector;
  std::vector<bool> speaking;
  Frame f;
  for (size_t i = 0; i < voiced.size() + 10; ++i) {
    (*host)->pump(20ms);
    io->capture->capture_frame(f);
    update_speech_frame(detector, f);
    speaking.push_back(detector.speaking);
  }
  // The microphone queue's start level delays everything by 60 ms (3 frames).
  const size_t lag = 3;
  auto share = [&](size_t from, size_t to) {
    size_t on = 0;
    for (size_t i = from; i < to; ++i) on += speaking[i + lag];
    return static_cast<double>(on) / static_cast<double>(to - from);
  };
  for (auto s : sentences) {
    // Skip the onset (four 10 ms steps) and allow the release hangover after.
    double on = share(s.first + 3, s.last + 1);
    EXPECT_GT(on, 0.8) << "sentence at frame " << s.first;
    RecordProperty("sentence_" + std::to_string(s.first), std::to_string(on));
  }
  EXPECT_LT(share(0, sentences[0].first), 0.02) << "leading silence";
  // The pause, after the 350 ms release.
  EXPECT_LT(share(sentences[0].last + 20, sentences[1].first), 0.02) << "pause";
  EXPECT_LT(share(sentences[1].last + 20, voiced.size()), 0.02) << "trailing silence";
}

}  // namespace
}  // namespace lorvane::calls
