/*
 * Carries call audio between RTP payloads, Opus frames and device samples, and decides when
 * someone is speaking. receive_frame opens a payload and files it in the jitter buffer;
 * take_jitter_item then yields one packet or gap per tick, and the decoder conceals a gap when it
 * is given an empty packet. AudioQueue absorbs timing differences between a device and its
 * consumer, and Resampler absorbs rate differences. The jitter and queue functions expect their
 * caller to hold the lock, while receive_frame takes its own.
 */
#include "calls/audio.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lorvane::calls {

// ---- Speech detection --------------------------------------------------

float level_db(std::span<const float> samples) {
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  // An empty span divides 0 by 1, so it reads as -100 dB, just like digital silence.
  float n = samples.empty() ? 1.0f : static_cast<float>(samples.size());
  float l = 10.0f * std::log10(sum / n + 1e-10f);
  return std::isnan(l) ? -100.0f : std::max(l, -100.0f);
}

// Hysteresis over 10 ms steps. With a floor of -60 dB, steps from -48 dB count towards speech and
// the fourth one switches it on; steps from -54 dB neither count nor reset. Once speaking, only 35
// quiet steps in a row (350 ms) switch it off.
void update_speech(SpeechDetector& d, std::span<const float, kHalfFrame> samples) {
  float l = level_db(samples);
  if (!d.floor) {
    d.floor = l;  // the first 10 ms only calibrate
    return;
  }
  float f = *d.floor;
  bool loud = l >= f + 12.0f;
  bool middle = !loud && l >= f + 6.0f;
  if (!d.speaking) {
    if (loud && l >= -50.0f) {
      if (++d.onset > 3) {
        d.speaking = true;
        d.release = 0;
      }
    } else if (!loud && !middle) {
      d.onset = 0;
    } else if (l < -56.0f) {
      d.onset = 0;
    }
  } else {
    if ((loud || middle) && l >= -56.0f) {
      d.release = 0;
    } else if (++d.release > 34) {
      d.speaking = false;
      d.onset = 0;
    }
  }
  // The floor drops to a quieter level at once but climbs at most 0.05 dB per step, 5 dB a second,
  // so speech barely lifts it while lasting background noise is slowly learned.
  d.floor = l < f ? l : std::min(f + 0.05f, l);
}

void update_speech_frame(SpeechDetector& d, std::span<const float, kFrameSamples> frame) {
  update_speech(d, frame.first<kHalfFrame>());
  update_speech(d, frame.last<kHalfFrame>());
}

// ---- Jitter buffer -----------------------------------------------------

namespace {
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }
}  // namespace

void push_packet(JitterBuffer& jb, uint16_t seq, lv::Bytes plaintext) {
  uint64_t e;
  if (!jb.highest_seq) {
    // Starting one cycle up leaves room below for packets that were sent before the first one to
    // arrive.
    e = uint64_t{seq} + 65536;
  } else {
    uint64_t h = *jb.highest_seq;
    uint64_t b = h & ~uint64_t{0xFFFF};
    // The 16-bit number is tried in the previous, current and next cycle, and the one nearest the
    // highest seen wins. With highest 131071 (65536 + 65535) and seq 2, the candidates are 2,
    // 65538 and 131074; the last is 3 away, so the wrap is followed.
    uint64_t mid = b + seq;
    e = mid;
    if (b >= 65536) {
      uint64_t low = mid - 65536;
      if (distance(low, h) <= distance(mid, h)) e = low;
    }
    uint64_t high = mid + 65536;
    if (distance(high, h) < distance(e, h)) e = high;
  }
  if (!jb.highest_seq || *jb.highest_seq < e) jb.highest_seq = e;
  if (jb.next_seq && e < *jb.next_seq) return;  // its place was played or trimmed
  jb.packets[e] = std::move(plaintext);
  // Beyond capacity (22 packets at depth 3) the oldest go, and next_seq moves past them so playout
  // doesn't wait for what was thrown away.
  while (jb.packets.size() > jb.capacity()) {
    auto first = jb.packets.begin();
    jb.next_seq = first->first + 1;
    jb.packets.erase(first);
  }
}

