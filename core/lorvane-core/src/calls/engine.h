// The call engine: its thread, the two channels and the handle through which
// the client side reaches it, and the process-wide call figures that the
// engine publishes and the audio commands read.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "calls/device.h"
#include "calls/keys.h"

namespace lorvane::calls {

using DeviceId = std::array<uint8_t, 32>;

// One lock for all fields; taken for short updates only, never across a wait
// and never together with another lock of the engine.
struct CallStateGlobal {
  std::set<DeviceId> speaking;
  std::map<DeviceId, std::string> handles;
  std::map<DeviceId, uint32_t> latency;  // ms, there and back
  std::map<std::string, float> volumes;  // handle -> gain; kept for the process's life
  bool me_speaking = false;
};

struct CallStateLock {
  std::unique_lock<std::mutex> lock;
  CallStateGlobal& state;
  CallStateGlobal* operator->() { return &state; }
  CallStateGlobal& operator*() { return state; }
};

// Locks the process-wide call state for the lifetime of the returned object.
CallStateLock call_state_global();

// Empties `latency`; the caller holds the lock.
void clear_call_state_global(CallStateGlobal& state);

// ---- Channels ---------------------------------------------------------------

// An unbounded channel: sending never blocks; a send to a channel whose
// receiver is gone is dropped, and a receiver sees the end once every sender
// is gone and the queue is empty.
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_gone = false;
  std::function<void()> on_push;  // lets a waiting loop wake on a send
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelCore<T>> c) : core_(std::move(c)) { add(); }
  Sender(const Sender& o) : core_(o.core_) { add(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) {
    release();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!core_) return false;
    std::function<void()> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) return false;
      core_->queue.push_back(std::move(value));
      wake = core_->on_push;
    }
    core_->cv.notify_all();
    if (wake) wake();
    return true;
  }

 private:
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
      wake = core_->on_push;
    }
    core_->cv.notify_all();
    if (wake) wake();
    core_.reset();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelCore<T>> c) : core_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Receiver() { close(); }

  // Without waiting: a value, or none (check closed() to tell the end).
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }
  // Waits up to `d` for a value.
  std::optional<T> recv_for(std::chrono::milliseconds d) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->cv.wait_for(lock, d, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }
  bool closed() {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->queue.empty() && core_->senders == 0;
  }
  ChannelCore<T>* core() { return core_.get(); }

 private:
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    core_->queue.clear();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// ---- Engine messages ------------------------------------------------------------

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct AddPeer {
  DeviceId peer;
  uint32_t leaf = 0;
  bool offer = false;
};
struct RemoteDescription {
  DeviceId peer;
  std::string json;
};
struct RemoteCandidate {
  DeviceId peer;
  std::string json;
};
struct RemovePeer {
  DeviceId peer;
};
struct StreamReopened {};
struct SetKeys {
  uint64_t epoch = 0;
  lv::Bytes key;
  uint32_t leaf = 0;
};
struct SetPeerIndex {
  DeviceId peer;
  uint32_t leaf = 0;
};
struct SetMuted {
  bool muted = false;
};
struct Stop {};

// The variant index is the command's tag.
using EngineCommand = std::variant<AddPeer, RemoteDescription, RemoteCandidate, RemovePeer,
                                   StreamReopened, SetKeys, SetPeerIndex, SetMuted, Stop>;

struct EngineEvent {
  enum Kind {
    LocalDescription = 0,
    LocalCandidate = 1,
    PeerConnected = 2,
    PeerDisconnected = 3,
    PeerClosed = 4,
    CaptureStalled = 5,
  } kind;
  DeviceId peer{};
  std::string json;  // LocalDescription and LocalCandidate only
};

// The engine's monotonic clock; tests move it to cross the reconnect
// thresholds without waiting for them.
using EngineClock = std::function<Instant()>;

// How the engine binds its ICE sockets. Empty means every interface; tests set
// loopback only.
struct EngineNetwork {
  std::vector<std::string> local_addresses;
};

struct EngineSetup {
  Sender<EngineEvent> events;
  std::vector<IceServer> ice_servers;
  std::unique_ptr<CallKeyStore> keys;
  std::unique_ptr<CaptureSource> capture;
  std::unique_ptr<PlayoutSink> playout;
  DeviceId own_id{};
  bool relay_only = true;
  Receiver<EngineCommand> commands;
  EngineNetwork network;
  EngineClock clock;  // none = std::chrono::steady_clock
};

// The running engine as the client holds it. Dropping it stops the engine and
// waits for its thread (stop_call_engine).
class EngineHandle {
 public:
  EngineHandle() = default;
  EngineHandle(Receiver<EngineEvent> events, Sender<EngineCommand> commands, std::thread thread)
      : events(std::move(events)), commands(std::move(commands)), thread(std::move(thread)) {}
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&& o) noexcept {
    stop_call_engine();
    events = std::move(o.events);
    commands = std::move(o.commands);
    thread = std::move(o.thread);
    return *this;
  }
  ~EngineHandle() { stop_call_engine(); }

  Receiver<EngineEvent> events;
  Sender<EngineCommand> commands;
  std::thread thread;

 private:
  void stop_call_engine();
};

// Puts a command on the engine's channel; a closed channel drops it.
void send_engine_command(EngineHandle& handle, EngineCommand command);

// Starts "lorvane-call" with the setup. A handle comes back with the thread
// running; the thread's own start failures go to the diagnostics log.
lv::Result<EngineHandle> spawn_call_engine(EngineSetup setup, Receiver<EngineEvent> events,
                                           Sender<EngineCommand> commands);

// The engine body, run on the calling thread until Stop or a closed channel.
// Fails only when the Opus encoder cannot be made.
lv::Status call_engine_main(EngineSetup setup);

// ---- Tracing ---------------------------------------------------------------------

bool debug_calls_flag();
// "[call engine {ms mod 100000}] {text}" on stderr, when tracing is on.
void call_trace(const std::string& text);
// The first 3 bytes of a peer id in lower-case hex.
std::string peer_label(const DeviceId& id);

}  // namespace lorvane::calls
