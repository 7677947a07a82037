// People in calls on real homeservers: each holds its homeserver stream and
// runs the pump's 40 ms call pass on a thread of its own, under its own
// Client lock, while the test runs commands under the same lock. Their
// engines are the real ones on loopback, optionally with every command the
// client gives them written down; a tone file for the speakers and a
// recording of what a listener plays out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "client/calls.h"
#include "client/sync.h"
#include "eventually.h"
#include "support/engine_commands.h"
#include "support/federated_people.h"
#include "support/stream_hold.h"
#include "webrtc-peer/call_harness.h"

namespace lorvane::testing {

// The homeserver options that hand out coturn credentials for `port`.
inline std::vector<std::string> turn_args(uint16_t port) {
  return {"--turn-secret", "lorvane-test-secret", "--turn-url",
          "turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"};
}

// A 440 Hz tone for a speaker's microphone, long enough for every call.
inline std::string tone_file() {
  std::vector<float> tone(48000 * 30);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000));
  // One file per process: ctest runs several call tests at once.
  std::string path = (std::filesystem::path(::testing::TempDir()) /
                      ("lv-call-tone-" + std::to_string(::getpid()) + ".wav"))
                         .string();
  EXPECT_TRUE(calls::write_wav_f32(path, 48000, 1, tone).ok());
  return path;
}

// A listener's audio: silence in, everything played recorded.
inline calls::AudioProvider recording_provider(std::shared_ptr<calls_test::Recording> rec) {
  return [rec]() -> lv::Result<calls::AudioIo> {
    calls::AudioIo io;
    auto silence = std::make_shared<calls_test::ToneShared>();
    io.capture = std::make_unique<calls_test::ToneCapture>(silence);
    io.playout = std::make_unique<calls_test::RecordingPlayout>(rec);
    return io;
  };
}

inline size_t played(calls_test::Recording& rec) {
  std::lock_guard lock(rec.mutex);
  return rec.samples.size();
}

// Whether the last half second played, at least `from` samples in, is the
// tone: loud enough and crossing zero 880 times a second. The sound device
// path's noise suppression wears a steady tone down to a sixth of its level
// over a call, so the bar sits well above silence and no higher (the
// harness's own analysis counts only louder frames).
inline bool hears_tone(calls_test::Recording& rec, size_t from = 0) {
  std::lock_guard lock(rec.mutex);
  const size_t n = rec.samples.size();
  if (n < from + 24000) return false;
  double sum = 0;
  size_t crossings = 0;
  for (size_t i = n - 24000; i < n; ++i) {
    sum += double(rec.samples[i]) * rec.samples[i];
    if (i > n - 24000 && (rec.samples[i - 1] < 0) != (rec.samples[i] < 0)) ++crossings;
  }
  const double rms = std::sqrt(sum / 24000), freq = crossings / 2.0 / 0.5;
  return rms > 0.02 && std::abs(freq - 440.0) < 20.0;
}

// The loudness of what was played from sample `from` on.
inline double loudness_since(calls_test::Recording& rec, size_t from) {
  std::lock_guard lock(rec.mutex);
  return calls_test::analyse(rec.samples, from, rec.samples.size()).rms;
}

// Every command a client gave its engines, as short texts ("SetKeys 3 leaf 0",
// "RemovePeer a1b2c3"), and the keys of every SetKeys.
struct CommandLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<lv::Bytes> keys;

  size_t size() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  std::vector<std::string> since(size_t from) {
    std::lock_guard lock(mutex);
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())),
                                    lines.end());
  }
  size_t count(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<lv::Bytes> all_keys() {
    std::lock_guard lock(mutex);
    return keys;
  }
};

// The real engine, told to use loopback (the namespace holds nothing else,
// and ICE leaves loopback out unless told). With a log, the client's
// commands pass through a relay of the test's own that writes each down
// before the engine gets it.
inline EngineStarter loopback_engine(std::shared_ptr<CommandLog> log = nullptr) {
  return [log](calls::EngineSetup setup, calls::Receiver<calls::EngineEvent> events,
               calls::Sender<calls::EngineCommand> commands) -> lv::Result<calls::EngineHandle> {
    setup.network.local_addresses = {"127.0.0.1"};
    if (log) {
      struct Relay {
        calls::Receiver<calls::EngineCommand> from;
        calls::Sender<calls::EngineCommand> to;
      };
      auto [to_engine, engine_side] = calls::make_channel<calls::EngineCommand>();
      auto relay = std::make_shared<Relay>(Relay{std::move(setup.commands), std::move(to_engine)});
      calls::ChannelCore<calls::EngineCommand>* core = relay->from.core();
      std::lock_guard lock(core->mutex);
      core->on_push = [relay, core, log] {
        std::deque<calls::EngineCommand> got;
        bool last = false;
        {
          std::lock_guard lock(core->mutex);
          got.swap(core->queue);
          last = core->senders == 0;
          if (last) core->on_push = nullptr;  // the caller runs a copy
        }
        {
          std::lock_guard lock(log->mutex);
          for (const calls::EngineCommand& c : got) {
            if (std::holds_alternative<calls::Stop>(c)) continue;
            if (auto* k = std::get_if<calls::SetKeys>(&c)) log->keys.push_back(k->key);
            log->lines.push_back(describe_command(c));
          }
        }
        for (calls::EngineCommand& c : got) relay->to.send(std::move(c));
        if (last) relay->to = calls::Sender<calls::EngineCommand>();
      };
      setup.commands = std::move(engine_side);
    }
    return calls::spawn_call_engine(std::move(setup), std::move(events), std::move(commands));
  };
}