JitterItem take_jitter_item(JitterBuffer& jb) {
  if (!jb.playing) {
    // Playout starts, or restarts after running dry, only once `depth` packets are waiting.
    if (jb.packets.size() < jb.depth || jb.packets.empty()) return {};
    jb.playing = true;
    jb.next_seq = jb.packets.begin()->first;
  }
  if (!jb.next_seq) return {};
  auto it = jb.packets.find(*jb.next_seq);
  if (it != jb.packets.end()) {
    JitterItem item{JitterItem::Packet, std::move(it->second)};
    jb.packets.erase(it);
    ++*jb.next_seq;
    return item;
  }
  // With nothing later in store the sender may have paused, so playout stops and buffers afresh. A
  // later packet proves a loss instead: waiting for 7 while holding 8 returns Gap and moves on to
  // 8.
  if (jb.packets.empty() || jb.packets.begin()->first <= *jb.next_seq) {
    jb.playing = false;
    return {};
  }
  ++*jb.next_seq;
  return {JitterItem::Gap, {}};
}

lv::Status receive_frame(Cell<uint32_t>& sender_index, CallKeyStore& keys, JitterBuffer& jitter,
                         uint16_t seq, lv::ByteView payload, Instant now) {
  uint32_t index = sender_index.get();
  lv::Result<lv::Bytes> plain = lv::err("");
  {
    std::lock_guard lock(keys.mutex);
    // Opening happens under the key lock alone, so playout isn't kept off the jitter buffer during
    // decryption.
    plain = open_frame(keys, index, payload, now);
  }
  if (!plain) return std::move(plain).error();
  std::lock_guard lock(jitter.mutex);
  push_packet(jitter, seq, std::move(plain).value());
  return {};
}

// ---- Opus ----------------------------------------------------------------

std::string opus_error_name(int code) {
  if (code < -7) code = -200;
  switch (code) {
    case 0:
      return "Ok";
    case -1:
      return "BadArg";
    case -2:
      return "BufferTooSmall";
    case -3:
      return "Internal";
    case -4:
      return "InvalidPacket";
    case -5:
      return "Unimplemented";
    case -6:
      return "InvalidState";
    case -7:
      return "AllocFail";
    default:
      return "Unknown";
  }
}

Encoder& Encoder::operator=(Encoder&& o) noexcept {
  if (this != &o) {
    // The state comes from malloc in create_encoder, so it is released with free and not
    // opus_encoder_destroy.
    std::free(state_);
    state_ = o.state_;
    channels_ = o.channels_;
    o.state_ = nullptr;
  }
  return *this;
}
Encoder::~Encoder() { std::free(state_); }

Decoder& Decoder::operator=(Decoder&& o) noexcept {
  if (this != &o) {
    opus_decoder_destroy(state_);
    state_ = o.state_;
    o.state_ = nullptr;
  }
  return *this;
}
Decoder::~Decoder() {
  if (state_) opus_decoder_destroy(state_);
}

lv::Result<Encoder> create_encoder() {
  int size = opus_encoder_get_size(1);
  if (size <= 0) return lv::err("opus encoder: Internal");
  Encoder enc;
  enc.state_ = static_cast<OpusEncoder*>(std::malloc(static_cast<size_t>(size)));
  if (!enc.state_) return lv::err("opus encoder: AllocFail");
  int rc = opus_encoder_init(enc.state_, kSampleRate, 1, OPUS_APPLICATION_VOIP);
  if (rc < 0) return lv::err("opus encoder: " + opus_error_name(rc));
  enc.channels_ = 1;
  // All three settings are applied before the first result is checked; on failure the destructor
  // of `enc` releases the state.
  for (int r : {opus_encoder_ctl(enc.state_, OPUS_SET_BITRATE(32000)),
                opus_encoder_ctl(enc.state_, OPUS_SET_INBAND_FEC(1)),
                opus_encoder_ctl(enc.state_, OPUS_SET_PACKET_LOSS_PERC(10))}) {
    if (r < 0) return lv::err("opus: " + opus_error_name(r));
  }
  return enc;
}

