#include "client/authz.h"

#include "api.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/session.h"

namespace lorvane {
namespace {

// A device added up to this long after T still counts at T (its entry's
// time may run ahead of the receipt that asks).
constexpr uint64_t kAddedGrace = 1800;
// A device removed up to this long before T still counts at T.
constexpr uint64_t kRemovedGrace = 3600;

bool same_chain(const std::vector<ChainStep>& steps, const std::vector<SignedEnvelope>& entries) {
  // The last entry's hash binds every entry before it.
  return !steps.empty() && steps.size() == entries.size() &&
         steps.back().state.hash == hash_envelope(entries.back());
}

}  // namespace

namespace {

// The account's steps for T: the held, fresh enough ones in place (no copy:
// a commit asks once per added device, and a long chain's steps are large),
// else `scratch` filled by validating or fetching.
lv::Result<const std::vector<ChainStep>*> account_steps(AccountState& account, std::string_view id,
                                                        uint64_t t,
                                                        std::vector<ChainStep>& scratch) {
  const std::string key(id);
  {
    const KnownAccount* known = nullptr;
    if (auto k = account.known_accounts.find(key); k != account.known_accounts.end())
      known = &k->second;
    const uint64_t checked = known && known->checked ? known->checked->second : 0;
    // Times are whole seconds: a check made in the second of T may have come
    // before an entry appended in that same second, so only a later one
    // speaks for T. Whatever is held speaks for T = 0.
    if (known && known->chain && (checked > t || t == 0)) {
      if (known->checked && same_chain(known->checked->first, *known->chain))
        return &known->checked->first;
      scratch = LV_TRY(validate_steps(*known->chain));
      return &scratch;
    }
  }

  const std::string name = handle_for_account(account, id);
  if (auto found = find_account_chain(account, key); !found.ok())
    return undecided("couldn't find @" + name + "'s homeserver: " + found.error().text());
  std::string home;
  if (auto k = account.known_accounts.find(key);
      k != account.known_accounts.end() && k->second.home)
    home = *k->second.home;
  if (auto fresh = fetch_account_chain(account, id, home, true); !fresh.ok())
    return undecided("couldn't get @" + name + "'s devices from " + home + ": " +
                     fresh.error().text());

  const uint64_t now = server_now();
  KnownAccount& known = account.known_accounts[key];
  if (!known.chain) {
    known.checked = {{}, now};
    scratch = LV_TRY(validate_steps({}));
    return &scratch;
  }
  auto steps = validate_steps(*known.chain);
  known.checked = {steps.ok() ? *steps : std::vector<ChainStep>{}, now};
  if (!steps.ok()) return std::move(steps).error();
  return &known.checked->first;
}

}  // namespace

lv::Result<std::vector<ChainStep>> load_account_devices(AccountState& account, std::string_view id,
                                                        uint64_t t) {
  std::vector<ChainStep> scratch;
  const std::vector<ChainStep>* steps = LV_TRY(account_steps(account, id, t, scratch));
  if (steps == &scratch) return scratch;
  return *steps;
}

bool device_counts_at(const std::vector<ChainStep>& steps, const Key32& device, uint64_t t) {
  bool present = false, hit = false;
  uint64_t added_at = 0;
  bool before = false;
  for (const ChainStep& step : steps) {
    const bool now = step.state.devices.count(device) > 0;
    if (now && !before) {
      added_at = step.state.ts;
      present = true;
    } else if (!now && before) {
      // Added in time and removed no earlier than an hour before T; written
      // as ts + grace >= T so that a small T can't wrap below zero.
      if (present && added_at <= t + kAddedGrace && step.state.ts + kRemovedGrace >= t) hit = true;
      present = false;
    }
    before = now;
  }
  return hit || (present && added_at <= t + kAddedGrace);
}

lv::Result<bool> device_authorized_at(AccountState& account, std::string_view id,
                                      const Key32& device, uint64_t t) {
  std::vector<ChainStep> scratch;
  const std::vector<ChainStep>* steps = LV_TRY(account_steps(account, id, t, scratch));
  return device_counts_at(*steps, device, t);
}

lv::Result<bool> device_counts_now(AccountState& account, std::string_view id,
                                   const Key32& device) {
  const uint64_t now = server_now();
  std::vector<ChainStep> scratch;
  const uint64_t recent = now > kRemovedGrace ? now - kRemovedGrace : 0;
  auto verdict = [&]() -> lv::Result<bool> {
    const std::vector<ChainStep>* steps = LV_TRY(account_steps(account, id, recent, scratch));
    if (device_counts_at(*steps, device, now)) return true;
    return device_authorized_at(account, id, device, now);
  }();
  if (verdict.ok() || !is_undecided(verdict.error())) return verdict;
  // Unreachable: what this device last saw of the chain decides.
  auto held = account.known_accounts.find(std::string(id));
  if (held == account.known_accounts.end() || !held->second.chain) return verdict;
  auto last = validate_steps(*held->second.chain);
  if (!last.ok()) return verdict;
  return device_counts_at(*last, device, now);
}

std::optional<uint64_t> find_used_approval(const std::map<std::string, uint64_t>& used,
                                           std::string_view request_id) {
  auto it = used.find(std::string(request_id));
  if (it == used.end()) return std::nullopt;
  return it->second;
}

lv::Error approval_without_key_error() {
  return rule_broken("the approval doesn't name its signing key");
}

lv::Error malformed_approval_error(const lv::Error& inner) {
  return rule_broken("a malformed approval: " + inner.text());
}

}  // namespace lorvane
