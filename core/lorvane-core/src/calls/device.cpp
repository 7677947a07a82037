/*
 * Moves call audio between sound devices and the 48 kHz mono queues the call reads and fills.
 * Streams are opened through an AudioHost, either PortAudio or a scripted one that plays prepared
 * bytes and records output, falling back across devices and buffer sizes. A detached worker thread
 * owns a call's streams: it reports once whether they opened, then polls for changed device
 * choices. The capture and playout objects share its queues, one audio processor and a run flag,
 * and stopping that flag ends the worker. WAV reading and writing, the speaker and microphone
 * tests and call volumes are handled here too.
 */
#include "calls/device.h"

#include <fcntl.h>
#include <portaudio.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "calls/engine.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace lorvane::calls {
namespace {

using Clock = std::chrono::steady_clock;

// Sound-device problems go to the standard error stream only.
void device_note(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Linux accepts at most 15 characters here; a longer name is refused and the thread keeps its old
// one.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string tried_text(const std::vector<std::string>& tried) {
  return tried.empty() ? std::string("no audio devices were found") : join(tried, "; ");
}

// Must list exactly the formats that read_sample and write_sample convert. Any other format would
// read as zeros and leave output bytes untouched, so try_attempt refuses it up front.
bool format_supported(SampleFormat f) {
  return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::I32 ||
         f == SampleFormat::U16;
}

// Maps one device sample to a float in -1 to 1: I16 16384 becomes 0.5 and U16 32768 becomes 0. The
// memcpy calls are needed because `p` may not be aligned for the type.
float read_sample(SampleFormat f, const uint8_t* p) {
  switch (f) {
    case SampleFormat::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleFormat::I16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case SampleFormat::I32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      // Scaled as a double, so the only rounding is the final step to float, which can't hold all
      // 32 bits.
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
    case SampleFormat::U16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(static_cast<int>(v) - 32768) * (1.0f / 32768.0f);
    }
    default:
      return 0.0f;
  }
}

int16_t to_i16(float x) {
  // std::clamp passes NaN through, and converting NaN to an integer is undefined, so it becomes
  // silence first.
  if (std::isnan(x)) return 0;
  // Full scale is lopsided: 1.0 would give 32768, one more than int16_t holds, so it is clamped to
  // 32767, while -1.0 fits exactly as -32768.
  float y = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(y);  // truncates toward zero
}

void write_sample(SampleFormat f, float x, uint8_t* p) {
  switch (f) {
    case SampleFormat::F32:
      std::memcpy(p, &x, 4);
      break;
    case SampleFormat::I16: {
      int16_t v = to_i16(x);
      std::memcpy(p, &v, 2);
      break;
    }
    case SampleFormat::I32: {
      int32_t v = 0;
      if (!std::isnan(x)) {
        // The limits are compared as doubles before the cast, since 1.0 scales to 2147483648,
        // which is out of range for int32_t. Float couldn't tell that value from 2147483647.
        double y = static_cast<double>(x) * 2147483648.0;
        v = y >= 2147483647.0    ? INT32_MAX
            : y <= -2147483648.0 ? INT32_MIN
                                 : static_cast<int32_t>(y);
      }
      std::memcpy(p, &v, 4);
      break;
    }
    case SampleFormat::U16: {
      // Shifts the signed range up by half: silence becomes 32768, and the lowest sample, -32768,
      // becomes 0.
      uint16_t v = static_cast<uint16_t>(static_cast<int>(to_i16(x)) + 32768);
      std::memcpy(p, &v, 2);
      break;
    }
    default:
      break;
  }
}

// Silence in U8 and U16 is the middle of the range, not zero; zeroed bytes there would mean a full
// negative swing. The signed and float formats are silent at zero.
void fill_silence(SampleFormat f, uint8_t* p, size_t samples) {
  size_t sz = sample_format_size(f);
  if (f == SampleFormat::U16 || f == SampleFormat::U8) {
    for (size_t i = 0; i < samples; ++i) {
      if (f == SampleFormat::U8)
        p[i] = 0x80;
      else
        write_sample(f, 0.0f, p + i * sz);
    }
  } else {
    std::memset(p, 0, samples * sz);
  }
}

}  // namespace

const char* sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I24:
      return "i24";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::I64:
      return "i64";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::U24:
      return "u24";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::U64:
      return "u64";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
    case SampleFormat::DsdU8:
      return "dsdu8";
    case SampleFormat::DsdU16:
      return "dsdu16";
    case SampleFormat::DsdU32:
      return "dsdu32";
  }
  return "unknown";
}

// Bytes per sample in an interleaved buffer, with the 24-bit formats packed into three. Callers
// multiply this by channel and sample counts to find offsets, so it has to match the layout the
// host delivers.
size_t sample_format_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
    case SampleFormat::DsdU8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::DsdU16:
      return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
      return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
    case SampleFormat::DsdU32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 4;
}

// ---- Stream data callbacks ---------------------------------------------------

void InputStreamState::on_data(SampleBuffer buf) {
  // Runs on the host's audio callback. Channels are averaged rather than summed so that a stereo
  // signal can't exceed full scale: 0.8 and 0.6 give 0.7.
  size_t sz = sample_format_size(format);
  size_t frames = channels ? buf.samples / channels : 0;
  const uint8_t* p = static_cast<const uint8_t*>(buf.data);
  // Clearing keeps the vectors' capacity, so later callbacks of the same size normally allocate
  // nothing.
  mono.clear();
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += read_sample(format, p + (i * channels + c) * sz);
    mono.push_back(sum / static_cast<float>(channels));
  }
  resampled.clear();
  resampler.process(mono, resampled);
  // The lock is taken only after mixing and resampling, which keeps the consumer's wait short.
  // raise_target comes first because the push limit is derived from the target.
  std::lock_guard lock(queue->mutex);
  queue->raise_target(resampled.size());
  queue->push(resampled);
}

void OutputStreamState::on_data(SampleBuffer buf) {
  size_t sz = sample_format_size(format);
  // `n` counts frames, not samples: one mono value is written to all channels of a frame. A
  // channel count of zero gives no frames and avoids the division.
  size_t n = channels ? buf.samples / channels : 0;
  {
    std::lock_guard lock(queue->mutex);
    // The target is kept in 48 kHz samples, so the device's request is converted first: 441 frames
    // at 44100 Hz become 480. try_attempt refuses a rate of 0, which would divide by zero here.
    queue->raise_target(static_cast<size_t>(static_cast<uint64_t>(n) * 48000 / rate));
    float unit[kHalfFrame];
    // The queue is drained in 10 ms units whatever the device asks for, and `pending` keeps the
    // resampled surplus for the next callback. If a unit isn't available the loop ends and the
    // rest of this buffer plays as silence.
    while (pending.size() < n) {
      if (!queue->take(kHalfFrame, unit)) break;
      unit_out.clear();
      resampler.process(std::span<const float>(unit, kHalfFrame), unit_out);
      pending.insert(pending.end(), unit_out.begin(), unit_out.end());
    }
  }
  uint8_t* p = static_cast<uint8_t*>(buf.data);
  for (size_t i = 0; i < n; ++i) {
    float x = 0.0f;
    if (!pending.empty()) {
      x = pending.front();
      pending.pop_front();
    }
    for (size_t c = 0; c < channels; ++c) write_sample(format, x, p + (i * channels + c) * sz);
  }
}

