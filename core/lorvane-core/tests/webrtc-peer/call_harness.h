// Two or more call engines wired together by the test instead of the client:
// the test carries descriptions and candidates between them, feeds a tone
// into each and records what each plays out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calls/engine.h"
#include "eventually.h"
#include "lv/codec.h"

namespace calls_test {

using namespace lorvane::calls;
using Clock = std::chrono::steady_clock;

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct ToneShared {
  std::atomic<bool> on{false};
  std::atomic<int64_t> started_ns{0};  // first frame with the tone
  double freq = 440.0;
  uint64_t phase = 0;
};

class ToneCapture : public CaptureSource {
 public:
  explicit ToneCapture(std::shared_ptr<ToneShared> s) : s_(std::move(s)) {}
  bool capture_frame(std::span<float, kFrameSamples> frame) override {
    if (!s_->on) {
      std::fill(frame.begin(), frame.end(), 0.0f);
      return true;
    }
    if (s_->started_ns == 0) s_->started_ns = now_ns();
    for (float& x : frame) {
      x = 0.3f * static_cast<float>(std::sin(2 * M_PI * s_->freq * (s_->phase++) / kSampleRate));
    }
    return true;
  }
  bool capture_ready() override { return true; }

 private:
  std::shared_ptr<ToneShared> s_;
};

struct Recording {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<int64_t> frame_ns;  // when each frame was played
  std::atomic<bool> stopped{false};
};

class RecordingPlayout : public PlayoutSink {
 public:
  explicit RecordingPlayout(std::shared_ptr<Recording> r) : r_(std::move(r)) {}
  void playout_frame(std::span<const float, kFrameSamples> frame) override {
    std::lock_guard lock(r_->mutex);
    r_->samples.insert(r_->samples.end(), frame.begin(), frame.end());
    r_->frame_ns.push_back(now_ns());
  }
  void stop_audio_thread() override { r_->stopped = true; }

 private:
  std::shared_ptr<Recording> r_;
};

// What was played since a given sample offset.
struct Heard {
  double rms = 0, freq = 0;
};
// The frequency is counted over the frames that carry sound only, so that a
// frame lost or skipped under load does not read as a lower pitch.
inline Heard analyse(const std::vector<float>& s, size_t from, size_t to) {
  Heard h;
  if (to > s.size()) to = s.size();
  if (from >= to) return h;
  double sum = 0;
  size_t crossings = 0, loud = 0;
  for (size_t f = from; f < to; f += kFrameSamples) {
    size_t end = std::min(to, f + kFrameSamples);
    double fsum = 0;
    size_t fcross = 0;
    for (size_t i = f; i < end; ++i) {
      fsum += double(s[i]) * s[i];
      if (i > f && (s[i - 1] < 0) != (s[i] < 0)) ++fcross;
    }
    sum += fsum;
    if (std::sqrt(fsum / double(end - f)) > 0.05) {
      crossings += fcross;
      loud += end - f - 1;
    }
  }
  h.rms = std::sqrt(sum / double(to - from));
  if (loud) h.freq = crossings / 2.0 / (double(loud) / kSampleRate);
  return h;
}

inline lv::Bytes call_key() { return lv::Bytes(16, 0x5a); }

// The engine's clock in a test: the machine's, moved on by the test, or held
// still while a rule timed in real seconds is checked, so that a slow machine
// can't overtake it.
class TestClock {
 public:
  Clock::time_point now() {
    std::lock_guard lock(mutex_);
    return (held_ ? *held_ : Clock::now()) + offset_;
  }
  // Moves the clock on by `by` at once.
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }
  // Holds it at the instant it shows now.
  void hold() {
    std::lock_guard lock(mutex_);
    if (!held_) held_ = Clock::now();
  }
  // Lets it run again from where it stood, `by` later.
  void release(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    offset_ += by - std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *held_);
    held_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> held_;
  std::chrono::nanoseconds offset_{0};
};

struct Side {
  DeviceId id{};
  uint32_t leaf = 0;
  std::shared_ptr<ToneShared> tone = std::make_shared<ToneShared>();
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::unique_ptr<EngineHandle> handle;
  std::vector<EngineEvent> events;

  size_t count(EngineEvent::Kind k) const {
    size_t n = 0;
    for (auto& e : events) n += e.kind == k;
    return n;
  }
  size_t played() {
    std::lock_guard lock(rec->mutex);
    return rec->samples.size();
  }
  Heard heard(size_t from, size_t to = SIZE_MAX) {
    std::lock_guard lock(rec->mutex);
    return analyse(rec->samples, from, to);
  }
  // Time from the tone's first captured frame to the first played frame
  // carrying it, or -1.
  double delay_ms(const ToneShared& sender, size_t from) {
    std::lock_guard lock(rec->mutex);
    for (size_t f = from / kFrameSamples; f < rec->frame_ns.size(); ++f) {
      auto h = analyse(rec->samples, f * kFrameSamples, (f + 1) * kFrameSamples);
      if (h.rms > 0.02) return (rec->frame_ns[f] - sender.started_ns) / 1e6;
    }
    return -1;
  }
};

