// Whether a device counted as an account's at a time, read from chain steps.
#include <gtest/gtest.h>

#include "client/authz.h"

namespace lorvane {
namespace {

const Key32 kDevKey{1};
const Key32 kOther{2};

// Chain steps: each a time stamp and whether kDevKey is on the account then
// (kOther always is, so no step is empty).
std::vector<ChainStep> chain_of(std::initializer_list<std::pair<uint64_t, bool>> steps) {
  std::vector<ChainStep> out;
  for (auto [ts, on] : steps) {
    ChainStep s;
    s.state.ts = ts;
    s.state.devices[kOther] = "";
    if (on) s.state.devices[kDevKey] = "";
    out.push_back(s);
  }
  return out;
}

TEST(DeviceCountsAt, AddedAndRemovedAroundT) {
  constexpr uint64_t T = 1000000;
  struct Case {
    const char* name;
    std::vector<ChainStep> steps;
    uint64_t t;
    bool counts;
  } cases[] = {
      {"added 20 minutes after T", chain_of({{0, false}, {T + 1200, true}}), T, true},
      {"added 30 minutes after T", chain_of({{0, false}, {T + 1800, true}}), T, true},
      {"added 40 minutes after T", chain_of({{0, false}, {T + 2400, true}}), T, false},
      {"on since the genesis", chain_of({{10, true}}), T, true},
      {"removed 50 minutes before T", chain_of({{0, true}, {T - 3000, false}}), T, true},
      {"removed exactly an hour before T", chain_of({{0, true}, {T - 3600, false}}), T, true},
      {"removed 70 minutes before T", chain_of({{0, true}, {T - 4200, false}}), T, false},
      {"removed over an hour before, back 40 minutes after",
       chain_of({{0, true}, {T - 4000, false}, {T + 2400, true}}), T, false},
      {"removed 30 minutes before, back later",
       chain_of({{0, true}, {T - 1800, false}, {T + 5000, true}}), T, true},
      {"removed, then back before T", chain_of({{0, true}, {10, false}, {T - 10, true}}), T, true},
      {"never on the account", chain_of({{0, false}, {5, false}}), T, false},
      {"no steps", {}, T, false},
      // T below an hour: the window must not wrap around zero.
      {"removed at 0, T = 100", chain_of({{0, true}, {0, false}}), 100, true},
      {"T = 0, added at 1,800", chain_of({{0, false}, {1800, true}}), 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(device_counts_at(c.steps, kDevKey, c.t), c.counts) << c.name;
}

}  // namespace
}  // namespace lorvane
