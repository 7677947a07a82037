#include "app/audio.h"

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "app.h"
#include "calls/device.h"
#include "calls/engine.h"

namespace lorvane {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using calls::Direction;

// A text argument counts only when it is a non-empty string; an empty one
// means the system default, like an absent one.
std::optional<std::string> text_arg(const json& args, std::string_view key) {
  std::optional<std::string_view> s = optional_string_arg(args, key);
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

json audio_devices() {
  auto host = calls::audio_host();
  return json{
      {"inputs", calls::audio_devices_json(calls::list_audio_devices(*host, Direction::Input))},
      {"outputs", calls::audio_devices_json(calls::list_audio_devices(*host, Direction::Output))}};
}

// The tone plays on on its own thread, which ends after it; a second test
// while one plays starts a second thread.
lv::Status audio_test(const std::optional<std::string>& output) {
  auto host = calls::audio_host();
  return calls::start_reporting_thread("lorvane-tone", [output, host](calls::StartReport r) {
    calls::speaker_test(std::move(r), output, host);
  });
}

// The one microphone meter of the process. Its thread measures while polls
// keep coming and stops by itself a second after the last one.
struct ActiveMeter {
  std::mutex mutex;  // held until an answer is ready, a new meter's start included
  std::optional<std::string> input;
  std::shared_ptr<calls::MeterShared> meter;
};
ActiveMeter& active_meter() {
  static ActiveMeter m;
  return m;
}

json level_json(float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); }

lv::Result<json> audio_meter(const std::optional<std::string>& input) {
  ActiveMeter& slot = active_meter();
  std::lock_guard lock(slot.mutex);
  if (slot.meter && slot.input == input) {
    // Under the poll lock: a thread that has already taken its last look
    // has said so, and a poll it can no longer see starts a new meter.
    std::lock_guard poll(slot.meter->poll_mutex);
    if (slot.meter->running) {
      slot.meter->last_poll = Clock::now();
      return level_json(slot.meter->level.load());
    }
  }
  if (slot.meter) {
    slot.meter->running = false;  // its thread ends on its next look
    slot.meter.reset();
  }
  auto meter = std::make_shared<calls::MeterShared>();
  meter->last_poll = Clock::now();
  auto host = calls::audio_host();
  LV_CHECK(
      calls::start_reporting_thread("lorvane-meter", [input, meter, host](calls::StartReport r) {
        calls::microphone_test(std::move(r), input, meter, host);
      }));
  slot.meter = std::move(meter);
  slot.input = input;
  return json(0.0);
}

json call_levels() {
  std::set<std::string> people;
  std::map<std::string, uint32_t> latency;
  bool me = false;
  {
    auto state = calls::call_state_global();
    me = state->me_speaking;
    for (const auto& device : state->speaking)
      if (auto h = state->handles.find(device); h != state->handles.end()) people.insert(h->second);
    for (const auto& [device, ms] : state->latency) {
      auto h = state->handles.find(device);
      if (h == state->handles.end()) continue;
      // A person with several devices shows the quickest.
      auto [it, fresh] = latency.emplace(h->second, ms);
      if (!fresh) it->second = std::min(it->second, ms);
    }
  }
  json lat = json::object();
  for (const auto& [handle, ms] : latency) lat[handle] = ms;
  return json{{"latency", std::move(lat)}, {"me", me}, {"people", people}};
}

lv::Result<json> call_volume(const json& args) {
  auto handle = text_arg(args, "handle");
  if (!handle) return lv::err("whose volume?");
  float gain = 1.0f;
  if (const json* g = any_arg(args, "gain"); g && g->is_number())
    gain = static_cast<float>(g->get<double>());
  calls::set_call_volume(*handle, gain);
  return json(nullptr);
}

}  // namespace

std::optional<lv::Result<json>> dispatch_audio_command(std::string_view name, const json& args) {
  using R = lv::Result<json>;
  if (name == "audio_devices") return R(audio_devices());
  if (name == "audio_choose") {
    calls::choose_devices(text_arg(args, "input"), text_arg(args, "output"));
    return R(json(nullptr));
  }
  if (name == "audio_test") {
    auto started = audio_test(text_arg(args, "output"));
    if (!started) return R(std::move(started).error());
    return R(json(nullptr));
  }
  if (name == "audio_meter") return audio_meter(text_arg(args, "input"));
  if (name == "call_levels") return R(call_levels());
  if (name == "call_volume") return call_volume(args);
  return std::nullopt;
}

}  // namespace lorvane
