// The call engine on real webrtcbin connections over loopback, in a network
// namespace of its own (as the call tests): one engine's CPU with N connected
// peers (the peers run in a child process so that only the measured engine's
// threads count), and the mouth-to-ear delay between two engines, from the
// captured frame that starts a tone to the played frame that carries it, and
// how true the played pitch is.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "../core/lorvane-core/tests/webrtc-peer/call_harness.h"
#include "../core/lorvane-core/tests/webrtc-peer/netns.h"

namespace {

using namespace calls_test;

const NetnsEntry netns_entry;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// What a speaker queue costs the engine: one frame copied into a fixed ring.
// The tests' recording sink grows without bound, which would bill page faults
// and copies of the whole recording to the engine.
class RingPlayout : public PlayoutSink {
 public:
  void playout_frame(std::span<const float, kFrameSamples> frame) override {
    std::lock_guard lock(mutex_);
    std::copy(frame.begin(), frame.end(), ring_.begin() + at_);
    at_ = (at_ + kFrameSamples) % ring_.size();
  }
  void stop_audio_thread() override {}

 private:
  std::mutex mutex_;
  std::vector<float> ring_ = std::vector<float>(kFrameSamples * 10);
  size_t at_ = 0;
};

// Lines "<index> <kind> <json>" over a socket between the two processes.
struct LineLink {
  int fd;
  std::string pending;
  void send(int index, int kind, const std::string& json) {
    std::string line = std::to_string(index) + " " + std::to_string(kind) + " " + json + "\n";
    (void)!write(fd, line.data(), line.size());
  }
  bool next(int& index, int& kind, std::string& json) {
    pollfd p{fd, POLLIN, 0};
    while (pending.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, size_t(n));
    }
    size_t nl = pending.find('\n');
    std::istringstream in(pending.substr(0, nl));
    pending.erase(0, nl + 1);
    in >> index >> kind;
    in.get();
    std::getline(in, json);
    return true;
  }
};

