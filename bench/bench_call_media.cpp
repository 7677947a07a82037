// Per-frame cost of the call's media path: capture processing, Opus encode,
// SFrame seal and open, jitter buffer, Opus decode, and the whole send and
// receive path of one 20 ms frame with ten peers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "calls/audio.h"
#include "calls/device.h"
#include "calls/keys.h"

using namespace lorvane::calls;

namespace {

// Times each stage of a call's audio path alone, then chains the stages in one tick with ten
// peers. Two stocks feed the loops: synthetic frames, and the same frames encoded in order by one
// encoder, so the later stages run on real Opus packets. Each loop walks its stock with a counter
// modulo kStock and starts over after the last entry. Processors, codecs, key stores and jitter
// buffers keep state between frames, so each benchmark creates its own before its loop.
constexpr int kPeers = 10;
constexpr int kStock = 500;  // 10 s of frames, cycled

// A voice-like signal: two harmonics with a slow wobble and a little noise.
std::vector<Frame> make_frames() {
  std::vector<Frame> out(kStock);
  // A fixed seed gives the same noise on every run, so results can be compared between runs.
  uint32_t rng = 1;
  for (int k = 0; k < kStock; ++k) {
    for (size_t i = 0; i < kFrameSamples; ++i) {
      // Time runs on across frames instead of restarting at each one, so consecutive frames join
      // up.
      double t = (k * kFrameSamples + i) / double(kSampleRate);
      rng = rng * 1664525u + 1013904223u;
      // The top 23 bits give a value from 0 up to 1, shifted and scaled to lie within 0.005 of
      // zero. The first rng value, 1015568748, gives 1983532 after the shift, about 0.236, and so
      // a noise of about -0.0026.
      double noise = ((rng >> 9) / double(1 << 23) - 0.5) * 0.01;
      double f0 = 160 + 30 * std::sin(2 * M_PI * 3 * t);
      // The peak stays below 0.2 + 0.1 + 0.005 = 0.305, well inside full scale for float samples.
      out[k][i] = static_cast<float>(0.2 * std::sin(2 * M_PI * f0 * t) +
                                     0.1 * std::sin(4 * M_PI * f0 * t) + noise);
    }
  }
  return out;
}

const std::vector<Frame>& frames() {
  // Built on the first call and then kept, since the library may run a benchmark function several
  // times while it settles on an iteration count.
  static std::vector<Frame> f = make_frames();
  return f;
}

const std::vector<lv::Bytes>& packets() {
  static std::vector<lv::Bytes> p = [] {
    auto enc = create_encoder();
    std::vector<lv::Bytes> out;
    // One encoder takes the frames in order, because Opus carries state from frame to frame.
    for (auto& f : frames()) out.push_back(*opus_encode_frame(*enc, f));
    return out;
  }();
  return p;
}

// Every store here is made from this one key, which lets a receiver open what another store
// sealed.
const lv::Bytes kCallKey(16, 0x77);

void BM_CaptureProcessing(benchmark::State& state) {
  auto apm = AudioProcessor::create();
  Frame f;
  size_t k = 0;
  for (auto _ : state) {
    // A fresh copy each time: process_capture takes a mutable span, and the stock must stay as it
    // was for later rounds.
    f = frames()[k++ % kStock];
    // Taken inside the loop, so the uncontended lock is part of the measured cost.
    std::lock_guard lock((*apm)->mutex);
    (*apm)->process_capture(std::span<float, kFrameSamples>(f).first<kHalfFrame>());
    (*apm)->process_capture(std::span<float, kFrameSamples>(f).last<kHalfFrame>());
    benchmark::DoNotOptimize(f.data());
  }
}
BENCHMARK(BM_CaptureProcessing);

void BM_RenderAnalysis(benchmark::State& state) {
  auto apm = AudioProcessor::create();
  size_t k = 0;
  for (auto _ : state) {
    // A reference is enough here, as process_render takes const samples.
    const Frame& f = frames()[k++ % kStock];
    std::lock_guard lock((*apm)->mutex);
    (*apm)->process_render(std::span<const float, kFrameSamples>(f).first<kHalfFrame>());
    (*apm)->process_render(std::span<const float, kFrameSamples>(f).last<kHalfFrame>());
  }
}
BENCHMARK(BM_RenderAnalysis);

void BM_OpusEncode(benchmark::State& state) {
  auto enc = create_encoder();
  size_t k = 0, bytes = 0;
  for (auto _ : state) {
    auto p = opus_encode_frame(*enc, frames()[k++ % kStock]);
    bytes += p->size();
    benchmark::DoNotOptimize(p);
  }
  // The mean packet size: packets of 60, 80 and 100 bytes over three iterations would report 80.
  state.counters["bytes"] = benchmark::Counter(double(bytes) / state.iterations());
}
BENCHMARK(BM_OpusEncode);

void BM_SframeSeal(benchmark::State& state) {
  CallKeyStore keys(9, lv::view(kCallKey), 1);
  size_t k = 0;
  for (auto _ : state) {
    std::lock_guard lock(keys.mutex);
    auto f = seal_frame(keys, lv::view(packets()[k++ % kStock]));
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_SframeSeal);

void BM_SframeOpen(benchmark::State& state) {
  CallKeyStore sender(9, lv::view(kCallKey), 1), receiver(9, lv::view(kCallKey), 2);
  std::vector<lv::Bytes> sealed;
  // Sealed before the loop, so that only opening is timed.
  for (auto& p : packets()) sealed.push_back(*seal_frame(sender, lv::view(p)));
  size_t k = 0;
  Instant now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::lock_guard lock(receiver.mutex);
    // The 1 names the sender's store, created with 1 above; the receiver's own number is 2.
    auto p = open_frame(receiver, 1, lv::view(sealed[k++ % kStock]), now);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SframeOpen);

void BM_JitterPushTake(benchmark::State& state) {
  JitterBuffer jb;
  uint16_t seq = 0;
  size_t k = 0;
  // Three packets go in first, then each round pushes one and takes one, so the buffer is measured
  // with a small backlog and not from empty.
  for (int i = 0; i < 3; ++i) push_packet(jb, seq++, packets()[i]);
  for (auto _ : state) {
    std::lock_guard lock(jb.mutex);
    // seq wraps from 65535 to 0 in a long run, apart from k, which picks the payload.
    push_packet(jb, seq++, packets()[k++ % kStock]);
    auto item = take_jitter_item(jb);
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_JitterPushTake);

void BM_OpusDecode(benchmark::State& state) {
  auto dec = create_decoder();
  size_t k = 0;
  for (auto _ : state) {
    auto f = opus_decode_frame(*dec, 1, lv::view(packets()[k++ % kStock]));
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_OpusDecode);

// One tick of a call with ten peers: process and encode the microphone frame,
// seal it once, and for each of ten peers open its frame, file it, take one
// item out, decode it, detect speech and mix; then analyse the mix for the
// echo canceller. (Peers' frames are sealed beforehand, by their own stores.)
void BM_SendReceiveTenPeers(benchmark::State& state) {
  auto apm = AudioProcessor::create();
  auto enc = create_encoder();
  // One store seals our frames and a single other one opens those of all ten peers, whose stores
  // are numbered from 1 to 10.
  CallKeyStore own(9, lv::view(kCallKey), 0), receiver(9, lv::view(kCallKey), 0);
  struct Peer {
    std::unique_ptr<CallKeyStore> keys;
    std::vector<lv::Bytes> sealed;
    Cell<uint32_t> index;
    JitterBuffer jitter;
    Decoder decoder;
    SpeechDetector speech;
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t p = 1; p <= kPeers; ++p) {
    auto peer = std::make_unique<Peer>();
    peer->keys = std::make_unique<CallKeyStore>(9, lv::view(kCallKey), p);
    // Each peer seals the whole stock under its own number, 5,000 frames over ten peers, all
    // before the timed loop.
    for (auto& pk : packets()) peer->sealed.push_back(*seal_frame(*peer->keys, lv::view(pk)));
    peer->index.set(p);
    peer->decoder = std::move(create_decoder()).value();
    peers.push_back(std::move(peer));
  }
  SpeechDetector me;
  Frame capture, mix, decoded;
  size_t k = 0;
  uint16_t seq = 0;
  // Read once, so the loop doesn't pay for the clock; every received frame carries the same
  // arrival time.
  Instant now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size_t i = k++ % kStock;
    // Send.
    capture = frames()[i];
    {
      std::lock_guard lock((*apm)->mutex);
      (*apm)->process_capture(std::span<float, kFrameSamples>(capture).first<kHalfFrame>());
      (*apm)->process_capture(std::span<float, kFrameSamples>(capture).last<kHalfFrame>());
    }
    // Runs on the processed samples, the same ones that are encoded next.
    update_speech_frame(me, capture);
    auto packet = opus_encode_frame(*enc, capture);
    // Starts as an error only so that it can be declared outside the lock's scope and outlive it.
    lv::Result<lv::Bytes> sealed = lv::err("");
    {
      std::lock_guard lock(own.mutex);
      sealed = seal_frame(own, lv::view(*packet));
    }
    benchmark::DoNotOptimize(sealed);
    // Receive.
    mix.fill(0.0f);
    for (auto& p : peers) {
      (void)receive_frame(p->index, receiver, p->jitter, seq, lv::view(p->sealed[i]), now);
      JitterItem item;
      {
        // Held just for the take; the item is a local, so decoding runs with the buffer unlocked.
        std::lock_guard lock(p->jitter.mutex);
        item = take_jitter_item(p->jitter);
      }
      // With nothing to play the decoder is skipped and the peer adds silence; a failed decode
      // below gives silence too.
      if (item.kind == JitterItem::Nothing) {
        decoded.fill(0.0f);
      } else {
        auto d = opus_decode_frame(p->decoder, 1, lv::view(item.packet));
        decoded = d.ok() ? *d : Frame{};
      }
      for (size_t s = 0; s < kFrameSamples; ++s) mix[s] += decoded[s];
      // Runs for silent frames as well, so each peer's detector gets one frame per tick.
      update_speech_frame(p->speech, decoded);
    }
    // All peers share one number per tick, which works because each has its own jitter buffer.
    ++seq;
    {
      // Locked anew once the mix is complete, not held since capture, so sealing and decoding run
      // without it.
      std::lock_guard lock((*apm)->mutex);
      (*apm)->process_render(std::span<const float, kFrameSamples>(mix).first<kHalfFrame>());
      (*apm)->process_render(std::span<const float, kFrameSamples>(mix).last<kHalfFrame>());
    }
    benchmark::DoNotOptimize(mix.data());
  }
}
BENCHMARK(BM_SendReceiveTenPeers);

}  // namespace

BENCHMARK_MAIN();