class CallPerson {
 public:
  // `pass_every`: how often the call pass runs (the pump's is 40 ms).
  explicit CallPerson(Person p,
                      std::chrono::milliseconds pass_every = std::chrono::milliseconds(40))
      : person_(std::move(p)), pass_every_(pass_every) {}
  ~CallPerson() { stop(); }

  Person& person() { return person_; }
  const std::string& id() const { return person_.id(); }
  const std::string& handle() const { return person_.st().handle; }

  // Runs f on the client under its lock.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f(*person_.client);
  }

  // The real engine on loopback, with its commands written to `log` if given.
  void use_loopback_engine(std::shared_ptr<CommandLog> log = nullptr) {
    with([&](Client& c) {
      call_slot(*c.account_state).engine_starter = loopback_engine(log);
      return 0;
    });
  }
  Key32 device() {
    return with([](Client& c) { return c.account_state->device.public_key(); });
  }

  // The network goes: the stream closes, the call pass goes on.
  void drop_stream() {
    stop();
    stream_.close();
    with([](Client& c) {
      c.stream_open = false;
      return 0;
    });
    running_ = true;
    pump_ = std::thread([this] { run(); });
  }
  // The stream opens again and the engine hears that signalling is back, as
  // the shell tells it when the page's stream reopens.
  void reopen_stream() {
    stop();
    start();
    with([](Client& c) {
      signal_call_stream_opened(*c.account_state);
      return 0;
    });
  }

  // Opens the stream and starts the pump.
  void start() {
    auto endpoint = with([](Client& c) { return stream_endpoint(*c.account_state); });
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().text();
    ASSERT_TRUE(stream_.open(endpoint->url, endpoint->token)) << "the stream didn't open";
    with([](Client& c) {
      c.stream_open = true;
      return 0;
    });
    running_ = true;
    pump_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (pump_.joinable()) pump_.join();
  }

  lv::Result<nlohmann::json> run(const char* name,
                                 const nlohmann::json& args = nlohmann::json::object()) {
    return with([&](Client& c) { return dispatch_command(c, name, args); });
  }
  nlohmann::json view() {
    return with([](Client& c) { return build_call_view(*c.account_state); });
  }

  // Waits for the call event {chat, state} after the last one waited for.
  bool wait_for(const std::string& chat, const std::string& state,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = lv_testing::Deadline(limit).at();
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        for (; seen_ < events_.size(); ++seen_) {
          const auto* c = std::get_if<EvCall>(&events_[seen_]);
          if (c && c->chat == chat && c->state == state) {
            matched_at_ = event_times_[seen_];
            ++seen_;
            return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // When the pass or the stream produced the event wait_for last found.
  std::chrono::steady_clock::time_point matched_at() const { return matched_at_; }

  bool wait_until(const std::function<bool(Client&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = lv_testing::Deadline(limit).at();
    while (std::chrono::steady_clock::now() < until) {
      if (with([&](Client& c) { return done(c); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string last_line(const std::string& chat) {
    return with([&](Client& c) {
      const Chat* found = find_chat(c.account_state->chats, chat);
      return found && !found->messages.empty() ? found->messages.back().body : std::string();
    });
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const ClientEvent& e : events_)
      if (const auto* n = std::get_if<EvNote>(&e)) out.push_back(n->text);
    return out;
  }

 private:
  void run() {
    auto next_pass = std::chrono::steady_clock::now();
    while (running_) {
      std::vector<nlohmann::json> items = stream_.take_items(std::chrono::milliseconds(5));
      if (!stream_.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mutex_);
      if (!items.empty()) {
        auto applied =
            apply_stream_items(*person_.client->account_state, stream_items_to_json(items));
        if (applied.ok()) {
          for (ClientEvent& e : applied->events) keep(std::move(e));
          if (applied->ack) stream_.ack(*applied->ack);
        } else {
          keep(EvNote{"stream items: " + applied.error().text()});
        }
      }
      if (std::chrono::steady_clock::now() >= next_pass) {
        next_pass += pass_every_;
        if (has_call_work(*person_.client))
          for (ClientEvent& e : call_housekeeping(*person_.client)) keep(std::move(e));
      }
    }
  }

  void keep(ClientEvent e) {
    events_.push_back(std::move(e));
    event_times_.push_back(std::chrono::steady_clock::now());
  }

  Person person_;
  std::chrono::milliseconds pass_every_;
  StreamHold stream_;
  std::mutex mutex_;
  std::vector<ClientEvent> events_;
  std::vector<std::chrono::steady_clock::time_point> event_times_;
  std::chrono::steady_clock::time_point matched_at_;
  size_t seen_ = 0;
  std::atomic<bool> running_{false};
  std::thread pump_;
};

}  // namespace lorvane::testing