// The child: N engines that answer the hub and send a tone.
[[noreturn]] void run_peers(int fd, int n) {
  LineLink link{fd};
  std::vector<std::unique_ptr<Side>> sides;
  for (int i = 0; i < n; ++i) {
    sides.push_back(std::make_unique<Side>());
    start_side(*sides.back(), uint8_t(0x20 + i), uint32_t(i + 1), {}, false, 300.0 + 50 * i,
               std::make_unique<RingPlayout>());
    sides.back()->tone->on = true;
    send(*sides.back(), AddPeer{device_id(0x10), 0, false});
  }
  while (true) {
    int index, kind;
    std::string json;
    while (link.next(index, kind, json)) {
      if (index < 0) _exit(0);
      if (kind == EngineEvent::LocalDescription)
        send(*sides[index], RemoteDescription{device_id(0x10), json});
      if (kind == EngineEvent::LocalCandidate)
        send(*sides[index], RemoteCandidate{device_id(0x10), json});
    }
    for (int i = 0; i < n; ++i) {
      while (auto e = sides[i]->handle->events.try_recv())
        if (e->kind <= EngineEvent::LocalCandidate) link.send(i, e->kind, e->json);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BM_EngineCpuPerPeer(benchmark::State& state) {
  if (!netns_problem().empty()) {
    state.SkipWithError(netns_problem().c_str());
    return;
  }
  int n = int(state.range(0));
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    run_peers(sv[1], n);
  }
  close(sv[1]);
  LineLink link{sv[0]};
  Side hub;
  start_side(hub, 0x10, 0, {}, false, 440.0, std::make_unique<RingPlayout>());
  hub.tone->on = true;
  for (int i = 0; i < n; ++i)
    send(hub, AddPeer{device_id(uint8_t(0x20 + i)), uint32_t(i + 1), true});
  // While measuring, the events are drained every 40 ms, as the client's
  // background pump does.
  auto step = std::chrono::milliseconds(5);
  auto pump_hub = [&](std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      while (auto e = hub.handle->events.try_recv()) {
        hub.events.push_back(*e);
        if (e->kind <= EngineEvent::LocalCandidate) link.send(e->peer[0] - 0x20, e->kind, e->json);
      }
      int index, kind;
      std::string json;
      while (link.next(index, kind, json)) {
        DeviceId from = device_id(uint8_t(0x20 + index));
        if (kind == EngineEvent::LocalDescription) send(hub, RemoteDescription{from, json});
        if (kind == EngineEvent::LocalCandidate) send(hub, RemoteCandidate{from, json});
      }
      std::this_thread::sleep_for(step);
    }
  };
  auto until = Clock::now() + std::chrono::seconds(30);
  while (hub.count(EngineEvent::PeerConnected) < size_t(n) && Clock::now() < until)
    pump_hub(std::chrono::milliseconds(50));
  if (hub.count(EngineEvent::PeerConnected) < size_t(n)) {
    state.SkipWithError("the peers did not all connect");
  }
  // Warm up into the steady state of a call: ICE keeps its 20 ms check
  // timer running for 5 s after the checks have ended, on every connection.
  pump_hub(std::chrono::seconds(6));
  double cpu = 0, wall = 0;
  step = std::chrono::milliseconds(40);
  for (auto _ : state) {
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    pump_hub(std::chrono::seconds(10));
    cpu = cpu_seconds() - c0;
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(wall);
  }
  // The whole process: the engine thread, webrtcbin's threads and the 40 ms
  // event pump.
  state.counters["core_pct"] = 100.0 * cpu / wall;
  state.counters["per_peer_pct"] = 100.0 * cpu / wall / n;
  state.counters["peers_up"] = double(hub.count(EngineEvent::PeerConnected));
  hub.handle.reset();
  link.send(-1, 0, "");
  waitpid(child, nullptr, 0);
  close(sv[0]);
}
BENCHMARK(BM_EngineCpuPerPeer)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_MouthToEar(benchmark::State& state) {
  if (!netns_problem().empty()) {
    state.SkipWithError(netns_problem().c_str());
    return;
  }
  Side a, b;
  start_side(a, 0x11, 0, {}, false, 440.0);
  start_side(b, 0x22, 1, {}, false, 660.0);
  send(b, AddPeer{a.id, a.leaf, false});
  send(a, AddPeer{b.id, b.leaf, true});
  pump({&a, &b}, std::chrono::seconds(20),
       [&] { return a.count(EngineEvent::PeerConnected) && b.count(EngineEvent::PeerConnected); });
  pump({&a, &b}, std::chrono::seconds(1));
  std::vector<double> delays, pitch_errors;
  for (auto _ : state) {
    for (int burst = 0; burst < 10; ++burst) {
      a.tone->started_ns = 0;
      size_t from = b.played();
      a.tone->on = true;
      pump({&a, &b}, std::chrono::milliseconds(500));
      double d = b.delay_ms(*a.tone, from);
      if (d > 0) delays.push_back(d);
      // The pitch of the burst's last quarter second, past its onset.
      const size_t played = b.played();
      const Heard h = played >= from + 12000 ? b.heard(played - 12000) : Heard{};
      if (h.rms > 0.1) pitch_errors.push_back(std::abs(h.freq - 440.0));
      a.tone->on = false;
      // Silence keeps flowing between bursts (a connected engine always
      // sends), so this is the steady-state delay of a running call.
      pump({&a, &b}, std::chrono::milliseconds(700));
    }
    state.SetIterationTime(1.0);
  }
  std::sort(delays.begin(), delays.end());
  if (delays.empty()) {
    state.SkipWithError("no tone arrived");
    return;
  }
  state.counters["median_ms"] = delays[delays.size() / 2];
  state.counters["max_ms"] = delays.back();
  state.counters["min_ms"] = delays.front();
  // How far the pitch b plays is from a's 440 Hz, at worst.
  state.counters["pitch_error_hz"] =
      pitch_errors.empty() ? -1 : *std::max_element(pitch_errors.begin(), pitch_errors.end());
  // On an idle machine a call stays within 400 ms mouth to ear and 15 Hz of
  // the sent pitch: the bursts that miss either.
  size_t over =
      std::count_if(delays.begin(), delays.end(), [](double d) { return d >= 400.0; }) +
      std::count_if(pitch_errors.begin(), pitch_errors.end(), [](double e) { return e >= 15.0; });
  state.counters["over_bounds"] = double(over);
}
BENCHMARK(BM_MouthToEar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
