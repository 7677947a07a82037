// The engine's SFrame key state: per-sender keys derived from each epoch's
// call key, sealing of outgoing frames and opening of received ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane::calls {

using Instant = std::chrono::steady_clock::time_point;

// (MLS leaf index << 4) | (epoch & 0xF).
using SframeKeyId = uint64_t;
SframeKeyId sframe_key_id(uint32_t leaf, uint64_t epoch);

inline constexpr uint16_t kCallCipherSuite = 0x0004;
inline constexpr size_t kCallKeySize = 16;
// An epoch's old slots stay readable this long after a newer epoch arrives.
inline constexpr std::chrono::seconds kEpochRetireDelay{10};

struct SendContext {
  uint64_t kid = 0;
  uint16_t cipher_suite = kCallCipherSuite;
  lv::Secret key;
  lv::Secret salt;
  uint64_t counter = 0;
  uint64_t counter_limit = UINT64_MAX;
  bool exhausted = false;
};

struct EpochSlot {
  lv::Secret key;
  uint64_t epoch = 0;
  std::optional<Instant> retire_at;
};

struct ReceiveContext {
  lv::Secret key;
  lv::Secret salt;
};

// Shared by the engine and the track readers; every operation below expects
// the caller to hold `mutex`. Secrets are Secret buffers, wiped when released.
struct CallKeyStore {
  std::mutex mutex;
  std::optional<SendContext> sender;
  std::map<uint8_t, EpochSlot> epochs;
  std::map<uint64_t, ReceiveContext> receivers;
  uint64_t current_epoch = 0;
  uint32_t own_index = 0;

  // A store holding the call key of the current epoch and nothing else.
  CallKeyStore(uint64_t epoch, lv::ByteView key, uint32_t own_leaf);
};

struct FrameKeys {
  lv::Secret key;
  lv::Secret salt;
};
lv::Result<FrameKeys> derive_frame_keys(lv::ByteView base_key, SframeKeyId kid);

// The first counter of a new send context. A send context can be re-created
// under the same key and KID (hang up and rejoin, or restart, within one MLS
// epoch), so it starts at a random 48-bit value rather than 0: receivers read
// the counter from the header and keep no replay window, so this stays
// compatible while making a repeated key and nonce pair practically impossible.
uint64_t first_send_counter();

lv::Result<lv::Bytes> seal_frame(CallKeyStore& store, lv::ByteView opus_packet);
void set_epoch_key(CallKeyStore& store, uint64_t epoch, lv::ByteView key, uint32_t leaf,
                   Instant now);
lv::Result<lv::Bytes> open_frame(CallKeyStore& store, uint32_t expected_sender, lv::ByteView frame,
                                 Instant now);

}  // namespace lorvane::calls
