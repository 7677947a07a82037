/*
 * Implements SHA-3 and SHAKE hashing on one Keccak permutation template, instantiated for single
 * 64-bit lanes and for vectors holding four states. Sponge takes input in pieces and must go
 * through absorb, then finish, then squeezing; pos_ is the byte offset into the current block in
 * both phases. Sponge4 pads and permutes within a single absorb call, and fresh_ then tells
 * squeeze_blocks that the state already holds unread output. The one-shot hashes at the end are
 * thin wrappers over Sponge.
 */
#include "keccak.h"

#include <cstring>

#include "lv/bytes.h"
#include "simd.h"

// The four-lane helpers are always inlined; no vector crosses a call.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace hpke::detail {
namespace {

constexpr uint64_t kRound[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation of lane x + 5y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  // memcpy because message pointers need not be 8-byte aligned.
  std::memcpy(&v, p, 8);
  return v;  // little-endian host (x86-64)
}

}  // namespace

namespace {

// The permutation is written once for a plain 64-bit lane and for a vector
// of four lanes (four independent states side by side, SIMD on any target).
template <int N, class T>
inline __attribute__((always_inline)) T rotl(T v) {
  // A zero rotation needs its own branch, since v >> 64 would be undefined; lane 0 has offset 0.
  if constexpr (N == 0)
    return v;
  else
    return (v << N) | (v >> (64 - N));
}

// Output lane (X, Y) of rho-pi comes from input lane (X + 3Y, X).
template <int X, int Y, class T>
inline __attribute__((always_inline)) T lane(const T* a, const T* d) {
  constexpr int sx = (X + 3 * Y) % 5;
  // For X = 1, Y = 0: sx = 1 and src = 6, so the lane is rotated by kRho[6] = 44.
  constexpr int src = sx + 5 * X;
  return rotl<kRho[src]>(a[src] ^ d[sx]);
}

// theta, rho, pi and chi for one row of the output, straight from a to e.
template <int Y, class T>
inline __attribute__((always_inline)) void row(const T* a, T* e, const T* d) {
  T b0 = lane<0, Y>(a, d), b1 = lane<1, Y>(a, d), b2 = lane<2, Y>(a, d);
  T b3 = lane<3, Y>(a, d), b4 = lane<4, Y>(a, d);
  e[5 * Y + 0] = b0 ^ (~b1 & b2);
  e[5 * Y + 1] = b1 ^ (~b2 & b3);
  e[5 * Y + 2] = b2 ^ (~b3 & b4);
  e[5 * Y + 3] = b3 ^ (~b4 & b0);
  e[5 * Y + 4] = b4 ^ (~b0 & b1);
}

// a and e must be different arrays, because every row reads lanes of a from all over the state
// after earlier rows of e are written.
template <class T>
inline __attribute__((always_inline)) void round(const T* a, T* e, uint64_t rc) {
  T c[5], d[5];
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  // x + 4 stands for x - 1 modulo 5 without going negative.
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl<1>(c[(x + 1) % 5]);
  row<0>(a, e, d);
  row<1>(a, e, d);
  row<2>(a, e, d);
  row<3>(a, e, d);
  row<4>(a, e, d);
  e[0] ^= rc;
}

template <class T>
inline __attribute__((always_inline)) void permute(T* s) {
  T e[25];
  // Rounds go in pairs, s to e and back to s, so the result ends in s without a copy.
  for (int r = 0; r < 24; r += 2) {
    round(s, e, kRound[r]);
    round(e, s, kRound[r + 1]);
  }
}

}  // namespace

LV_HPKE_SIMD void keccak_f1600(uint64_t s[25]) { permute(s); }
LV_HPKE_SIMD void keccak_f1600_x4(Lanes4 s[25]) { permute(s); }

void Sponge4::absorb_once(const uint8_t* const in[4], size_t len, uint8_t suffix) {
  for (auto& l : s_) l = Lanes4{0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    uint8_t block[200] = {};
    std::memcpy(block, in[k], len);
    // XOR rather than assignment: with len = rate_ - 1 the suffix and the final 0x80 share a byte,
    // e.g. 0x1F ^ 0x80 = 0x9F. The block is zeroed first, so a shorter message is already padded.
    block[len] ^= suffix;
    block[rate_ - 1] ^= 0x80;
    for (size_t i = 0; i < rate_ / 8; ++i) s_[i][k] = load64(block + 8 * i);
    lv::wipe(block, sizeof block);
  }
  keccak_f1600_x4(s_);
  fresh_ = true;
}