// ---- Devices, labels, fallback -------------------------------------------------

std::string device_name(const Device& d) {
  auto n = d.name();
  return n ? *n : std::string("an unnamed device");
}

// This label is also a device's identity: saved choices are compared with it in
// open_stream_with_fallback, and list_audio_devices hands it out as the id. Changing its form
// would stop stored choices from matching.
std::string device_label(const Device& d) { return d.host_name() + ": " + device_name(d); }

// The default device comes first so that it is the first fallback. It appears again in the full
// list and is skipped there by name; unnamed devices are always kept. If the host can't enumerate,
// the default alone is returned.
std::vector<DevicePtr> list_devices_default_first(AudioHost& host, Direction dir) {
  std::vector<DevicePtr> out;
  std::optional<std::string> default_name;
  if (DevicePtr def = host.default_device(dir)) {
    default_name = def->name();
    out.push_back(def);
  }
  auto all = host.devices(dir);
  if (!all) return out;
  for (auto& d : *all) {
    if (!d->supports(dir)) continue;
    if (default_name) {
      auto n = d->name();
      if (n && *n == *default_name) continue;
    }
    out.push_back(d);
  }
  return out;
}

namespace {

// One try at one device with one buffer setting: check the format, set up conversion, build the
// stream and start it. A stream that builds but won't play counts as a failure too, so the caller
// can move on to its next setting.
lv::Result<std::unique_ptr<Stream>> try_attempt(Device& dev, Direction dir, const DeviceConfig& cfg,
                                                std::optional<uint32_t> fixed,
                                                const std::shared_ptr<AudioQueue>& queue) {
  if (!format_supported(cfg.format))
    return lv::err(std::string("sample format ") + sample_format_name(cfg.format) +
                   " isn't supported");
  StreamRequest req{cfg.channels, cfg.sample_rate, fixed, cfg.format};
  if (cfg.channels == 0) return lv::err("the device reports no channels");
  DataCallback data;
  ErrorCallback error;
  if (dir == Direction::Input) {
    // Microphones convert from the device rate to 48 kHz, speakers the other way. make_resampler
    // also rejects unusable rates here, before a callback could divide by one.
    Resampler rs = LV_TRY(make_resampler(cfg.sample_rate, kSampleRate));
    auto st = std::make_shared<InputStreamState>(
        InputStreamState{queue, cfg.channels, cfg.format, rs, {}, {}});
    // Reserved ahead so that buffers of up to 8192 frames don't make the audio callback allocate
    // for the mix.
    st->mono.reserve(8192);
    st->resampled.reserve(16384);
    // The callback holds a share of the state, so the queue, resampler and buffers live as long as
    // the stream keeps its callback.
    data = [st](SampleBuffer b) { st->on_data(b); };
    error = [](const std::string& e) { device_note("microphone: " + e); };
  } else {
    Resampler rs = LV_TRY(make_resampler(kSampleRate, cfg.sample_rate));
    auto st = std::make_shared<OutputStreamState>(
        OutputStreamState{queue, cfg.channels, cfg.sample_rate, cfg.format, rs, {}, {}});
    data = [st](SampleBuffer b) { st->on_data(b); };
    error = [](const std::string& e) { device_note("speakers: " + e); };
  }
  auto stream = LV_TRY(dev.build_stream(dir, req, std::move(data), std::move(error)));
  LV_CHECK(stream->play());
  return stream;
}

}  // namespace

// Tries the wanted device first, then the others in default-first order, and returns the first
// stream that plays. A wanted label that matches nothing is skipped without an entry in `tried`.
// When everything fails the result is null and `tried` holds one line per device.
std::unique_ptr<Stream> open_stream_with_fallback(AudioHost& host, Direction dir,
                                                  const std::optional<std::string>& wanted,
                                                  std::shared_ptr<AudioQueue> queue,
                                                  std::vector<std::string>& tried) {
  auto devices = list_devices_default_first(host, dir);
  std::vector<std::pair<DevicePtr, std::string>> candidates;
  candidates.reserve(devices.size());
  for (auto& d : devices) candidates.emplace_back(d, device_label(*d));
  if (wanted) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const auto& c) { return c.second == *wanted; });
    // Rotating only the part up to the match moves it to the front and keeps the order of the
    // others: A, B, C with C wanted becomes C, A, B.
    if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
  }
  for (auto& [dev, label] : candidates) {
    std::string error;
    if (!dev->supports(dir)) {
      error = dir == Direction::Input ? "Device does not support input"
                                      : "Device does not support output";
    } else if (auto cfg = dev->default_config(dir); !cfg) {
      error = cfg.error().text();
    } else {
      std::vector<std::optional<uint32_t>> attempts;
      // A fixed 10 ms buffer is tried first, fitted into the device's range: 480 frames at 48000
      // Hz, 441 at 44100. If that fails, the second attempt leaves the size to the device.
      if (cfg->buffer_range)
        attempts.push_back(std::clamp<uint32_t>(cfg->sample_rate / 100, cfg->buffer_range->min,
                                                cfg->buffer_range->max));
      attempts.push_back(std::nullopt);
      for (auto fixed : attempts) {
        auto s = try_attempt(*dev, dir, *cfg, fixed, queue);
        if (s) return std::move(s).value();
        // A later attempt overwrites the earlier error, so `tried` shows the reason the last
        // setting failed.
        error = s.error().text();
      }
    }
    tried.push_back(label + ": " + error);
  }
  return nullptr;
}

// ---- PortAudio host -------------------------------------------------------------

namespace {

// PortAudio's calls other than the stream callbacks are not thread-safe.
std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

// PortAudio is initialised on first use and the outcome is kept for the life of the process, so a
// failure isn't retried. Callers hold pa_mutex.
bool pa_ready() {
  static bool ok = [] { return Pa_Initialize() == paNoError; }();
  return ok;
}

class PaStreamHandle : public Stream {
 public:
  PaStreamHandle(Direction dir, uint16_t channels, DataCallback data)
      : dir_(dir), channels_(channels), data_(std::move(data)) {}
  // Stopping waits until PortAudio is done with the callback. This runs before the members are
  // destroyed, so `data_` still exists for a callback in progress. The callback never takes
  // pa_mutex and can't deadlock with this lock.
  ~PaStreamHandle() override {
    std::lock_guard lock(pa_mutex());
    if (stream_) {
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
  }
  lv::Status play() override {
    std::lock_guard lock(pa_mutex());
    PaError e = Pa_StartStream(stream_);
    if (e != paNoError) return lv::err(Pa_GetErrorText(e));
    return {};
  }
  // PortAudio counts frames while SampleBuffer counts samples over all channels, so 480 stereo
  // frames are passed on as 960. A null buffer is skipped and the stream carries on.
  static int callback(const void* in, void* out, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    size_t samples = static_cast<size_t>(frames) * self->channels_;
    if (self->dir_ == Direction::Input) {
      // The const is cast away only because SampleBuffer serves both directions;
      // InputStreamState::on_data just reads the data.
      if (in) self->data_(SampleBuffer{const_cast<void*>(in), samples});
    } else if (out) {
      self->data_(SampleBuffer{out, samples});
    }
    return paContinue;
  }
  PaStream* stream_ = nullptr;

 private:
  Direction dir_;
  uint16_t channels_;
  DataCallback data_;
};

// default_config of PaDevice offers F32 only, so streams opened through open_stream_with_fallback
// take the default branch.
PaSampleFormat pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return paInt16;
    case SampleFormat::I32:
      return paInt32;
    case SampleFormat::I24:
      return paInt24;
    case SampleFormat::I8:
      return paInt8;
    case SampleFormat::U8:
      return paUInt8;
    default:
      return paFloat32;
  }
}

