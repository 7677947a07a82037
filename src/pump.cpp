#include "pump.h"

#include <algorithm>
#include <string>

#include "transfers.h"

namespace lorvane::shell {

Pump::Pump(CoreRef core, AppState& state, platform::Ui& ui, std::optional<PumpTiming> timing)
    : core_(core), state_(state), ui_(ui) {
  if (timing) {
    timing_ = std::move(*timing);
    return;
  }
  timing_.now = [] { return PumpClock::now(); };
  timing_.sleep = [this](std::chrono::milliseconds d, const std::function<bool()>&) {
    std::unique_lock<std::mutex> l(stop_m_);
    stop_cv_.wait_for(l, d, [this] { return stopping_; });
  };
}

void Pump::stop() {
  {
    std::lock_guard<std::mutex> l(stop_m_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

void Pump::run() {
  auto stopping = [this] {
    std::lock_guard<std::mutex> l(stop_m_);
    return stopping_;
  };
  if (stopping()) return;
  first_pass();
  while (!stopping()) {
    timing_.sleep(kTick, stopping);
    if (stopping()) break;
    tick();
    auto now = timing_.now();
    // A clock reading before the mark counts as no time passed.
    if (now >= last_sync_ && now - last_sync_ >= kSyncEvery) {
      last_sync_ = now;
      sync_pass();
    }
  }
}

std::vector<Pump::Entry> Pump::snapshot_profiles() {
  std::vector<Entry> out;
  auto list = state_.profiles.lock();
  if (list.poisoned()) return out;
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) out.push_back({i, (*list)[i].client});
  return out;
}

std::optional<Pump::Place> Pump::place_of(const ClientCell* cell) {
  // The list first, then the active index: the one order both are taken in.
  auto list = state_.profiles.lock();
  if (list.poisoned()) return std::nullopt;
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].client.get() != cell) continue;
    auto active = state_.active.lock();
    if (active.poisoned()) return std::nullopt;
    return Place{i, *active == i};
  }
  return std::nullopt;
}

std::vector<Json> Pump::to_updates(Events events) {
  std::vector<Json> out;
  out.reserve(events.size());
  for (auto& e : events) out.push_back(core_->event_to_json(std::move(e)));
  return out;
}

void Pump::emit_updates(const std::shared_ptr<ClientCell>& cell, std::vector<Json> updates) {
  if (updates.empty()) return;
  // Placed by identity at the moment of sending, so a switch, an addition or
  // a removal during the pass never labels one account's updates as
  // another's; a removed profile's updates go nowhere.
  auto place = place_of(cell.get());
  if (!place) return;
  if (place->active) {
    ui_.emit("lorvane://updates", Json(std::move(updates)));
    return;
  }
  std::string handle;
  {
    auto c = cell->lock();
    if (!c.poisoned() && *c && core_->has_account(**c)) handle = core_->handle(**c);
  }
  ui_.emit("lorvane://background",
           Json{{"index", place->index}, {"handle", handle}, {"updates", std::move(updates)}});
}

void Pump::first_pass() {
  size_t active = 0;
  {
    auto a = state_.active.lock();
    if (!a.poisoned()) active = *a;
  }
  auto entries = snapshot_profiles();
  std::stable_partition(entries.begin(), entries.end(),
                        [active](const Entry& e) { return e.index == active; });
  for (const auto& e : entries) {
    bool failed = false;
    {
      auto c = e.cell->lock();
      if (c.poisoned() || !*c || !core_->has_account(**c)) continue;
      failed = !core_->ensure_session(**c).ok();
    }
    // A homeserver that is down at start must not leave the account without
    // a session for the whole run: the sync passes try again.
    if (failed) sign_in_failed(e.cell, timing_.now());
  }
  last_sync_ = timing_.now();
}

std::optional<bool> Pump::sign_in_due(const ClientCell* cell, PumpClock::time_point now) {
  auto it = retries_.find(cell);
  if (it == retries_.end()) return std::nullopt;
  if (it->second.cell.expired()) {
    retries_.erase(it);
    return std::nullopt;
  }
  return now >= it->second.due;
}

void Pump::sign_in_failed(const std::shared_ptr<ClientCell>& cell, PumpClock::time_point now) {
  auto it = retries_.find(cell.get());
  PumpClock::duration pause = kFirstRetry;
  if (it != retries_.end() && !it->second.cell.expired())
    pause = std::min<PumpClock::duration>(it->second.pause * 2, kMaxRetry);
  retries_[cell.get()] = Retry{cell, now + pause, pause};
}

void Pump::tick() {
  for (const auto& e : snapshot_profiles()) {
    std::vector<Json> updates;
    {
      auto c = e.cell->lock();
      if (c.poisoned() || !*c || !core_->has_account(**c)) continue;
      if (!core_->has_call_work(**c)) continue;
      updates = to_updates(core_->call_housekeeping(**c));
    }
    emit_updates(e.cell, std::move(updates));
  }
}

void Pump::sync_pass() {
  for (const auto& e : snapshot_profiles()) {
    std::optional<std::string> failure;
    std::vector<Json> updates;
    bool signed_in_again = false;
    {
      auto c = e.cell->lock();
      if (c.poisoned() || !*c || !core_->has_account(**c)) continue;
      core::Client& client = **c;
      auto now = timing_.now();
      auto due = sign_in_due(e.cell.get(), now);
      // Without a session there is nothing to poll until the next try.
      if (due && !*due) continue;
      if (due) {
        auto st = core_->ensure_session(client);
        if (!st)
          failure = st.error().text();
        else
          signed_in_again = true;
      }
      if (!failure) {
        // A history that arrives with a link tells its lines to the pages.
        ProgressEvents history(ui_, std::nullopt, nullptr);
        WatchScope watching(*core_, history);
        auto r = core_->poll_inbox(client, !core_->stream_open(client));
        if (r)
          updates = to_updates(std::move(*r));
        else
          failure = r.error().text();
      }
    }
    if (signed_in_again) retries_.erase(e.cell.get());
    if (failure) {
      if (retries_.count(e.cell.get()) && !signed_in_again) sign_in_failed(e.cell, timing_.now());
      auto place = place_of(e.cell.get());
      if (!place) continue;
      core_->record_diag_line("sync failed for account " + std::to_string(place->index + 1) +
                              (place->active ? " (shown)" : "") + ": " + *failure);
      if (place->active) ui_.emit("lorvane://offline", Json(*failure));
      unreachable_[e.cell.get()] = e.cell;
      continue;
    }
    // The first good pass after a failed one says the server is back, so the
    // page drops its notice and sends what waited without waiting for news.
    if (auto it = unreachable_.find(e.cell.get()); it != unreachable_.end()) {
      const bool same = !it->second.expired();
      unreachable_.erase(it);
      auto place = same ? place_of(e.cell.get()) : std::nullopt;
      if (place && place->active) ui_.emit("lorvane://offline", Json(""));
    }
    emit_updates(e.cell, std::move(updates));
  }
}

}  // namespace lorvane::shell