inline DeviceId device_id(uint8_t first) {
  DeviceId id{};
  id.fill(first);
  return id;
}

// `playout` replaces the recording sink (the CPU benchmark keeps no recording).
inline void start_side(Side& s, uint8_t id_byte, uint32_t leaf, std::vector<IceServer> servers,
                       bool relay_only, double freq,
                       std::unique_ptr<PlayoutSink> playout = nullptr) {
  s.id = device_id(id_byte);
  s.leaf = leaf;
  s.tone->freq = freq;
  auto [ev_tx, ev_rx] = make_channel<EngineEvent>();
  auto [cmd_tx, cmd_rx] = make_channel<EngineCommand>();
  EngineSetup setup;
  setup.events = ev_tx;
  setup.ice_servers = std::move(servers);
  setup.keys = std::make_unique<CallKeyStore>(1, call_key(), leaf);
  setup.capture = std::make_unique<ToneCapture>(s.tone);
  setup.playout = playout ? std::move(playout) : std::make_unique<RecordingPlayout>(s.rec);
  setup.own_id = s.id;
  setup.relay_only = relay_only;
  setup.commands = std::move(cmd_rx);
  setup.network.local_addresses = {"127.0.0.1"};
  setup.clock = [clock = s.clock] { return clock->now(); };
  auto h = spawn_call_engine(std::move(setup), std::move(ev_rx), cmd_tx);
  s.handle = std::make_unique<EngineHandle>(std::move(h).value());
}

inline void send(Side& s, EngineCommand c) {
  if (s.handle) send_engine_command(*s.handle, std::move(c));
}

// Carries signalling between every pair until `done` or the time is up.
// `to_peer(side, event)` picks the side an event goes to.
inline bool pump(std::vector<Side*> sides, std::chrono::milliseconds limit,
                 const std::function<bool()>& done = nullptr) {
  auto until = Clock::now() + lv_testing::scaled(limit);
  while (Clock::now() < until) {
    for (Side* s : sides) {
      if (!s->handle) continue;
      while (auto e = s->handle->events.try_recv()) {
        s->events.push_back(*e);
        for (Side* o : sides) {
          if (o == s || o->id != e->peer || !o->handle) continue;
          if (e->kind == EngineEvent::LocalDescription) send(*o, RemoteDescription{s->id, e->json});
          if (e->kind == EngineEvent::LocalCandidate) send(*o, RemoteCandidate{s->id, e->json});
        }
      }
    }
    if (done && done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done ? done() : true;
}

// coturn on 127.0.0.1 with a shared secret, its log and pid in a temp folder.
class TurnServer {
 public:
  bool start(uint16_t port) {
    port_ = port;
    dir_ = std::filesystem::temp_directory_path() /
           ("lv-turn-" + std::to_string(getpid()) + "-" + std::to_string(port));
    std::filesystem::create_directories(dir_);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test ended without its destructors (a sanitizer's report, a
      // crash) takes the server along: it would hold ctest's output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      std::string p = std::to_string(port), log = (dir_ / "turn.log").string(),
                  pid = (dir_ / "turn.pid").string(), secret = "--static-auth-secret=" + secret_;
      execl("/usr/bin/turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1",
            "--relay-ip=127.0.0.1", ("--listening-port=" + p).c_str(), "--use-auth-secret",
            secret.c_str(), "--realm=lorvane.test", "--no-tls", "--no-dtls", "--no-cli",
            "--allow-loopback-peers", "--min-port=49200", "--max-port=49300",
            ("--log-file=" + log).c_str(), ("--pidfile=" + pid).c_str(), "--simple-log",
            "--no-stdout-log", nullptr);
      _exit(127);
    }
    if (pid_ <= 0) return false;
    // Ready once it answers a STUN binding request on its port.
    return lv_testing::eventually(
               [&] { return waitpid(pid_, nullptr, WNOHANG) != 0 || answers_stun(port); },
               std::chrono::seconds(60), std::chrono::milliseconds(50)) &&
           waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  // Whether a binding request to 127.0.0.1:port gets an answer within 200 ms.
  static bool answers_stun(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding request, no attributes, the magic cookie, a transaction id.
    unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'l', 'v',
                                 't',  'e',  's',  't',  'r',  'e',  'a',  'd',  'y', '!'};
    bool answered = false;
    if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        sizeof request) {
      pollfd p{fd, POLLIN, 0};
      unsigned char reply[512];
      answered = ::poll(&p, 1, 200) > 0 && recv(fd, reply, sizeof reply, 0) >= 20 &&
                 (reply[0] & 0x01) && (reply[1] & 0x01);  // a binding response, success or error
    }
    close(fd);
    return answered;
  }
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

  // The homeserver's answer to "turn" for one user: a time-limited name and
  // its HMAC-SHA1 password (coturn's shared-secret scheme).
  IceServer ice_server(const std::string& user) const {
    std::string name = std::to_string(time(nullptr) + 3600) + ":" + user;
    unsigned char mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len);
    return IceServer{{"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"},
                     name,
                     lv::base64_encode(lv::ByteView(mac, len))};
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string secret_ = "lorvane-test-secret";
  std::filesystem::path dir_;
};

}  // namespace calls_test