class PaDevice : public Device {
 public:
  // Copies what it needs from PortAudio's own tables while the caller holds pa_mutex. For an index
  // without info the channel counts stay 0, so supports() says no in both directions.
  explicit PaDevice(PaDeviceIndex index) : index_(index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) return;
    if (info->name) name_ = info->name;
    if (const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi); api && api->name)
      host_ = api->name;
    max_in_ = info->maxInputChannels;
    max_out_ = info->maxOutputChannels;
    rate_ = info->defaultSampleRate;
    latency_in_ = info->defaultLowInputLatency;
    latency_out_ = info->defaultLowOutputLatency;
  }
  std::string host_name() const override { return host_; }
  std::optional<std::string> name() const override { return name_; }
  bool supports(Direction d) const override {
    return d == Direction::Input ? max_in_ > 0 : max_out_ > 0;
  }
  lv::Result<DeviceConfig> default_config(Direction d) const override {
    int max = d == Direction::Input ? max_in_ : max_out_;
    if (max <= 0) return lv::err("the device has no channels in this direction");
    DeviceConfig c;
    c.sample_rate = static_cast<uint32_t>(rate_);
    // At most two channels are opened, even on interfaces with many more, since the call itself is
    // mono.
    c.channels = static_cast<uint16_t>(std::min(max, 2));
    c.format = SampleFormat::F32;  // PortAudio converts from the device's own format
    c.buffer_range = BufferRange{16, 8192};
    return c;
  }
  lv::Result<std::unique_ptr<Stream>> build_stream(Direction d, const StreamRequest& req,
                                                   DataCallback data, ErrorCallback) override {
    std::lock_guard lock(pa_mutex());
    PaStreamParameters p{};
    p.device = index_;
    p.channelCount = req.channels;
    p.sampleFormat = pa_format(req.format);
    p.suggestedLatency = d == Direction::Input ? latency_in_ : latency_out_;
    // The handle's address is given to PortAudio as the callback's user pointer. It lives on the
    // heap, so moving the unique_ptr to the caller leaves that address valid.
    auto handle = std::make_unique<PaStreamHandle>(d, req.channels, std::move(data));
    unsigned long fpb = req.fixed_buffer ? *req.fixed_buffer : paFramesPerBufferUnspecified;
    PaError e = Pa_OpenStream(&handle->stream_, d == Direction::Input ? &p : nullptr,
                              d == Direction::Output ? &p : nullptr, req.sample_rate, fpb, paNoFlag,
                              &PaStreamHandle::callback, handle.get());
    if (e != paNoError) {
      handle->stream_ = nullptr;
      return lv::err(Pa_GetErrorText(e));
    }
    return std::unique_ptr<Stream>(std::move(handle));
  }

 private:
  PaDeviceIndex index_;
  std::string host_ = "PortAudio";
  std::optional<std::string> name_;
  int max_in_ = 0, max_out_ = 0;
  double rate_ = 48000, latency_in_ = 0.02, latency_out_ = 0.02;
};

class PaHost : public AudioHost {
 public:
  DevicePtr default_device(Direction d) override {
    std::lock_guard lock(pa_mutex());
    if (!pa_ready()) return nullptr;
    PaDeviceIndex i =
        d == Direction::Input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (i == paNoDevice) return nullptr;
    return std::make_shared<PaDevice>(i);
  }
  std::optional<std::vector<DevicePtr>> devices(Direction d) override {
    std::lock_guard lock(pa_mutex());
    if (!pa_ready()) return std::nullopt;
    PaDeviceIndex n = Pa_GetDeviceCount();
    // A negative count is a PortAudio error. It is returned as nullopt, which
    // list_devices_default_first treats differently from an empty list only in that no enumeration
    // took place.
    if (n < 0) return std::nullopt;
    std::vector<DevicePtr> out;
    for (PaDeviceIndex i = 0; i < n; ++i) {
      auto dev = std::make_shared<PaDevice>(i);
      if (dev->supports(d)) out.push_back(dev);
    }
    return out;
  }
};

std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}
// The current host, created on first use so that PortAudio isn't touched before audio is needed.
// Read and write it only under host_mutex.
std::shared_ptr<AudioHost>& host_slot() {
  static std::shared_ptr<AudioHost> h;
  return h;
}

}  // namespace

std::shared_ptr<AudioHost> make_portaudio_host() { return std::make_shared<PaHost>(); }

// Returns a shared pointer, so a call in progress keeps its host even if set_audio_host swaps in
// another. Setting null makes the next call here build a new PortAudio host.
std::shared_ptr<AudioHost> audio_host() {
  std::lock_guard lock(host_mutex());
  if (!host_slot()) host_slot() = make_portaudio_host();
  return host_slot();
}

void set_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(host_mutex());
  host_slot() = std::move(host);
}

// ---- Scripted host -------------------------------------------------------------

struct ScriptedAudioHost::Core {
  std::mutex mutex;
  Direction dir;
  StreamRequest req;
  DataCallback data;
  ErrorCallback error;
  size_t device = 0;
  bool playing = false, dead = false;
  double due = 0.0;
  std::vector<uint8_t> buffer;
  std::thread clock;
  std::atomic<bool> stop{false};
};

// A scripted device. It refers to the host weakly because the host owns it, and a strong pointer
// back would keep both alive. `built`, `requests`, `source_pos` and `recorded` are guarded by the
// host's mutex and carry over from one stream on the device to the next.
class ScriptedAudioHost::Dev : public Device {
 public:
  Dev(std::weak_ptr<ScriptedAudioHost> host, size_t index, ScriptedDevice script)
      : host_(std::move(host)), index_(index), script_(std::move(script)) {}
  std::string host_name() const override { return script_.host; }
  std::optional<std::string> name() const override { return script_.name; }
  bool supports(Direction d) const override {
    return d == Direction::Input ? script_.input : script_.output;
  }
  lv::Result<DeviceConfig> default_config(Direction) const override { return script_.config; }
  lv::Result<std::unique_ptr<Stream>> build_stream(Direction d, const StreamRequest& req,
                                                   DataCallback data, ErrorCallback error) override;

  // Runs the stream's callback for `span` of device time.
  void run_for(Core& c, std::chrono::microseconds span);