lv::Result<Decoder> create_decoder() {
  int rc = 0;
  OpusDecoder* st = opus_decoder_create(kSampleRate, 1, &rc);
  if (!st || rc < 0) {
    if (st) opus_decoder_destroy(st);
    return lv::err("opus decoder: " + opus_error_name(rc < 0 ? rc : OPUS_ALLOC_FAIL));
  }
  Decoder dec;
  dec.state_ = st;
  return dec;
}

lv::Result<lv::Bytes> opus_encode_frame(Encoder& enc, std::span<const float, kFrameSamples> frame) {
  lv::Bytes out(kMaxOpusPacket);
  int n =
      opus_encode_float(enc.get(), frame.data(), static_cast<int>(kFrameSamples) / enc.channels(),
                        out.data(), static_cast<opus_int32>(out.size()));
  if (n < 0) return lv::err("opus encode: " + opus_error_name(n));
  out.resize(static_cast<size_t>(n));
  return out;
}

lv::Result<Frame> opus_decode_frame(Decoder& dec, uint8_t channels, lv::ByteView packet) {
  if (channels == 0) channels = 1;
  Frame out{};
  int per_channel = static_cast<int>(kFrameSamples) / channels;
  int n = opus_decode_float(dec.get(), packet.empty() ? nullptr : packet.data(),
                            static_cast<opus_int32>(packet.size()), out.data(), per_channel, 0);
  if (n < 0) return lv::err("opus decode: " + opus_error_name(n));
  size_t total = std::min(static_cast<size_t>(n) * channels, kFrameSamples);
  // A packet shorter than 20 ms leaves a silent tail: 480 decoded mono samples are followed by 480
  // zeros.
  std::fill(out.begin() + static_cast<ptrdiff_t>(total), out.end(), 0.0f);
  return out;
}

// ---- Sample queues and resampling ---------------------------------------

void AudioQueue::raise_target(size_t n) {
  target = std::min(max_target, std::max(target, n + 1920));
}

void AudioQueue::push(std::span<const float> in) {
  samples.insert(samples.end(), in.begin(), in.end());
  // Bounds the delay when the consumer falls behind. At a target of 1920, passing 13440 samples
  // drops the oldest until 3840 remain.
  if (samples.size() > 2 * target + 9600) {
    size_t keep = target + 1920;
    samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(samples.size() - keep));
  }
}

bool AudioQueue::take(size_t n, float* out) {
  if (!started) {
    if (samples.size() < std::max(n, target)) return false;
    started = true;
  } else if (samples.size() < n) {
    // An underrun stops delivery until the queue refills to a target 960 samples (20 ms) higher,
    // trading delay for fewer dropouts. Samples already queued stay.
    started = false;
    target = std::min(max_target, target + 960);
    return false;
  }
  std::copy_n(samples.begin(), n, out);
  samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(n));
  return true;
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  if (ratio == 1.0) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // `position` is the next output's place between `previous` and `x`, in input samples. At ratio 2
  // every second input yields one output; at 0.5 each yields two. Interpolating towards `x` delays
  // the stream by one input sample.
  for (float x : in) {
    while (position < 1.0) {
      out.push_back(previous + static_cast<float>(position) * (x - previous));
      position += ratio;
    }
    position -= 1.0;
    previous = x;
  }
}

lv::Result<Resampler> make_resampler(double from_rate, double to_rate) {
  for (double r : {from_rate, to_rate})
    if (!(r > 0.0) || !std::isfinite(r))
      return lv::err("sample rate " + std::to_string(static_cast<long long>(r)) + " isn't usable");
  return Resampler(from_rate / to_rate);
}

}  // namespace lorvane::calls