void Sponge4::absorb(const uint8_t* const in[4], const size_t len[4], const uint8_t suffix[4]) {
  for (auto& l : s_) l = Lanes4{0, 0, 0, 0};
  // One block count serves all lanes, taken from the last used one. At rate 136, lengths 1184 and
  // 1120 both give 9 blocks, with 96 and 32 bytes in the last. A length that is a multiple of the
  // rate gets a final block of padding only.
  size_t blocks = 0;
  for (int k = 0; k < 4; ++k)
    if (in[k]) blocks = len[k] / rate_ + 1;
  uint8_t block[200];
  for (size_t b = 0; b < blocks; ++b) {
    for (int k = 0; k < 4; ++k) {
      if (!in[k]) continue;
      const uint8_t* src = in[k] + b * rate_;
      const uint8_t* p = src;
      if (b + 1 == blocks) {  // the padded last block
        size_t rest = len[k] - b * rate_;
        std::memset(block, 0, rate_);
        std::memcpy(block, src, rest);
        block[rest] ^= suffix[k];
        block[rate_ - 1] ^= 0x80;
        p = block;
      }
      for (size_t i = 0; i < rate_ / 8; ++i) s_[i][k] ^= load64(p + 8 * i);
    }
    keccak_f1600_x4(s_);
  }
  lv::wipe(block, sizeof block);
  fresh_ = true;
}

bool wide_lanes() {
#if defined(LV_HPKE_SIMD_CLONES)
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
#else
  return false;
#endif
}

void Sponge4::squeeze_blocks(uint8_t* const out[4], size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    // Permuting before a block rather than after it saves a permutation when no more output is
    // wanted. A later call continues the stream but writes from the start of out again.
    if (!fresh_) keccak_f1600_x4(s_);
    fresh_ = false;
    for (int k = 0; k < 4; ++k)
      for (size_t i = 0; out[k] && i < rate_ / 8; ++i) {
        uint64_t v = s_[i][k];
        std::memcpy(out[k] + b * rate_ + 8 * i, &v, 8);
      }
  }
}

// The permutation can be run backwards, so a leftover state could reveal what was absorbed.
Sponge4::~Sponge4() { lv::wipe(s_, sizeof s_); }

Sponge::~Sponge() { lv::wipe(s_, sizeof s_); }

void Sponge::absorb(const uint8_t* data, size_t len) {
  uint8_t* st = reinterpret_cast<uint8_t*>(s_);
  while (len > 0) {
    // Whole blocks skip the byte loop only at a block boundary. After 32 bytes at rate 136, the
    // next 104 go bytewise, then full blocks resume. A full block is permuted at once, so pos_
    // stays below rate_ on return and finish() has room for the suffix.
    if (pos_ == 0 && len >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) s_[i] ^= load64(data + 8 * i);
      keccak_f1600(s_);
      data += rate_;
      len -= rate_;
      continue;
    }
    size_t n = rate_ - pos_ < len ? rate_ - pos_ : len;
    for (size_t i = 0; i < n; ++i) st[pos_ + i] ^= data[i];
    pos_ += n;
    data += n;
    len -= n;
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  uint8_t* st = reinterpret_cast<uint8_t*>(s_);
  st[pos_] ^= suffix_;
  st[rate_ - 1] ^= 0x80;
  keccak_f1600(s_);
  pos_ = 0;
}

void Sponge::squeeze(uint8_t* out, size_t len) {
  const uint8_t* st = reinterpret_cast<const uint8_t*>(s_);
  while (len > 0) {
    // pos_ == rate_ marks a used-up block; the next permutation waits until more bytes are
    // requested.
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    size_t n = rate_ - pos_ < len ? rate_ - pos_ : len;
    std::memcpy(out, st + pos_, n);
    pos_ += n;
    out += n;
    len -= n;
  }
}

void Sponge::squeeze_blocks(uint8_t* out, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    // Copies always start at the beginning of the state, so a pos_ left mid-block by squeeze()
    // would repeat bytes. Leaving pos_ at rate_ lets squeeze() carry on afterwards.
    if (pos_ == rate_) keccak_f1600(s_);
    std::memcpy(out, s_, rate_);
    pos_ = rate_;
    out += rate_;
  }
}

void sha3_256(uint8_t out[32], const uint8_t* in, size_t len) {
  // The rate is 200 bytes less twice the digest size: 200 - 64 = 136 here, 200 - 128 = 72 for
  // sha3_512.
  Sponge s(136, 0x06);
  s.absorb(in, len);
  s.finish();
  s.squeeze(out, 32);
}

void sha3_512(uint8_t out[64], const uint8_t* in, size_t len) {
  Sponge s(72, 0x06);
  s.absorb(in, len);
  s.finish();
  s.squeeze(out, 64);
}

void shake256(uint8_t* out, size_t out_len, const uint8_t* in, size_t len) {
  Sponge s(kShake256Rate, 0x1F);
  s.absorb(in, len);
  s.finish();
  s.squeeze(out, out_len);
}

}  // namespace hpke::detail