  std::weak_ptr<ScriptedAudioHost> host_;
  size_t index_;
  ScriptedDevice script_;
  size_t built = 0;
  size_t source_pos = 0;
  std::vector<StreamRequest> requests;
  std::vector<uint8_t> recorded;
};

namespace {

class ScriptedStream : public Stream {
 public:
  ScriptedStream(std::shared_ptr<ScriptedAudioHost::Core> core, std::function<void()> on_close,
                 std::string play_error, std::function<void()> start_clock)
      : core_(std::move(core)),
        on_close_(std::move(on_close)),
        play_error_(std::move(play_error)),
        start_clock_(std::move(start_clock)) {}
  ~ScriptedStream() override {
    // The clock thread is joined before the lock is taken, because it takes the same lock in
    // run_for and would otherwise never finish. on_close comes last, when no callback can add to
    // the recording any more.
    core_->stop = true;
    if (core_->clock.joinable()) core_->clock.join();
    {
      std::lock_guard lock(core_->mutex);
      core_->playing = false;
      core_->dead = true;
    }
    on_close_();
  }
  lv::Status play() override {
    if (!play_error_.empty()) return lv::err(play_error_);
    {
      std::lock_guard lock(core_->mutex);
      core_->playing = true;
    }
    // Starts the clock thread of a realtime host. try_attempt plays each stream once, which this
    // relies on: assigning over a joinable std::thread ends the process.
    if (start_clock_) start_clock_();
    return {};
  }

 private:
  std::shared_ptr<ScriptedAudioHost::Core> core_;
  std::function<void()> on_close_;
  std::string play_error_;
  std::function<void()> start_clock_;
};

}  // namespace

lv::Result<std::unique_ptr<Stream>> ScriptedAudioHost::Dev::build_stream(Direction d,
                                                                         const StreamRequest& req,
                                                                         DataCallback data,
                                                                         ErrorCallback error) {
  auto host = host_.lock();
  if (!host) return lv::err("the host is gone");
  {
    std::lock_guard lock(host->mutex_);
    // Counted and logged before the scripted failures, so refused attempts show up in
    // streams_built and requests as well.
    ++built;
    requests.push_back(req);
  }
  if (!script_.build_error.empty()) return lv::err(script_.build_error);
  // Fails only requests with a fixed size, which lets a script exercise the second attempt in
  // open_stream_with_fallback.
  if (req.fixed_buffer && !script_.fail_fixed_buffer.empty())
    return lv::err(script_.fail_fixed_buffer);
  auto core = std::make_shared<Core>();
  core->dir = d;
  core->req = req;
  core->data = std::move(data);
  core->error = std::move(error);
  core->device = index_;
  {
    std::lock_guard lock(host->mutex_);
    host->cores_.push_back(core);
  }
  std::weak_ptr<ScriptedAudioHost> weak = host_;
  size_t index = index_;
  // Writes the recording when an output stream closes. The data is copied under the host's lock
  // and the file is written after it is released. As `recorded` keeps growing across streams,
  // closing a later one writes the earlier sound again along with the new.
  auto on_close = [weak, index, d]() {
    auto h = weak.lock();
    if (!h || d != Direction::Output) return;
    std::string path;
    std::vector<uint8_t> raw;
    DeviceConfig cfg;
    {
      std::lock_guard lock(h->mutex_);
      auto& dev = *h->devices_[index];
      path = dev.script_.record_path;
      raw = dev.recorded;
      if (dev.script_.config) cfg = *dev.script_.config;
    }
    if (path.empty()) return;
    size_t sz = sample_format_size(cfg.format);
    std::vector<float> f(raw.size() / sz);
    for (size_t i = 0; i < f.size(); ++i) f[i] = read_sample(cfg.format, raw.data() + i * sz);
    auto st = write_wav_f32(path, cfg.sample_rate, cfg.channels, f);
    if (!st) device_note("speakers: " + st.error().text());
  };
  std::function<void()> start_clock;
  if (host->realtime_) {
    // A raw pointer is enough for the core, since ScriptedStream joins this thread before giving
    // up its share. The device is held by a shared pointer for as long as the thread runs.
    Core* raw = core.get();
    auto self = host->devices_[index_];
    start_clock = [raw, self]() {
      raw->clock = std::thread([raw, self]() {
        auto period = std::chrono::milliseconds(10);
        auto next = Clock::now();
        while (!raw->stop) {
          // Each deadline is derived from the previous one, not from the current time, so late
          // wake-ups don't add up to drift.
          next += period;
          std::this_thread::sleep_until(next);
          self->run_for(*raw, period);
        }
      });
    };
  }
  return std::unique_ptr<Stream>(
      std::make_unique<ScriptedStream>(core, on_close, script_.play_error, start_clock));
}

// Plays `span` of device time: calls the stream's callback once for each whole buffer that has
// come due. The callback runs under the stream's lock, so it must not close its own stream.
void ScriptedAudioHost::Dev::run_for(Core& c, std::chrono::microseconds span) {
  auto host = host_.lock();
  if (!host) return;
  std::lock_guard lock(c.mutex);
  if (!c.playing || c.dead) return;
  uint32_t rate = c.req.sample_rate;
  size_t fpb = c.req.fixed_buffer ? *c.req.fixed_buffer : std::max<uint32_t>(1, rate / 100);
  SampleFormat fmt = c.req.format;
  size_t sz = sample_format_size(fmt);
  size_t n = fpb * c.req.channels;
  // Partial buffers carry over. At 44100 Hz with 480-frame buffers, 10 ms adds 441 frames and
  // delivers nothing; the next 10 ms makes 882, which delivers one buffer and leaves 402.
  c.due += static_cast<double>(span.count()) * rate / 1e6;
  while (c.due >= static_cast<double>(fpb)) {
    c.due -= static_cast<double>(fpb);
    c.buffer.assign(n * sz, 0);
    // Prepares both directions: input past the end of the source stays silent, and output the
    // callback leaves untouched is recorded as silence.
    fill_silence(fmt, c.buffer.data(), n);
    if (c.dir == Direction::Input) {
      // The host's lock is taken inside the stream's lock. Code that needs both must keep this
      // order, which is why pump, open_streams and fail_stream let go of the host's lock before
      // touching a stream.
      std::lock_guard hl(host->mutex_);
      // The inner minimum keeps the subtraction from wrapping below zero. The source plays once
      // without looping, and a stream reopened on this device goes on where the last one stopped.
      size_t bytes = std::min(c.buffer.size(),
                              script_.source.size() - std::min(script_.source.size(), source_pos));
      std::memcpy(c.buffer.data(), script_.source.data() + source_pos, bytes);
      source_pos += bytes;
    }
    c.data(SampleBuffer{c.buffer.data(), n});
    if (c.dir == Direction::Output) {
      std::lock_guard hl(host->mutex_);
      recorded.insert(recorded.end(), c.buffer.begin(), c.buffer.end());
    }
  }
}

ScriptedAudioHost::~ScriptedAudioHost() = default;

