// The call's audio signal path outside the devices: speech detection, the
// per-peer jitter buffer and what fills it, the Opus codec, and the sample
// queues and resampler between the device streams and the engine.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calls/keys.h"
#include "lv/bytes.h"
#include "lv/result.h"

struct OpusEncoder;
struct OpusDecoder;

namespace lorvane::calls {

inline constexpr int kSampleRate = 48000;
inline constexpr size_t kFrameSamples = 960;  // 20 ms
inline constexpr size_t kHalfFrame = 480;     // 10 ms
using Frame = std::array<float, kFrameSamples>;

// A value shared between threads behind its own mutex.
template <class T>
struct Cell {
  explicit Cell(T v = T{}) : value(std::move(v)) {}
  T get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
  std::mutex mutex;
  T value;
};

// ---- Speech detection --------------------------------------------------

struct SpeechDetector {
  std::optional<float> floor;  // dB
  uint32_t onset = 0;
  uint32_t release = 0;
  bool speaking = false;
};

// One 10 ms step; afterwards `speaking` holds the decision.
void update_speech(SpeechDetector& d, std::span<const float, kHalfFrame> samples);
// Both halves of a 20 ms frame, first then second.
void update_speech_frame(SpeechDetector& d, std::span<const float, kFrameSamples> frame);
// 10·log10(mean square + 1e-10), at least -100.
float level_db(std::span<const float> samples);

// ---- Jitter buffer -----------------------------------------------------

struct JitterBuffer {
  std::mutex mutex;
  std::optional<uint64_t> next_seq;
  std::optional<uint64_t> highest_seq;
  std::map<uint64_t, lv::Bytes> packets;
  uint64_t depth = 3;
  bool playing = false;

  size_t capacity() const { return static_cast<size_t>(4 * depth + 10); }
};

// Files a decrypted packet under its extended sequence number. The caller
// holds the buffer's lock.
void push_packet(JitterBuffer& jb, uint16_t seq, lv::Bytes plaintext);

// The playout side's one item per tick: a packet, a gap to conceal, or nothing.
struct JitterItem {
  enum Kind { Nothing, Packet, Gap } kind = Nothing;
  lv::Bytes packet;
};
JitterItem take_jitter_item(JitterBuffer& jb);  // caller holds the lock

// One received RTP packet of a remote track: check and open the frame with the
// peer's current sender index, then file it. Failed frames are dropped
// silently; the reason is returned for tests and traces only. Takes the three
// locks one after another.
lv::Status receive_frame(Cell<uint32_t>& sender_index, CallKeyStore& keys, JitterBuffer& jitter,
                         uint16_t seq, lv::ByteView payload, Instant now);

// ---- Opus ----------------------------------------------------------------

std::string opus_error_name(int code);

inline constexpr size_t kMaxOpusPacket = 400;

class Encoder {
 public:
  Encoder() = default;
  Encoder(Encoder&& o) noexcept : state_(o.state_), channels_(o.channels_) { o.state_ = nullptr; }
  Encoder& operator=(Encoder&& o) noexcept;
  ~Encoder();
  OpusEncoder* get() const { return state_; }
  int channels() const { return channels_; }

 private:
  friend lv::Result<Encoder> create_encoder();
  OpusEncoder* state_ = nullptr;
  int channels_ = 1;
};

class Decoder {
 public:
  Decoder() = default;
  Decoder(Decoder&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
  Decoder& operator=(Decoder&& o) noexcept;
  ~Decoder();
  OpusDecoder* get() const { return state_; }

 private:
  friend lv::Result<Decoder> create_decoder();
  OpusDecoder* state_ = nullptr;
};

// 48 kHz mono VoIP, 32 kbit/s, in-band FEC, 10 % expected loss.
lv::Result<Encoder> create_encoder();
// 48 kHz mono; fails with "opus decoder: {}".
lv::Result<Decoder> create_decoder();
// Encodes one 20 ms frame into at most 400 bytes.
lv::Result<lv::Bytes> opus_encode_frame(Encoder& enc, std::span<const float, kFrameSamples> frame);
// Decodes a packet, or conceals a lost one when `packet` is empty, into
// exactly 960 samples.
lv::Result<Frame> opus_decode_frame(Decoder& dec, uint8_t channels, lv::ByteView packet);

// ---- Sample queues and resampling ---------------------------------------

inline constexpr size_t kMaxQueueTarget = 14400;     // 300 ms
inline constexpr size_t kMicQueueTarget = 2880;      // 60 ms
inline constexpr size_t kSpeakerQueueTarget = 1920;  // 40 ms

// Samples between a device stream and its consumer. One mutex for all fields,
// held only for a transfer.
struct AudioQueue {
  explicit AudioQueue(size_t initial_target) : target(initial_target) {}
  std::mutex mutex;
  std::deque<float> samples;
  size_t target;
  size_t max_target = kMaxQueueTarget;
  bool started = false;

  // The rules below expect the caller to hold `mutex`.
  void raise_target(size_t n);
  void push(std::span<const float> in);
  // Takes n samples into `out` by the start/underrun rule; false yields nothing.
  bool take(size_t n, float* out);
};

// Linear interpolation between consecutive samples; the state carries over
// between calls so a stream is resampled without seams. ratio = input rate ÷
// output rate; exactly 1.0 copies.
struct Resampler {
  explicit Resampler(double r) : ratio(r) {}
  double ratio;
  double position = 0.0;
  float previous = 0.0f;
  void process(std::span<const float> in, std::vector<float>& out);
};
// A resampler for converting from one device rate to another; a rate of 0 (a
// broken device report) would never advance, so it is refused.
lv::Result<Resampler> make_resampler(double from_rate, double to_rate);

}  // namespace lorvane::calls
