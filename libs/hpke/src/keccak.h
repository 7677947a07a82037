// Keccak-f[1600] sponge with incremental absorb and squeeze. OpenSSL 3.0's
// SHAKE cannot be squeezed in steps, which rejection sampling needs, and a
// local sponge also avoids the EVP set-up cost on the many tiny hashes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hpke::detail {

class Sponge {
 public:
  // rate in bytes; suffix is the domain byte (0x06 for SHA-3, 0x1F for SHAKE).
  Sponge(size_t rate, uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void absorb(const uint8_t* data, size_t len);
  void finish();  // pads; squeezing may follow
  void squeeze(uint8_t* out, size_t len);
  // Whole blocks straight from the state; only right after finish() or
  // previous squeeze_blocks calls.
  void squeeze_blocks(uint8_t* out, size_t blocks);
  size_t rate() const { return rate_; }

 private:
  uint64_t s_[25] = {};
  size_t rate_;
  size_t pos_ = 0;
  uint8_t suffix_;
};

void keccak_f1600(uint64_t s[25]);

// Four independent sponges run side by side; for the many short, equal-length
// hashes of sampling.
typedef uint64_t Lanes4 __attribute__((vector_size(32)));
void keccak_f1600_x4(Lanes4 s[25]);

class Sponge4 {
 public:
  explicit Sponge4(size_t rate) : rate_(rate) {}
  ~Sponge4();
  Sponge4(const Sponge4&) = delete;
  Sponge4& operator=(const Sponge4&) = delete;
  // Absorbs four messages of len < rate bytes each and pads them.
  void absorb_once(const uint8_t* const in[4], size_t len, uint8_t suffix);
  // Absorbs and pads one message per lane (nullptr: lane unused); every
  // message must fill the same number of blocks, len / rate + 1.
  void absorb(const uint8_t* const in[4], const size_t len[4], const uint8_t suffix[4]);
  // Squeezes whole blocks of each sponge into out[k] + b * rate (nullptr: skip).
  void squeeze_blocks(uint8_t* const out[4], size_t blocks);

 private:
  Lanes4 s_[25];
  size_t rate_;
  bool fresh_ = false;
};

inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;

// True when the four-lane permutation runs on wide vectors here, so that a
// half-used Sponge4 still beats separate scalar sponges.
bool wide_lanes();

void sha3_256(uint8_t out[32], const uint8_t* in, size_t len);
void sha3_512(uint8_t out[64], const uint8_t* in, size_t len);
void shake256(uint8_t* out, size_t out_len, const uint8_t* in, size_t len);

}  // namespace hpke::detail