size_t ScriptedAudioHost::add(ScriptedDevice d, bool default_input, bool default_output) {
  std::lock_guard lock(mutex_);
  size_t i = devices_.size();
  // weak_from_this needs the host to be owned by a shared_ptr already. Without that the device
  // gets an empty reference and build_stream reports that the host is gone.
  devices_.push_back(std::make_shared<Dev>(weak_from_this(), i, std::move(d)));
  if (default_input) default_in_ = i;
  if (default_output) default_out_ = i;
  return i;
}

DevicePtr ScriptedAudioHost::default_device(Direction d) {
  std::lock_guard lock(mutex_);
  auto& slot = d == Direction::Input ? default_in_ : default_out_;
  if (!slot) return nullptr;
  return devices_[*slot];
}

std::optional<std::vector<DevicePtr>> ScriptedAudioHost::devices(Direction d) {
  std::lock_guard lock(mutex_);
  // Mimics a host that can't list its devices; the default device stays reachable through
  // default_device.
  if (!enumerable) return std::nullopt;
  std::vector<DevicePtr> out;
  for (auto& dev : devices_)
    if (dev->supports(d)) out.push_back(dev);
  return out;
}

// Advances the live streams by hand, for tests without a clock. Streams are gathered as shared
// pointers first, so none can vanish midway, and run after the host's lock is released, because
// run_for takes it itself.
void ScriptedAudioHost::pump(std::chrono::microseconds span) {
  std::vector<std::pair<std::shared_ptr<Core>, std::shared_ptr<Dev>>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : cores_)
      if (auto c = w.lock()) live.emplace_back(c, devices_[c->device]);
  }
  for (auto& [core, dev] : live) dev->run_for(*core, span);
}

size_t ScriptedAudioHost::open_streams() const {
  std::vector<std::shared_ptr<Core>> live;
  {
    std::lock_guard lock(mutex_);  // never held together with a stream's own lock
    for (auto& w : cores_)
      if (auto c = w.lock()) live.push_back(c);
  }
  size_t n = 0;
  for (auto& c : live) {
    std::lock_guard cl(c->mutex);
    // Counts streams that are neither closed nor failed, including any that were built but not
    // started.
    if (!c->dead) ++n;
  }
  return n;
}

size_t ScriptedAudioHost::streams_built(size_t device) const {
  std::lock_guard lock(mutex_);
  return devices_.at(device)->built;
}

std::vector<StreamRequest> ScriptedAudioHost::requests(size_t device) const {
  std::lock_guard lock(mutex_);
  return devices_.at(device)->requests;
}

std::vector<uint8_t> ScriptedAudioHost::recorded(size_t device) const {
  std::lock_guard lock(mutex_);
  return devices_.at(device)->recorded;
}

void ScriptedAudioHost::fail_stream(size_t device, const std::string& error) {
  std::vector<std::shared_ptr<Core>> hit;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : cores_)
      if (auto c = w.lock(); c && c->device == device) hit.push_back(c);
  }
  for (auto& c : hit) {
    ErrorCallback cb;
    {
      std::lock_guard lock(c->mutex);
      // A stream that has already failed or closed isn't told again, so its error callback runs at
      // most once.
      if (c->dead) continue;
      c->dead = true;  // a failed stream delivers or takes nothing more
      cb = c->error;
    }
    // Called with no lock held, so the callback is free to call back into the host or close the
    // stream.
    if (cb) cb(error);
  }
}

// ---- WAV files -------------------------------------------------------------------

