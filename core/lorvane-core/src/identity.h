// The account chain: signed "chain-entry" records that create an account and
// then add and remove its devices, set its home and handle, and move its
// recovery commitment. Validation is pure computation over the entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

// Device public key to its name, in ascending byte order of the keys.
using DeviceMap = std::map<Key32, std::string>;

// The account as it stands after one entry.
struct ChainState {
  std::string id;      // "gv:" and 24 base32 characters
  std::string home;    // empty until set
  std::string handle;  // empty until set
  uint64_t seq = 0;
  Key32 hash{};  // hash of the entry: the next entry's prev
  uint64_t ts = 0;
  DeviceMap devices;
  Key32 commitment{};  // SHA-256 of the current recovery public key; zero until set
  uint32_t recovery_uses = 0;

  friend bool operator==(const ChainState&, const ChainState&) = default;
};

// One entry of a validated chain.
struct ChainStep {
  ChainState state;
  Key32 signer{};
  bool recovery_signed = false;

  friend bool operator==(const ChainStep&, const ChainStep&) = default;
};

// Validates a whole chain from its genesis; one step per entry, never empty.
lv::Result<std::vector<ChainStep>> validate_steps(std::span<const SignedEnvelope> entries);
// validate_steps, keeping the last state.
lv::Result<ChainState> validate_chain(std::span<const SignedEnvelope> entries);

// Checks an entry body's members and applies its operations in order. The
// first failing operation ends the call; those before it have changed state.
lv::Status apply_chain_ops(ChainState& state, const JsonValue& body);

// The name stored for `key` in `first`, else in `second`, else none.
std::optional<std::string> device_name_of(const DeviceMap& first, const DeviceMap& second,
                                          const Key32& key);
// Shown for a signer whose name is missing or empty.
std::string_view default_device_name();

}  // namespace lorvane
