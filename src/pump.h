// The background pump: signs every account in once, then every 40 ms lets
// the core tidy up calls and every 3 s runs one sync pass per account, and
// hands what they produced to the pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core_ref.h"
#include "platform/ui.h"
#include "state.h"

namespace lorvane::shell {

using PumpClock = std::chrono::steady_clock;

// The pump's time: a monotonic clock and a sleep. Tests hand in their own.
struct PumpTiming {
  std::function<PumpClock::time_point()> now;
  // Sleeps about `d`; `stopping` answers true once the pump is to end, and
  // a sleep may return early then.
  std::function<void(std::chrono::milliseconds d, const std::function<bool()>& stopping)> sleep;
};

class Pump {
 public:
  static constexpr std::chrono::milliseconds kTick{40};
  static constexpr std::chrono::seconds kSyncEvery{3};
  // A failed first sign-in is tried again after this pause, doubled after
  // every further failure up to the cap.
  static constexpr std::chrono::seconds kFirstRetry{3};
  static constexpr std::chrono::seconds kMaxRetry{60};

  // Without `timing`, the steady clock and a sleep that stop() cuts short.
  Pump(CoreRef core, AppState& state, platform::Ui& ui,
       std::optional<PumpTiming> timing = std::nullopt);

  // The thread body: first pass, then ticks and sync passes until stop().
  void run();
  void stop();

  // The steps of run(), for tests.
  void first_pass();
  void tick();
  void sync_pass();

  // One profile as the pump sees it. The client cell is the profile's
  // identity: slots move when profiles are added or removed, the cell stays.
  struct Entry {
    size_t index;
    std::shared_ptr<ClientCell> cell;
  };
  std::vector<Entry> snapshot_profiles();

 private:
  // Where the profile is now: its slot index and whether it is the active
  // one; nullopt once it was removed.
  struct Place {
    size_t index;
    bool active;
  };
  std::optional<Place> place_of(const ClientCell* cell);
  void emit_updates(const std::shared_ptr<ClientCell>& cell, std::vector<Json> updates);
  std::vector<Json> to_updates(Events events);

  struct Retry {
    std::weak_ptr<ClientCell> cell;
    PumpClock::time_point due;
    PumpClock::duration pause;
  };
  // nullopt: no sign-in is owed; true: one is due now.
  std::optional<bool> sign_in_due(const ClientCell* cell, PumpClock::time_point now);
  void sign_in_failed(const std::shared_ptr<ClientCell>& cell, PumpClock::time_point now);

  CoreRef core_;
  AppState& state_;
  platform::Ui& ui_;
  PumpTiming timing_;
  PumpClock::time_point last_sync_{};
  // Profiles whose first sign-in failed; only the pump thread touches it.
  std::map<const ClientCell*, Retry> retries_;
  // Profiles whose last sync pass failed; only the pump thread touches it.
  // The weak reference tells a removed profile from a new one at its address.
  std::map<const ClientCell*, std::weak_ptr<ClientCell>> unreachable_;

  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace lorvane::shell