namespace {

uint32_t le32(const uint8_t* p) {
  // The top byte is widened to unsigned before the shift; as a signed int, a value of 128 or more
  // would be shifted into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// Walks the chunks after the 12-byte header until it finds the samples, skipping those it doesn't
// know. The format chunk has to come before the data chunk. The overall size in the RIFF header
// isn't checked, only the bytes at hand.
lv::Result<WavData> parse_wav(lv::ByteView f) {
  if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 ||
      std::memcmp(f.data() + 8, "WAVE", 4) != 0)
    return lv::err("not a WAV file");
  size_t pos = 12;
  std::optional<WavData> fmt;
  while (pos + 8 <= f.size()) {
    uint32_t size = le32(f.data() + pos + 4);
    const uint8_t* body = f.data() + pos + 8;
    size_t avail = f.size() - pos - 8;
    bool is_data = std::memcmp(f.data() + pos, "data", 4) == 0;
    // Other chunks must fit completely, which also makes the reads from the format chunk below
    // stay inside the file. The data chunk is exempt and is shortened later instead.
    if (size > avail && !is_data) return lv::err("a WAV chunk runs past the end of the file");
    if (std::memcmp(f.data() + pos, "fmt ", 4) == 0) {
      if (size < 16) return lv::err("a WAV format chunk is too short");
      uint16_t tag = le16(body);
      // This tag says the actual encoding is stored further on, in the two bytes at offset 24, so
      // the chunk needs at least 26 bytes.
      if (tag == 0xFFFE) {
        if (size < 26) return lv::err("a WAV format chunk is too short");
        tag = le16(body + 24);
      }
      WavData w;
      w.channels = le16(body + 2);
      w.sample_rate = le32(body + 4);
      uint16_t bits = le16(body + 14);
      if (w.channels == 0 || w.channels > 32)
        return lv::err("a WAV file with an odd channel count");
      if (w.sample_rate == 0 || w.sample_rate > 768000)
        return lv::err("a WAV file with an odd sample rate");
      if (tag == 1 && bits == 8)
        w.format = SampleFormat::U8;
      else if (tag == 1 && bits == 16)
        w.format = SampleFormat::I16;
      else if (tag == 1 && bits == 24)
        w.format = SampleFormat::I24;
      else if (tag == 1 && bits == 32)
        w.format = SampleFormat::I32;
      else if (tag == 3 && bits == 32)
        w.format = SampleFormat::F32;
      else if (tag == 3 && bits == 64)
        w.format = SampleFormat::F64;
      else
        return lv::err("a WAV encoding that isn't PCM or float");
      fmt = std::move(w);
    } else if (is_data) {
      if (!fmt) return lv::err("WAV data before its format");
      size_t n = std::min<size_t>(size, avail);  // a streamed file may announce more
      size_t block = sample_format_size(fmt->format) * fmt->channels;
      // Drops an incomplete last frame. For 16-bit stereo a block is 4 bytes, so 1003 bytes are
      // cut to 1000.
      n -= n % block;
      fmt->samples.assign(body, body + n);
      return std::move(*fmt);
    }
    // Chunks are padded to an even length and the pad byte isn't part of `size`: a 5-byte chunk
    // advances by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return lv::err("a WAV file without data");
}

lv::Result<WavData> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lv::err("can't open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  return parse_wav(bytes).wrap(path);
}

// Builds the whole file in memory and replaces the target in one step: write a temporary file,
// flush it to disk, then rename it. A reader finds either the old recording or a complete new one.
// Sizes in the header are 32-bit, so the data has to stay below 4 GiB.
lv::Status write_wav_f32(const std::string& path, uint32_t rate, uint16_t channels,
                         std::span<const float> data) {
  std::vector<uint8_t> out;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  uint32_t bytes = static_cast<uint32_t>(data.size() * 4);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The header is 44 bytes long and this field leaves out the first 8, hence 36 plus the data.
  put32(36 + bytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(16);
  put16(3);
  put16(channels);
  put32(rate);
  // Bytes per second, then bytes per frame: 48 kHz stereo gives 384000 and 8.
  put32(rate * channels * 4);
  put16(static_cast<uint16_t>(channels * 4));
  put16(32);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(bytes);
  size_t head = out.size();
  out.resize(head + bytes);
  // Copies the floats in the machine's own byte order, which matches the file format on
  // little-endian platforms.
  std::memcpy(out.data() + head, data.data(), bytes);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return lv::err("can't write " + tmp);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = ::write(fd, out.data() + done, out.size() - done);
    if (w <= 0) {
      ::close(fd);
      return lv::err("can't write " + tmp);
    }
    // write may accept only part of the data, so the loop continues from where it stopped.
    done += static_cast<size_t>(w);
  }
  bool ok = ::fsync(fd) == 0;
  // close stands on the left of && so that it runs even when fsync failed; otherwise the
  // descriptor would leak.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) return lv::err("can't write " + path);
  return {};
}

// Builds a host with one microphone that plays a WAV file and one speaker, both set as defaults.
// parse_wav accepts more encodings than a stream can convert, so a U8, I24 or F64 file loads here
// but is refused when the stream is opened.
lv::Result<std::shared_ptr<ScriptedAudioHost>> make_wav_audio_host(const std::string& input_path,
                                                                   const std::string& record_path,
                                                                   bool realtime) {
  WavData wav = LV_TRY(read_wav(input_path));
  auto host = std::make_shared<ScriptedAudioHost>(realtime);
  ScriptedDevice in;
  in.host = "WAV";
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole path becomes
  // the name.
  in.name = input_path.substr(input_path.find_last_of('/') + 1);
  in.input = true;
  in.config = DeviceConfig{wav.sample_rate, wav.channels, wav.format, BufferRange{16, 8192}};
  in.source = std::move(wav.samples);
  host->add(std::move(in), true, false);
  ScriptedDevice out;
  out.host = "WAV";
  out.name = record_path.empty() ? std::string("discard")
                                 : record_path.substr(record_path.find_last_of('/') + 1);
  out.output = true;
  out.config = DeviceConfig{48000, 2, SampleFormat::F32, BufferRange{16, 8192}};
  // An empty path means the output is still collected in memory, but no file is written on close.
  out.record_path = record_path;
  host->add(std::move(out), false, true);
  return host;
}

// ---- Capture processor ---------------------------------------------------------------

struct AudioProcessor::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig mono{kSampleRate, 1, false};
};

lv::Result<std::shared_ptr<AudioProcessor>> AudioProcessor::create() {
  // The config takes ownership of the objects passed to Set, so they aren't deleted here.
  webrtc::Config config;
  // No device delay estimate is available, so let the canceller find it.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return lv::err("the audio processor can't be created");
  // Microphone input and output, then far-end input and output, all at 48 kHz mono. With equal
  // formats process_capture can work in place.
  webrtc::ProcessingConfig pc = {
      {webrtc::StreamConfig(kSampleRate, 1), webrtc::StreamConfig(kSampleRate, 1),
       webrtc::StreamConfig(kSampleRate, 1), webrtc::StreamConfig(kSampleRate, 1)}};
  // Stops at the first refused setting. The gain stage is fixed at 0 dB, so it doesn't raise quiet
  // voices; it is switched on for its limiter.
  bool ok = apm->Initialize(pc) == 0 && apm->high_pass_filter()->Enable(true) == 0 &&
            apm->echo_cancellation()->enable_drift_compensation(false) == 0 &&
            apm->echo_cancellation()->Enable(true) == 0 &&
            apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) == 0 &&
            apm->noise_suppression()->Enable(true) == 0 &&
            apm->gain_control()->set_mode(webrtc::GainControl::kFixedDigital) == 0 &&
            apm->gain_control()->set_compression_gain_db(0) == 0 &&
            apm->gain_control()->enable_limiter(true) == 0 &&
            apm->gain_control()->Enable(true) == 0;
  if (!ok) return lv::err("the audio processor refused its settings");
  // Created with plain new because the constructor isn't accessible to make_shared.
  std::shared_ptr<AudioProcessor> p(new AudioProcessor());
  p->impl_ = std::make_unique<Impl>();
  p->impl_->apm = std::move(apm);
  return p;
}

AudioProcessor::~AudioProcessor() = default;

// Cleans 10 ms of microphone sound in place; the processor works in 10 ms blocks, so a call frame
// takes two calls. The caller holds the processor's mutex.
void AudioProcessor::process_capture(std::span<float, kHalfFrame> half) {
  float* ch[1] = {half.data()};
  // The echo canceller expects a delay before each block. Zero is just a placeholder, since the
  // delay-agnostic mode estimates the real one.
  impl_->apm->set_stream_delay_ms(0);
  impl_->apm->ProcessStream(ch, impl_->mono, impl_->mono, ch);
}

// Shows the canceller what is about to be played, so that it can recognise it in the microphone
// signal. The samples themselves aren't changed. The caller holds the processor's mutex.
void AudioProcessor::process_render(std::span<const float, kHalfFrame> half) {
  const float* ch[1] = {half.data()};
  impl_->apm->AnalyzeReverseStream(ch, kHalfFrame, kSampleRate, webrtc::AudioProcessing::kMono);
}

// ---- Call audio objects ------------------------------------------------------------------

void RunFlag::stop() {
  {
    // Changing the flag under the mutex closes the gap between a waiter's check and its sleep;
    // without it the notification could fall in between and be missed for a whole wait.
    std::lock_guard lock(mutex);
    running = false;
  }
  cv.notify_all();
}

// Sleeps for up to `d` but returns early on stop. True means the time passed and work should go
// on; the predicate also filters out spurious wake-ups.
bool RunFlag::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  cv.wait_for(lock, d, [&] { return !running.load(); });
  return running.load();
}

namespace {

// Shared by both ends of a call. Destroying either the capture or the playout object stops the run
// flag, which closes the devices for both.
struct CallAudio {
  std::shared_ptr<AudioQueue> mic, speaker;
  std::shared_ptr<AudioProcessor> processor;
  std::shared_ptr<RunFlag> run;
};

class DeviceCapture : public CaptureSource {
 public:
  explicit DeviceCapture(CallAudio a) : a_(std::move(a)) {}
  ~DeviceCapture() override { a_.run->stop(); }
  bool capture_frame(std::span<float, kFrameSamples> frame) override {
    {
      std::lock_guard lock(a_.mic->mutex);
      // While the queue is filling or has run dry, silence takes the place of the missing samples,
      // so the caller gets a full frame every time and keeps its rhythm.
      if (!a_.mic->take(kFrameSamples, frame.data())) std::fill(frame.begin(), frame.end(), 0.0f);
    }
    // The queue's lock is already released here, so the device callback doesn't have to wait for
    // echo cancellation.
    std::lock_guard lock(a_.processor->mutex);
    a_.processor->process_capture(frame.first<kHalfFrame>());
    a_.processor->process_capture(frame.last<kHalfFrame>());
    return true;
  }
  bool capture_ready() override { return true; }

