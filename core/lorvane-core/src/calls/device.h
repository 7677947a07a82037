// Sound devices for calls and the audio tests: the project's device interface
// over the platform's audio layer (PortAudio here), conversion to the call
// signal (48 kHz, mono, float), the capture processor (echo cancellation,
// noise suppression, gain), the device thread that follows the user's choice,
// and the speaker and microphone tests, device lists and per-person volume.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calls/audio.h"
#include "lv/result.h"

namespace lorvane::calls {

// ---- The device interface -------------------------------------------------

enum class Direction { Input, Output };

enum class SampleFormat {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32
};
const char* sample_format_name(SampleFormat f);
size_t sample_format_size(SampleFormat f);

struct BufferRange {
  uint32_t min = 0, max = 0;
};

struct DeviceConfig {
  uint32_t sample_rate = 48000;
  uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferRange> buffer_range;
};

struct StreamRequest {
  uint16_t channels = 1;
  uint32_t sample_rate = 48000;
  std::optional<uint32_t> fixed_buffer;  // frames; none = the device's default
  SampleFormat format = SampleFormat::F32;
};

// One interleaved buffer in the stream's sample format; `samples` counts
// every channel's values.
struct SampleBuffer {
  void* data = nullptr;
  size_t samples = 0;
};
using DataCallback = std::function<void(SampleBuffer)>;
using ErrorCallback = std::function<void(const std::string&)>;

// An open stream; releasing it closes it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual lv::Status play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string host_name() const = 0;  // the host API's own name
  virtual std::optional<std::string> name() const = 0;
  virtual bool supports(Direction d) const = 0;
  virtual lv::Result<DeviceConfig> default_config(Direction d) const = 0;
  virtual lv::Result<std::unique_ptr<Stream>> build_stream(Direction d, const StreamRequest& req,
                                                           DataCallback data,
                                                           ErrorCallback error) = 0;
};
using DevicePtr = std::shared_ptr<Device>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual DevicePtr default_device(Direction d) = 0;
  // The devices that support a direction, in the host's order; none when the
  // host cannot enumerate.
  virtual std::optional<std::vector<DevicePtr>> devices(Direction d) = 0;
};

// The process-wide host (PortAudio unless replaced, e.g. by a test or a
// headless build choosing a WAV-file host).
std::shared_ptr<AudioHost> audio_host();
void set_audio_host(std::shared_ptr<AudioHost> host);
std::shared_ptr<AudioHost> make_portaudio_host();

// ---- A scripted host: tests and WAV files --------------------------------

struct ScriptedDevice {
  std::string host = "Fake";
  std::optional<std::string> name;
  bool input = false, output = false;
  lv::Result<DeviceConfig> config = DeviceConfig{};
  std::string fail_fixed_buffer;  // error of an attempt with a fixed buffer size
  std::string build_error;        // error of every attempt
  std::string play_error;
  // Input: interleaved samples in config.format, delivered once, then silence.
  std::vector<uint8_t> source;
  // Output: where to write what was played (a float WAV file) when a stream closes.
  std::string record_path;
};

// Streams do nothing on their own unless `realtime`: the test moves time with
// pump(), which runs every playing stream's callback for that stretch.
class ScriptedAudioHost : public AudioHost, public std::enable_shared_from_this<ScriptedAudioHost> {
 public:
  explicit ScriptedAudioHost(bool realtime = false) : realtime_(realtime) {}
  ~ScriptedAudioHost() override;

  size_t add(ScriptedDevice d, bool default_input = false, bool default_output = false);
  bool enumerable = true;

  DevicePtr default_device(Direction d) override;
  std::optional<std::vector<DevicePtr>> devices(Direction d) override;

  void pump(std::chrono::microseconds span);
  size_t open_streams() const;
  size_t streams_built(size_t device) const;
  std::vector<StreamRequest> requests(size_t device) const;
  std::vector<uint8_t> recorded(size_t device) const;         // raw output bytes so far
  void fail_stream(size_t device, const std::string& error);  // an error callback

  struct Core;

 private:
  class Dev;
  friend class Dev;
  bool realtime_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Dev>> devices_;
  std::optional<size_t> default_in_, default_out_;
  std::vector<std::weak_ptr<Core>> cores_;
};

// A host with one microphone that plays a WAV file and one speaker that
// records to a float WAV file at `record_path` (or discards, when empty).
lv::Result<std::shared_ptr<ScriptedAudioHost>> make_wav_audio_host(const std::string& input_path,
                                                                   const std::string& record_path,
                                                                   bool realtime);

struct WavData {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
  std::vector<uint8_t> samples;  // interleaved, little-endian
};
lv::Result<WavData> parse_wav(lv::ByteView file);
lv::Result<WavData> read_wav(const std::string& path);
lv::Status write_wav_f32(const std::string& path, uint32_t rate, uint16_t channels,
                         std::span<const float> interleaved);

// ---- Conversion and streams -----------------------------------------------

// "WASAPI: Speakers" on Windows; here the host API's name, e.g. "ALSA: …".
std::string device_name(const Device& d);  // "an unnamed device" when unreadable
std::string device_label(const Device& d);

