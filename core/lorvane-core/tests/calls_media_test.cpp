// One peer's audio path end to end with a simulated network and clock: Opus
// encoder, SFrame seal, loss, jitter and reordering, SFrame open, jitter
// buffer, decoder, the speaker queue and the device's output callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "calls/audio.h"
#include "calls/device.h"
#include "calls/keys.h"

namespace lorvane::calls {
namespace {

constexpr double kTone = 440.0;
constexpr float kAmp = 0.5f;
constexpr int kFrames = 150;     // 3 s
constexpr int kToneFrom = 10;    // the tone starts at 200 ms
constexpr int kNetMs = 30;       // base one-way delay
constexpr int kUnrulyFrom = 30;  // loss, jitter and reordering from here on

double goertzel(const std::vector<float>& x, size_t from, size_t n, double freq) {
  double w = 2 * M_PI * freq / kSampleRate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n; ++i) {
    double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

double rms(const std::vector<float>& x, size_t from, size_t n) {
  double sum = 0;
  for (size_t i = from; i < from + n; ++i) sum += double{x[i]} * x[i];
  return std::sqrt(sum / static_cast<double>(n));
}

struct InFlight {
  int arrive_ms;
  uint16_t seq;
  lv::Bytes payload;
  int frame;
};

TEST(CallMedia, ToneSurvivesTheWholePathWithTheBufferedDelay) {
  const lv::Bytes call_key(16, 0x5A);
  CallKeyStore send_keys(21, lv::view(call_key), 2), recv_keys(21, lv::view(call_key), 7);
  Cell<uint32_t> sender_index(2);
  JitterBuffer jitter;
  auto encoder = create_encoder();
  auto decoder = create_decoder();
  ASSERT_TRUE(encoder.ok() && decoder.ok());

  auto speaker = std::make_shared<AudioQueue>(kSpeakerQueueTarget);
  OutputStreamState device{speaker, 1, 48000, SampleFormat::F32, *make_resampler(48000, 48000),
                           {},      {}};

  std::vector<float> input(kFrames * kFrameSamples, 0.0f), output;
  for (size_t i = kToneFrom * kFrameSamples; i < input.size(); ++i)
    input[i] = kAmp * static_cast<float>(std::sin(2 * M_PI * kTone *
                                                  (i - kToneFrom * kFrameSamples) / kSampleRate));

  std::vector<InFlight> network;
  uint32_t rng = 12345;
  int lost = 0, reordered = 0, gaps = 0, played = 0;
  const Instant t0{};
  // Sender ticks at (k+1)·20 ms, once frame k has been captured; the
  // receiver's tick at 20·m + 10 ms; the device pulls 10 ms at 10·j + 5 ms.
  for (int ms = 0; ms <= (kFrames + 20) * 20; ++ms) {
    if (ms % 20 == 0 && ms / 20 >= 1 && ms / 20 <= kFrames) {
      int k = ms / 20 - 1;
      auto packet = opus_encode_frame(*encoder, std::span<const float, kFrameSamples>(
                                                    &input[k * kFrameSamples], kFrameSamples));
      ASSERT_TRUE(packet.ok());
      auto sealed = [&] {
        std::lock_guard lock(send_keys.mutex);
        return seal_frame(send_keys, lv::view(*packet));
      }();
      ASSERT_TRUE(sealed.ok());
      int delay = kNetMs;
      bool drop = false;
      if (k >= kUnrulyFrom) {
        rng = rng * 1103515245u + 12345u;
        delay += static_cast<int>((rng >> 16) % 11);  // 0..10 ms of jitter
        if (k % 10 == 4) delay += 25, ++reordered;    // overtaken by the next one
        drop = k % 10 == 7;
      }
      if (drop)
        ++lost;
      else
        network.push_back(
            {ms + delay, static_cast<uint16_t>(65500 + k), std::move(sealed).value(), k});
    }
    if (ms % 20 == 10) {
      // Deliver everything that has arrived, in arrival order.
      std::stable_sort(network.begin(), network.end(),
                       [](auto& a, auto& b) { return a.arrive_ms < b.arrive_ms; });
      while (!network.empty() && network.front().arrive_ms <= ms) {
        auto p = std::move(network.front());
        network.erase(network.begin());
        ASSERT_TRUE(receive_frame(sender_index, recv_keys, jitter, p.seq, lv::view(p.payload),
                                  t0 + std::chrono::milliseconds(ms))
                        .ok());
      }
      JitterItem item;
      {
        std::lock_guard lock(jitter.mutex);
        item = take_jitter_item(jitter);
      }
      Frame frame{};
      if (item.kind != JitterItem::Nothing) {
        auto d = opus_decode_frame(
            *decoder, 1, item.kind == JitterItem::Packet ? lv::view(item.packet) : lv::ByteView{});
        ASSERT_TRUE(d.ok());
        frame = *d;
        ++played;
        if (item.kind == JitterItem::Gap) ++gaps;
      }
      std::lock_guard lock(speaker->mutex);
      speaker->push(frame);
    }
    if (ms % 10 == 5) {
      float buf[kHalfFrame];
      device.on_data(SampleBuffer{buf, kHalfFrame});
      output.insert(output.end(), buf, buf + kHalfFrame);
    }
  }
  EXPECT_GT(reordered, 5);
  EXPECT_EQ(gaps, lost);  // every lost packet was concealed, none skipped
  EXPECT_EQ(played, kFrames);

  // Delay: the tone's onset in the device's output (device time starts at
  // 5 ms) against its onset in the input.
  size_t onset = 0;
  while (onset < output.size() && std::fabs(output[onset]) < kAmp / 2) ++onset;
  double out_ms = 5.0 + onset * 1000.0 / kSampleRate;
  double in_ms = kToneFrom * 20.0 + 0.5;  // the sine passes kAmp/2 after ~0.4 ms
  double delay = out_ms - in_ms;
  // 20 ms until the frame is captured, 30 ms network, 40 ms waiting for the
  // jitter buffer's depth of 3, 45 ms speaker queue (its start level is
  // 1,920 raised to 2,400 by the 10 ms callback; it starts at the 5 ms-offset
  // pull after the third frame) and Opus's 6.5 ms look-ahead.
  EXPECT_NEAR(delay, 20 + 30 + 40 + 45 + 6.5, 2.0) << "measured " << delay << " ms";
  RecordProperty("delay_ms", std::to_string(delay));

  // Energy and frequency over the unruly stretch.
  size_t from = static_cast<size_t>((kUnrulyFrom * 20 + 150) * kSampleRate / 1000);
  size_t n = kSampleRate * 2;
  ASSERT_LT(from + n, output.size());
  double in_rms = kAmp / std::sqrt(2.0), out_rms = rms(output, from, n);
  EXPECT_NEAR(20 * std::log10(out_rms / in_rms), 0.0, 2.0);
  RecordProperty("level_db", std::to_string(20 * std::log10(out_rms / in_rms)));
  double tone = goertzel(output, from, n, kTone);
  for (double other : {220.0, 400.0, 480.0, 660.0, 880.0, 1000.0})
    EXPECT_GT(10 * std::log10(tone / goertzel(output, from, n, other)), 20.0) << other;
}

}  // namespace
}  // namespace lorvane::calls