 private:
  CallAudio a_;
};

class DevicePlayout : public PlayoutSink {
 public:
  explicit DevicePlayout(CallAudio a) : a_(std::move(a)) {}
  ~DevicePlayout() override { a_.run->stop(); }
  void playout_frame(std::span<const float, kFrameSamples> frame) override {
    {
      // The processor must see the frame before the speakers do, or its echo could reach the
      // microphone first. The two locks are taken in turn, never together.
      std::lock_guard lock(a_.processor->mutex);
      a_.processor->process_render(frame.first<kHalfFrame>());
      a_.processor->process_render(frame.last<kHalfFrame>());
    }
    std::lock_guard lock(a_.speaker->mutex);
    a_.speaker->push(frame);
  }
  void stop_audio_thread() override { a_.run->stop(); }

 private:
  CallAudio a_;
};

class SilentCapture : public CaptureSource {
 public:
  bool capture_frame(std::span<float, kFrameSamples> frame) override {
    std::fill(frame.begin(), frame.end(), 0.0f);
    return true;
  }
  // Reports not ready, unlike DeviceCapture, so a caller can tell this silence from a real
  // microphone.
  bool capture_ready() override { return false; }
};

class SilentPlayout : public PlayoutSink {
 public:
  void playout_frame(std::span<const float, kFrameSamples>) override {}
  void stop_audio_thread() override {}
};

// Waits for the one start report of a thread.
lv::Status await_report(std::future<lv::Status>& f) {
  try {
    return f.get();
  } catch (const std::future_error&) {
    return lv::err("the audio thread stopped");
  }
}

bool same_choice(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

}  // namespace

// Starts a detached thread and blocks until it reports success or failure. The body should report
// exactly once and goes on running afterwards, so it must own or share whatever it uses; `name` is
// kept as a bare pointer and has to stay valid.
lv::Status start_reporting_thread(const char* name, std::function<void(StartReport)> body) {
  StartReport report;
  // The future has to be taken before the promise moves into the thread.
  auto f = report.get_future();
  try {
    std::thread([name, body = std::move(body), report = std::move(report)]() mutable {
      name_this_thread(name);
      body(std::move(report));
    }).detach();
  } catch (const std::system_error& e) {
    return lv::err(e.what());
  }
  return await_report(f);
}

lv::Result<AudioIo> silent_audio_provider() {
  return AudioIo{std::make_unique<SilentCapture>(), std::make_unique<SilentPlayout>()};
}

lv::Result<AudioIo> device_audio_provider() { return spawn_audio_thread(); }

DeviceChoice& device_choice() {
  static DeviceChoice c;
  return c;
}

void choose_devices(const std::optional<std::string>& input,
                    const std::optional<std::string>& output) {
  DeviceChoice& c = device_choice();
  std::lock_guard lock(c.mutex);
  // An unchanged choice leaves the generation alone, so a running call doesn't reopen its devices
  // for nothing.
  if (same_choice(c.input, input) && same_choice(c.output, output)) return;
  c.input = input;
  c.output = output;
  c.generation.fetch_add(1);
}

// Owns both device streams for the length of a call: they are local variables, so leaving this
// function closes them. Failing speakers are fatal, a failing microphone isn't.
void audio_device_worker(StartReport report, std::shared_ptr<AudioQueue> mic,
                         std::shared_ptr<AudioQueue> speaker, std::shared_ptr<RunFlag> run,
                         std::shared_ptr<AudioHost> host) {
  DeviceChoice& choice = device_choice();
  // Read before the names. A change in between then shows up as a new generation and is compared
  // again, whereas the opposite order could miss it.
  uint64_t seen = choice.generation.load();
  std::optional<std::string> cur_in, cur_out;
  {
    std::lock_guard lock(choice.mutex);
    cur_in = choice.input;
    cur_out = choice.output;
  }
  std::vector<std::string> tried_in, tried_out;
  std::unique_ptr<Stream> in =
      open_stream_with_fallback(*host, Direction::Input, cur_in, mic, tried_in);
  std::unique_ptr<Stream> out =
      open_stream_with_fallback(*host, Direction::Output, cur_out, speaker, tried_out);
  if (!in || !out) {
    // Without a microphone the call still plays what the others say (the
    // capture gives silence): a computer without one can listen in.
    if (!in && out) {
      device_note("microphone: none could be opened (tried: " + tried_text(tried_in) +
                  "); listening only");
    } else {
      std::string text = !in ? "No microphone could be opened. Tried: " + tried_text(tried_in)
                             : "No speakers could be opened. Tried: " + tried_text(tried_out);
      report.set_value(lv::err(text));
      return;
    }
  }
  report.set_value({});
  while (run->running) {
    // Doubles as the poll interval and the exit: stop() wakes it at once.
    if (!run->wait(kDevicePoll)) break;
    uint64_t g = choice.generation.load();
    if (g == seen) continue;
    std::optional<std::string> want_in, want_out;
    {
      std::lock_guard lock(choice.mutex);
      want_in = choice.input;
      want_out = choice.output;
    }
    if (want_in != cur_in) {
      std::vector<std::string> tried;
      // The replacement is opened before the assignment closes the old stream, so a failed switch
      // leaves the call's sound running. For a moment both may feed the same queue.
      if (auto s = open_stream_with_fallback(*host, Direction::Input, want_in, mic, tried))
        in = std::move(s);
      else
        device_note("microphone: couldn't switch; keeping the one in use");
      // Recorded even after a failure, so the same choice isn't tried again at the next change of
      // the other device.
      cur_in = want_in;
    }
    if (want_out != cur_out) {
      std::vector<std::string> tried;
      if (auto s = open_stream_with_fallback(*host, Direction::Output, want_out, speaker, tried))
        out = std::move(s);
      else
        device_note("speakers: couldn't switch; keeping the ones in use");
      cur_out = want_out;
    }
    // Stores the generation read at the top of the round, not the current one, so a choice made
    // during the switch is picked up next time.
    seen = g;
  }
}

lv::Result<AudioIo> spawn_audio_thread(std::shared_ptr<AudioHost> host) {
  auto mic = std::make_shared<AudioQueue>(kMicQueueTarget);
  auto speaker = std::make_shared<AudioQueue>(kSpeakerQueueTarget);
  auto run = std::make_shared<RunFlag>();
  // The lambda copies the shared pointers, which keeps the queues and the host alive in the
  // detached thread. This call returns only after the devices opened or failed.
  LV_CHECK(start_reporting_thread("lorvane-audio", [=](StartReport r) {
    audio_device_worker(std::move(r), mic, speaker, run, host);
  }));
  auto processor = AudioProcessor::create();
  if (!processor) {
    // The worker is already running with open devices and nobody else would stop it.
    run->stop();
    return std::move(processor).error();
  }
  CallAudio shared{mic, speaker, *processor, run};
  return AudioIo{std::make_unique<DeviceCapture>(shared), std::make_unique<DevicePlayout>(shared)};
}

lv::Result<AudioIo> spawn_audio_thread() { return spawn_audio_thread(audio_host()); }

// ---- Audio tests, device lists, volumes ------------------------------------------------

std::vector<DeviceEntry> list_audio_devices(AudioHost& host, Direction d) {
  std::optional<std::string> default_name;
  if (auto def = host.default_device(d)) default_name = def->name();
  std::vector<DeviceEntry> out;
  std::set<std::string> ids;
  for (auto& dev : list_devices_default_first(host, d)) {
    std::string label = device_label(*dev);
    // Choices are matched by label, so a second device with the same label couldn't be selected
    // separately; the first one stands for both.
    if (!ids.insert(label).second) continue;
    auto name = dev->name();
    out.push_back(
        DeviceEntry{label, device_name(*dev), default_name && name && *name == *default_name});
  }
  return out;
}

nlohmann::json audio_devices_json(const std::vector<DeviceEntry>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (auto& e : list) arr.push_back({{"id", e.id}, {"name", e.name}, {"default", e.is_default}});
  return arr;
}

// Two notes of 0.25 s and 0.35 s followed by 0.1 s of silence. Each note fades in over 10 ms to
// avoid a click and has decayed to about 5 % (e^-3) at its end.
std::vector<float> speaker_chime() {
  std::vector<float> out;
  auto note = [&](size_t n, double freq, double decay) {
    for (size_t i = 0; i < n; ++i) {
      double t = static_cast<double>(i) / kSampleRate;
      out.push_back(static_cast<float>(0.2 * std::min(t / 0.01, 1.0) * std::exp(-decay * t) *
                                       std::sin(2 * M_PI * freq * t)));
    }
  };
  note(12000, 659.25, 12.0);
  note(16800, 880.0, 3.0 / 0.35);
  out.resize(out.size() + 4800, 0.0f);
  // Rounds up to whole 10 ms units, since speaker_test pushes in such steps and would otherwise
  // read past the end. The present lengths add up to 33600 samples, exactly 70 units.
  out.resize((out.size() + kHalfFrame - 1) / kHalfFrame * kHalfFrame, 0.0f);
  return out;
}

void speaker_test(StartReport report, const std::optional<std::string>& output,
                  std::shared_ptr<AudioHost> host) {
  auto queue = std::make_shared<AudioQueue>(kSpeakerQueueTarget);
  std::vector<std::string> tried;
  auto stream = open_stream_with_fallback(*host, Direction::Output, output, queue, tried);
  if (!stream) {
    report.set_value(lv::err("No speakers could be opened. Tried: " + tried_text(tried)));
    return;
  }
  report.set_value({});
  std::vector<float> chime = speaker_chime();
  // A speaker that stopped taking samples would hold this thread and its
  // stream forever; give up once the queue has not moved for two seconds.
  auto stalled_since = Clock::now();
  size_t last_size = 0;
  for (size_t pos = 0; pos < chime.size(); pos += kHalfFrame) {
    for (;;) {
      size_t size;
      {
        std::lock_guard lock(queue->mutex);
        size = queue->samples.size();
        // Feeding stops above 100 ms of queued sound. This stays far below the level at which push
        // discards the oldest samples, 13440 at the initial target, so no part of the chime is
        // lost.
        if (size <= 4800) {
          queue->push(std::span<const float>(chime.data() + pos, kHalfFrame));
          break;
        }
      }
      if (size != last_size) {
        last_size = size;
        stalled_since = Clock::now();
      } else if (Clock::now() - stalled_since > std::chrono::seconds(2)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(queue->mutex);
      // The output callback takes whole 10 ms units, so a smaller remainder would never be played
      // and isn't waited for.
      if (queue->samples.size() < kHalfFrame) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves time for sound already handed to the device to be heard before the stream closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

float meter_value(std::span<const float, kFrameSamples> block, const SpeechDetector& d) {
  if (!d.speaking) return 0.0f;
  float l = level_db(block);
  // Maps -60 to 0 dB onto 0 to 1: a level of -30 dB shows as 0.5. Without detected speech the
  // meter rests at 0, whatever the noise.
  return std::min(1.0f, std::max(0.0f, (l + 60.0f) / 60.0f));
}

void microphone_test(StartReport report, const std::optional<std::string>& input,
                     std::shared_ptr<MeterShared> meter, std::shared_ptr<AudioHost> host) {
  auto queue = std::make_shared<AudioQueue>(kMicQueueTarget);
  std::vector<std::string> tried;
  auto stream = open_stream_with_fallback(*host, Direction::Input, input, queue, tried);
  if (!stream) {
    // Cleared before the report, because the report releases the waiting starter, which must not
    // find the meter still marked as running.
    meter->running = false;
    report.set_value(lv::err("No microphone could be opened. Tried: " + tried_text(tried)));
    return;
  }
  report.set_value({});
  auto processor = AudioProcessor::create();
  if (!processor) {
    meter->running = false;
    return;
  }
  SpeechDetector detector;
  std::vector<float> local;
  Frame block;
  while (meter->running) {
    {
      std::lock_guard lock(meter->poll_mutex);
      // The test has no explicit end: it stops by itself once nobody has polled the meter for a
      // second.
      if (Clock::now() - meter->last_poll >= std::chrono::seconds(1)) {
        meter->running = false;  // before a poll can count on this thread again
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
      std::lock_guard lock(queue->mutex);
      // Empties the queue directly instead of using take, as a meter needs no start-up buffering.
      // Processing happens afterwards on the local copy, outside the lock.
      local.insert(local.end(), queue->samples.begin(), queue->samples.end());
      queue->samples.clear();
    }
    size_t pos = 0;
    while (local.size() - pos >= kFrameSamples) {
      std::copy_n(local.begin() + static_cast<ptrdiff_t>(pos), kFrameSamples, block.begin());
      pos += kFrameSamples;
      {
        std::lock_guard lock((*processor)->mutex);
        (*processor)->process_capture(std::span<float, kFrameSamples>(block).first<kHalfFrame>());
        (*processor)->process_capture(std::span<float, kFrameSamples>(block).last<kHalfFrame>());
      }
      update_speech_frame(detector, block);
      meter->level = meter_value(block, detector);
    }
    // Keeps the remainder of less than one frame for the next round.
    local.erase(local.begin(), local.begin() + static_cast<ptrdiff_t>(pos));
  }
  meter->running = false;
}

// Sets one participant's gain, limited to 0 to 2, with a value that isn't finite treated as 1.
// Gains within 0.005 of 1, such as 1.003, remove the entry, so the map holds only volumes that
// differ from normal.
void set_call_volume(const std::string& handle, float gain) {
  if (!std::isfinite(gain)) gain = 1.0f;
  gain = std::clamp(gain, 0.0f, 2.0f);
  auto state = call_state_global();
  if (std::fabs(gain - 1.0f) < 0.005f)
    state->volumes.erase(handle);
  else
    state->volumes[handle] = gain;
}

}  // namespace lorvane::calls