std::vector<DevicePtr> list_devices_default_first(AudioHost& host, Direction d);

// Opens and starts a stream feeding (input) or draining (output) `queue`, the
// wanted device first, then the default-first order. One "{label}: {error}"
// per failed device goes to `tried`.
std::unique_ptr<Stream> open_stream_with_fallback(AudioHost& host, Direction d,
                                                  const std::optional<std::string>& wanted,
                                                  std::shared_ptr<AudioQueue> queue,
                                                  std::vector<std::string>& tried);

// The data callbacks, exposed for tests: `pending` carries resampled output
// samples from one callback to the next.
struct InputStreamState {
  std::shared_ptr<AudioQueue> queue;
  uint16_t channels;
  SampleFormat format;
  Resampler resampler;
  std::vector<float> mono, resampled;
  void on_data(SampleBuffer buf);
};
struct OutputStreamState {
  std::shared_ptr<AudioQueue> queue;
  uint16_t channels;
  uint32_t rate;
  SampleFormat format;
  Resampler resampler;
  std::deque<float> pending;
  std::vector<float> unit_out;
  void on_data(SampleBuffer buf);
};

// ---- The capture processor --------------------------------------------------

class AudioProcessor {
 public:
  static lv::Result<std::shared_ptr<AudioProcessor>> create();
  ~AudioProcessor();
  // 480 samples each; the caller holds `mutex`.
  void process_capture(std::span<float, kHalfFrame> half);
  void process_render(std::span<const float, kHalfFrame> half);
  std::mutex mutex;

 private:
  AudioProcessor() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Call audio objects -------------------------------------------------------

// The device thread's run flag; stop() wakes the thread at once.
struct RunFlag {
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::condition_variable cv;
  void stop();
  // Waits up to `d`; false once stopped.
  bool wait(std::chrono::milliseconds d);
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual bool capture_frame(std::span<float, kFrameSamples> frame) = 0;
  virtual bool capture_ready() = 0;
};

class PlayoutSink {
 public:
  virtual ~PlayoutSink() = default;
  virtual void playout_frame(std::span<const float, kFrameSamples> frame) = 0;
  virtual void stop_audio_thread() = 0;
};

struct AudioIo {
  std::unique_ptr<CaptureSource> capture;
  std::unique_ptr<PlayoutSink> playout;
};

using AudioProvider = std::function<lv::Result<AudioIo>()>;

// Zeros in, nothing out; does not ask to be read while no peer is up.
lv::Result<AudioIo> silent_audio_provider();
// Opens the sound devices of the process-wide host.
lv::Result<AudioIo> device_audio_provider();

// The process-wide device choice; absent ids mean the system default.
struct DeviceChoice {
  std::mutex mutex;
  std::optional<std::string> input, output;
  std::atomic<uint64_t> generation{0};
};
DeviceChoice& device_choice();
// Stores both ids and bumps the generation when either differs.
void choose_devices(const std::optional<std::string>& input,
                    const std::optional<std::string>& output);

// How long the device thread sleeps between looks at the choice.
inline constexpr std::chrono::milliseconds kDevicePoll{100};

// Opens the call's devices on "lorvane-audio" and blocks until it reports.
// Releasing either returned object stops the device thread, so a call that
// ends without stop_audio_thread (a failed engine start) does not leave the
// microphone open.
lv::Result<AudioIo> spawn_audio_thread(std::shared_ptr<AudioHost> host);
lv::Result<AudioIo> spawn_audio_thread();

using StartReport = std::promise<lv::Status>;
// Starts a detached thread of that name running `body` and waits for the one
// report it puts: its start error, "the audio thread stopped" when it ends
// without one, or the system's error when no thread can be made.
lv::Status start_reporting_thread(const char* name, std::function<void(StartReport)> body);
void audio_device_worker(StartReport report, std::shared_ptr<AudioQueue> mic,
                         std::shared_ptr<AudioQueue> speaker, std::shared_ptr<RunFlag> run,
                         std::shared_ptr<AudioHost> host);

// ---- Audio tests, device lists, per-person volume -------------------------

struct DeviceEntry {
  std::string id, name;
  bool is_default = false;
};
std::vector<DeviceEntry> list_audio_devices(AudioHost& host, Direction d);
nlohmann::json audio_devices_json(const std::vector<DeviceEntry>& list);

// The speaker test's two-note chime, 48 kHz mono, 33,600 samples.
std::vector<float> speaker_chime();
void speaker_test(StartReport report, const std::optional<std::string>& output,
                  std::shared_ptr<AudioHost> host);

struct MeterShared {
  std::atomic<float> level{0.0f};
  std::mutex poll_mutex;
  std::chrono::steady_clock::time_point last_poll;
  std::atomic<bool> running{true};
};
void microphone_test(StartReport report, const std::optional<std::string>& input,
                     std::shared_ptr<MeterShared> meter, std::shared_ptr<AudioHost> host);
// The level shown for a processed 960-sample block, 0 unless speaking.
float meter_value(std::span<const float, kFrameSamples> block, const SpeechDetector& d);

void set_call_volume(const std::string& handle, float gain);

}  // namespace lorvane::calls
