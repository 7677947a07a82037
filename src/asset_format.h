// The layout of the embedded asset blob, shared by its writer (a build-time
// tool) and the program. All numbers little-endian u32.
//
//   header   magic "LVA1", count, extra_off, extra_len
//   disp     count x i32: per bucket, a seed (>= 1) or -(slot + 1)
//   entries  count x {key_off, key_len, data_off, data_len, plain_len}
//   keys, extra text, brotli streams
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lorvane::assets_format {

inline constexpr uint32_t kMagic = 0x3141564c;  // "LVA1"
inline constexpr size_t kHeaderWords = 4;
inline constexpr size_t kEntryWords = 5;

// FNV-1a over a seed and the key; the perfect hash's two probes.
inline uint64_t hash(uint32_t seed, std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < 4; ++i) {
    h ^= (seed >> (8 * i)) & 0xff;
    h *= 1099511628211ull;
  }
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

}  // namespace lorvane::assets_format
