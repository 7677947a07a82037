// ML-KEM-768 with 16-bit Montgomery arithmetic. Coefficients that depend on
// secrets are only ever combined arithmetically; compression and message
// decoding use multiply-and-shift instead of division so that no timing
// depends on them.
#include "hpke/mlkem.h"

#include <array>
#include <cstring>

#include "hpke/hpke.h"
#include "keccak.h"
#include "lv/crypto.h"
#include "simd.h"

namespace hpke::mlkem768 {
namespace {

using detail::Sponge;

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int16_t kQ = 3329;
constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16
constexpr size_t kPolyBytes = 384;
constexpr size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kVecCompressed = kK * 320;    // du = 10

struct Poly {
  int16_t c[kN];
};
using Vec = std::array<Poly, kK>;

lv::Error fail(const char* kind, std::string msg) {
  return lv::Error::tagged(kind, std::move(msg));
}

// All arithmetic is on 16-bit lanes with multiply-high, a shape compilers
// turn into SIMD on any target.
inline int16_t mulhi(int16_t a, int16_t b) {
  return static_cast<int16_t>((static_cast<int32_t>(a) * b) >> 16);
}
inline int16_t mullo(int16_t a, int16_t b) {
  // In 32-bit unsigned arithmetic: two uint16_t would be promoted to int, whose product overflows.
  return static_cast<int16_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) *
                              static_cast<uint16_t>(b));
}

// Montgomery: a * 2^-16 mod q for |a| < q * 2^15, result |r| < q.
inline int16_t mont_reduce(int32_t a) {
  int16_t t = mullo(static_cast<int16_t>(a), kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// a * b * 2^-16 mod q. The low halves of a*b and t*q agree by construction,
// so the difference of the high halves is exact.
inline int16_t fqmul(int16_t a, int16_t b) {
  int16_t t = mullo(mullo(a, b), kQInv);
  return static_cast<int16_t>(mulhi(a, b) - mulhi(t, kQ));
}

// Centred representative of a mod q (Barrett with v = round(2^26 / q)).
inline int16_t barrett(int16_t a) {
  constexpr int16_t v = ((1 << 26) + kQ / 2) / kQ;
  int16_t t = static_cast<int16_t>((mulhi(a, v) + 512) >> 10);
  return static_cast<int16_t>(a - t * kQ);
}

// Powers of 17 (the 256th root of unity) in bit-reversed order, times 2^16.
struct Zetas {
  int16_t z[128];
  constexpr Zetas() : z{} {
    for (int i = 0; i < 128; ++i) {
      int br = 0;
      for (int b = 0; b < 7; ++b) br |= ((i >> b) & 1) << (6 - b);
      int64_t p = 1;
      for (int e = 0; e < br; ++e) p = p * 17 % kQ;
      int64_t v = p * 65536 % kQ;
      if (v > kQ / 2) v -= kQ;
      z[i] = static_cast<int16_t>(v);
    }
  }
};
constexpr Zetas kZetas;

template <int Len>
inline __attribute__((always_inline)) void ntt_layer(int16_t* r, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    int16_t zeta = kZetas.z[k++];
    for (int j = start; j < start + Len; ++j) {
      int16_t t = fqmul(zeta, r[j + Len]);
      r[j + Len] = static_cast<int16_t>(r[j] - t);
      r[j] = static_cast<int16_t>(r[j] + t);
    }
  }
}

// Forward NTT of a polynomial with |coefficients| <= q (noise or decompressed
// values); each layer adds less than q, so seven layers stay below 8q < 2^15
// before the final reduction.
LV_HPKE_SIMD void ntt(Poly& p) {
  int k = 1;
  ntt_layer<128>(p.c, k);
  ntt_layer<64>(p.c, k);
  ntt_layer<32>(p.c, k);
  ntt_layer<16>(p.c, k);
  ntt_layer<8>(p.c, k);
  ntt_layer<4>(p.c, k);
  ntt_layer<2>(p.c, k);
  for (int i = 0; i < kN; ++i) p.c[i] = barrett(p.c[i]);
}

template <int Len>
inline __attribute__((always_inline)) void invntt_layer(int16_t* r, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    int16_t zeta = kZetas.z[k--];
    for (int j = start; j < start + Len; ++j) {
      int16_t t = r[j];
      r[j] = static_cast<int16_t>(t + r[j + Len]);
      r[j + Len] = fqmul(zeta, static_cast<int16_t>(r[j + Len] - t));
    }
  }
}

inline void reduce_all(int16_t* r) {
  for (int i = 0; i < kN; ++i) r[i] = barrett(r[i]);
}

// Inverse NTT of a polynomial with |coefficients| <= q; the result is
// multiplied by 2^16 (Montgomery factor). Sums double per layer, so they are
// reduced after every third layer (bound 8q < 2^15).
LV_HPKE_SIMD void invntt(Poly& p) {
  int16_t* r = p.c;
  int k = 127;
  invntt_layer<2>(r, k);
  invntt_layer<4>(r, k);
  invntt_layer<8>(r, k);
  reduce_all(r);
  invntt_layer<16>(r, k);
  invntt_layer<32>(r, k);
  invntt_layer<64>(r, k);
  reduce_all(r);
  invntt_layer<128>(r, k);
  constexpr int16_t f = 1441;  // 2^32 / 128 mod q
  for (int i = 0; i < kN; ++i) r[i] = fqmul(r[i], f);
}

// Inner product of two vectors in the NTT domain (result times 2^-16).
// Products are summed in 32 bits and reduced once; the odd coefficients of b
// are premultiplied by their zeta. Bound: 6 * 4095 * q < q * 2^15.
LV_HPKE_SIMD void dot(Poly& r, const Vec& a, const Vec& b) {
  int32_t acc[kN] = {};
  for (int i = 0; i < kK; ++i) {
    int16_t bz[kN / 2];
    for (int m = 0; m < kN / 4; ++m) {
      int16_t zeta = kZetas.z[64 + m];
      bz[2 * m] = fqmul(b[i].c[4 * m + 1], zeta);
      bz[2 * m + 1] = fqmul(b[i].c[4 * m + 3], static_cast<int16_t>(-zeta));
    }
    const int16_t* x = a[i].c;
    const int16_t* y = b[i].c;
    for (int m = 0; m < kN / 2; ++m) {
      int32_t x0 = x[2 * m], x1 = x[2 * m + 1], y0 = y[2 * m], y1 = y[2 * m + 1];
      acc[2 * m] += x0 * y0 + x1 * bz[m];
      acc[2 * m + 1] += x0 * y1 + x1 * y0;
    }
  }
  for (int j = 0; j < kN; ++j) r.c[j] = barrett(mont_reduce(acc[j]));
}

void to_mont(Poly& p) {
  constexpr int16_t f = static_cast<int16_t>((1ULL << 32) % kQ);
  for (int i = 0; i < kN; ++i) p.c[i] = mont_reduce(static_cast<int32_t>(p.c[i]) * f);
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}
void reduce(Poly& p) {
  for (int i = 0; i < kN; ++i) p.c[i] = barrett(p.c[i]);
}
// Maps a centred coefficient to [0, q) without a branch.
inline uint16_t to_unsigned(int16_t a) { return static_cast<uint16_t>(a + ((a >> 15) & kQ)); }

void poly_to_bytes(uint8_t* r, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    uint16_t t0 = to_unsigned(a.c[2 * i]), t1 = to_unsigned(a.c[2 * i + 1]);
    r[3 * i] = static_cast<uint8_t>(t0);
    r[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    r[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}

void poly_from_bytes(Poly& r, const uint8_t* a) {
  for (int i = 0; i < kN / 2; ++i) {
    r.c[2 * i] = static_cast<int16_t>((a[3 * i] | (a[3 * i + 1] << 8)) & 0xFFF);
    r.c[2 * i + 1] = static_cast<int16_t>(((a[3 * i + 1] >> 4) | (a[3 * i + 2] << 4)) & 0xFFF);
  }
}

// Every 12-bit coefficient of an encoded vector is below q (public data).
bool vec_bytes_reduced(const uint8_t* a) {
  for (size_t i = 0; i < kVecBytes / 3; ++i) {
    uint16_t c0 = (a[3 * i] | (a[3 * i + 1] << 8)) & 0xFFF;
    uint16_t c1 = ((a[3 * i + 1] >> 4) | (a[3 * i + 2] << 4)) & 0xFFF;
    if (c0 >= kQ || c1 >= kQ) return false;
  }
  return true;
}

void poly_from_msg(Poly& r, const uint8_t m[32]) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((m[i] >> j) & 1));
      r.c[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
}

void poly_to_msg(uint8_t m[32], const Poly& a) {
  for (int i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      uint32_t t = to_unsigned(a.c[8 * i + j]);
      // round(2t / q) mod 2 without a division
      t = ((t << 1) + 1665) * 80635 >> 28;
      byte |= static_cast<uint8_t>((t & 1) << j);
    }
    m[i] = byte;
  }
}

void compress_vec(uint8_t* r, const Vec& v) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kN / 4; ++j) {
      uint16_t t[4];
      for (int k = 0; k < 4; ++k) {
        uint64_t d = to_unsigned(v[i].c[4 * j + k]);
        t[k] = static_cast<uint16_t>((((d << 10) + 1665) * 1290167 >> 32) & 0x3FF);
      }
      r[0] = static_cast<uint8_t>(t[0]);
      r[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
      r[2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
      r[3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
      r[4] = static_cast<uint8_t>(t[3] >> 2);
      r += 5;
    }
}

void decompress_vec(Vec& v, const uint8_t* a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kN / 4; ++j) {
      uint16_t t[4] = {static_cast<uint16_t>(a[0] | (a[1] << 8)),
                       static_cast<uint16_t>((a[1] >> 2) | (a[2] << 6)),
                       static_cast<uint16_t>((a[2] >> 4) | (a[3] << 4)),
                       static_cast<uint16_t>((a[3] >> 6) | (a[4] << 2))};
      for (int k = 0; k < 4; ++k)
        v[i].c[4 * j + k] = static_cast<int16_t>(((t[k] & 0x3FF) * uint32_t{kQ} + 512) >> 10);
      a += 5;
    }
}

void compress_poly(uint8_t* r, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    uint8_t t[2];
    for (int k = 0; k < 2; ++k) {
      uint32_t d = to_unsigned(p.c[2 * i + k]);
      t[k] = static_cast<uint8_t>((((d << 4) + 1665) * 80635 >> 28) & 0xF);
    }
    r[i] = static_cast<uint8_t>(t[0] | (t[1] << 4));
  }
}

void decompress_poly(Poly& p, const uint8_t* a) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<int16_t>(((a[i] & 15) * kQ + 8) >> 4);
    p.c[2 * i + 1] = static_cast<int16_t>(((a[i] >> 4) * kQ + 8) >> 4);
  }
}

constexpr size_t kXofRate = detail::kShake128Rate;
// Three blocks almost always give 256 coefficients below q.
constexpr size_t kXofFirstBlocks = 3;

// Rejection sampling of 12-bit candidates below q (public data). Appends to
// r from n. Eight candidates (12 bytes) at a time are written unconditionally
// at offsets given by a prefix count of the accepted ones, so the only serial
// dependency is one addition per group; the last slots go one at a time.
LV_HPKE_SIMD void rej_uniform(Poly& r, int& n, const uint8_t* buf, size_t len) {
  int m = n;
  size_t pos = 0;
  for (; pos + 12 <= len && m <= kN - 8; pos += 12) {
    uint16_t d[8];
    int v[8];
    for (int k = 0; k < 4; ++k) {
      const uint8_t* b = buf + pos + 3 * k;
      d[2 * k] = static_cast<uint16_t>((b[0] | (b[1] << 8)) & 0xFFF);
      d[2 * k + 1] = static_cast<uint16_t>((b[1] >> 4) | (b[2] << 4));
    }
    for (int k = 0; k < 8; ++k) v[k] = d[k] < kQ;
    int off = 0;
    for (int k = 0; k < 8; ++k) {
      r.c[m + off] = static_cast<int16_t>(d[k]);
      off += v[k];
    }
    m += off;
  }
  for (; pos + 3 <= len && m < kN; pos += 3) {
    uint16_t d1 = static_cast<uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) r.c[m++] = static_cast<int16_t>(d1);
    if (m < kN && d2 < kQ) r.c[m++] = static_cast<int16_t>(d2);
  }
  n = m;
}

// SampleNTT: SHAKE128(rho || x || y), one sponge.
void sample_ntt(Poly& r, const uint8_t rho[32], uint8_t x, uint8_t y) {
  Sponge xof(kXofRate, 0x1F);
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = x;
  seed[33] = y;
  xof.absorb(seed, sizeof seed);
  xof.finish();
  uint8_t buf[kXofFirstBlocks * kXofRate];
  xof.squeeze_blocks(buf, kXofFirstBlocks);
  int n = 0;
  rej_uniform(r, n, buf, sizeof buf);
  while (n < kN) {  // 3 * 168 is a multiple of 3: no triple spans blocks
    xof.squeeze_blocks(buf, 1);
    rej_uniform(r, n, buf, kXofRate);
  }
}

// Four SampleNTT at once.
void sample_ntt_x4(Poly* const r[4], const uint8_t rho[32], const uint8_t xy[4][2]) {
  detail::Sponge4 xof(kXofRate);
  uint8_t seeds[4][34];
  const uint8_t* in[4];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(seeds[k], rho, 32);
    seeds[k][32] = xy[k][0];
    seeds[k][33] = xy[k][1];
    in[k] = seeds[k];
  }
  xof.absorb_once(in, 34, 0x1F);
  uint8_t buf[4][kXofFirstBlocks * kXofRate];
  uint8_t* out[4] = {buf[0], buf[1], buf[2], buf[3]};
  xof.squeeze_blocks(out, kXofFirstBlocks);
  int n[4] = {};
  for (int k = 0; k < 4; ++k) rej_uniform(*r[k], n[k], buf[k], sizeof buf[k]);
  while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
    xof.squeeze_blocks(out, 1);
    for (int k = 0; k < 4; ++k)
      if (n[k] < kN) rej_uniform(*r[k], n[k], buf[k], kXofRate);
  }
}

// A (or its transpose) from rho: entry (i, j) from SHAKE128(rho || j || i).
void gen_matrix(std::array<Vec, kK>& a, const uint8_t rho[32], bool transposed) {
  Poly* r[4];
  uint8_t xy[4][2];
  int count = 0;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      uint8_t x = static_cast<uint8_t>(transposed ? i : j),
              y = static_cast<uint8_t>(transposed ? j : i);
      if (i == kK - 1 && j == kK - 1) {
        sample_ntt(a[i][j], rho, x, y);
        continue;
      }
      r[count] = &a[i][j];
      xy[count][0] = x;
      xy[count][1] = y;
      if (++count == 4) {
        sample_ntt_x4(r, rho, xy);
        count = 0;
      }
    }
}

// SamplePolyCBD with eta = 2 on 128 bytes of PRF output.
void cbd2(Poly& r, const uint8_t buf[128]) {
  for (int i = 0; i < kN / 8; ++i) {
    uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);
    uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (int j = 0; j < 8; ++j) {
      int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      r.c[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
}

// Noise polynomials r[i] from PRF(sigma, nonce + i) = SHAKE256(sigma || N, 128),
// four sponges at a time.
void sample_noise(Poly* const r[], int count, const uint8_t sigma[32], uint8_t nonce) {
  uint8_t in[4][33];
  uint8_t buf[4][detail::kShake256Rate];
  for (int done = 0; done < count;) {
    int batch = count - done >= 3 ? 4 : 1;
    for (int k = 0; k < batch; ++k) {
      std::memcpy(in[k], sigma, 32);
      in[k][32] = static_cast<uint8_t>(nonce + done + k);
    }
    if (batch == 4) {
      detail::Sponge4 prf(detail::kShake256Rate);
      const uint8_t* ins[4] = {in[0], in[1], in[2], in[3]};
      uint8_t* outs[4] = {buf[0], buf[1], buf[2], buf[3]};
      prf.absorb_once(ins, 33, 0x1F);
      prf.squeeze_blocks(outs, 1);
    } else {
      detail::shake256(buf[0], 128, in[0], 33);
    }
    for (int k = 0; k < batch && done + k < count; ++k) cbd2(*r[done + k], buf[k]);
    done += batch;
  }
  lv::wipe(buf, sizeof buf);
  lv::wipe(in, sizeof in);
}

template <class T>
struct Wiped {
  T v{};
  ~Wiped() { lv::wipe(&v, sizeof v); }
};

// K-PKE.KeyGen: writes ek (1184) and the encoded secret vector (1152).
void pke_keygen(uint8_t ek[kEncapsKeySize], uint8_t dk_pke[kVecBytes], const uint8_t d[32]) {
  Wiped<uint8_t[64]> g;
  uint8_t in[33];
  std::memcpy(in, d, 32);
  in[32] = kK;
  detail::sha3_512(g.v, in, sizeof in);
  lv::wipe(in, sizeof in);
  const uint8_t* rho = g.v;
  const uint8_t* sigma = g.v + 32;
  std::array<Vec, kK> a;
  gen_matrix(a, rho, false);
  Wiped<Vec> s, e;
  Poly* noise[6] = {&s.v[0], &s.v[1], &s.v[2], &e.v[0], &e.v[1], &e.v[2]};
  sample_noise(noise, 6, sigma, 0);
  for (auto& p : s.v) ntt(p);
  for (auto& p : e.v) ntt(p);
  Vec t;
  for (int i = 0; i < kK; ++i) {
    dot(t[i], a[i], s.v);
    to_mont(t[i]);
    add(t[i], e.v[i]);
    reduce(t[i]);
  }
  for (int i = 0; i < kK; ++i) {
    poly_to_bytes(ek + i * kPolyBytes, t[i]);
    poly_to_bytes(dk_pke + i * kPolyBytes, s.v[i]);
  }
  std::memcpy(ek + kVecBytes, rho, 32);
}

// K-PKE.Encrypt of m with randomness r. The bounds hold for any 12-bit
// coefficients in ek (decapsulation re-encrypts under the unchecked copy in dk).
void pke_encrypt(uint8_t c[kCiphertextSize], const uint8_t* ek, const uint8_t m[32],
                 const uint8_t r[32]) {
  Vec t;
  for (int i = 0; i < kK; ++i) poly_from_bytes(t[i], ek + i * kPolyBytes);
  const uint8_t* rho = ek + kVecBytes;
  std::array<Vec, kK> at;
  gen_matrix(at, rho, true);
  Wiped<Vec> y, e1;
  Wiped<Poly> e2, mu, v;
  Poly* noise[7] = {&y.v[0], &y.v[1], &y.v[2], &e1.v[0], &e1.v[1], &e1.v[2], &e2.v};
  sample_noise(noise, 7, r, 0);
  for (auto& p : y.v) ntt(p);
  Wiped<Vec> u;
  for (int i = 0; i < kK; ++i) dot(u.v[i], at[i], y.v);
  dot(v.v, t, y.v);
  for (int i = 0; i < kK; ++i) {
    invntt(u.v[i]);
    add(u.v[i], e1.v[i]);
    reduce(u.v[i]);
  }
  invntt(v.v);
  poly_from_msg(mu.v, m);
  add(v.v, e2.v);
  add(v.v, mu.v);
  reduce(v.v);
  compress_vec(c, u.v);
  compress_poly(c + kVecCompressed, v.v);
}

void pke_decrypt(uint8_t m[32], const uint8_t* dk_pke, const uint8_t* c) {
  Wiped<Vec> u, s;
  Wiped<Poly> v, w;
  decompress_vec(u.v, c);
  decompress_poly(v.v, c + kVecCompressed);
  for (int i = 0; i < kK; ++i) poly_from_bytes(s.v[i], dk_pke + i * kPolyBytes);
  for (auto& p : u.v) ntt(p);
  dot(w.v, s.v, u.v);
  invntt(w.v);
  for (int i = 0; i < kN; ++i) w.v.c[i] = barrett(static_cast<int16_t>(v.v.c[i] - w.v.c[i]));
  poly_to_msg(m, w.v);
}

// ML-KEM.Encaps_internal on a checked key.
Encapsulation encaps_internal(const uint8_t* ek, const uint8_t m[32]) {
  uint8_t in[64];
  std::memcpy(in, m, 32);
  detail::sha3_256(in + 32, ek, kEncapsKeySize);
  Wiped<uint8_t[64]> kr;
  detail::sha3_512(kr.v, in, sizeof in);
  lv::wipe(in, sizeof in);
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  pke_encrypt(out.ciphertext.data(), ek, m, kr.v + 32);
  out.shared_secret.assign(kr.v, kr.v + 32);
  return out;
}

}  // namespace

lv::Result<KeyPair> keygen(lv::ByteView d, lv::ByteView z) {
  if (d.size() != 32 || z.size() != 32) return fail(kErrLength, "ML-KEM seeds are 32 bytes each");
  KeyPair kp;
  kp.encaps_key.resize(kEncapsKeySize);
  kp.decaps_key.resize(kDecapsKeySize);
  uint8_t* dk = kp.decaps_key.data();
  pke_keygen(kp.encaps_key.data(), dk, d.data());
  std::memcpy(dk + kVecBytes, kp.encaps_key.data(), kEncapsKeySize);
  detail::sha3_256(dk + kVecBytes + kEncapsKeySize, kp.encaps_key.data(), kEncapsKeySize);
  std::memcpy(dk + kVecBytes + kEncapsKeySize + 32, z.data(), 32);
  return kp;
}

lv::Result<KeyPair> keygen_from_seed(lv::ByteView seed) {
  if (seed.size() != kSeedSize) return fail(kErrLength, "ML-KEM seed is 64 bytes");
  return keygen(seed.first(32), seed.subspan(32));
}

lv::Result<Encapsulation> encapsulate(lv::ByteView ek, lv::ByteView m) {
  if (m.size() != 32) return fail(kErrLength, "ML-KEM message seed is 32 bytes");
  if (ek.size() != kEncapsKeySize) return fail(kErrLength, "bad ML-KEM encapsulation key length");
  if (!vec_bytes_reduced(ek.data())) return fail(kErrKey, "ML-KEM encapsulation key not reduced");
  return encaps_internal(ek.data(), m.data());
}

lv::Result<Encapsulation> encapsulate(lv::ByteView ek) {
  lv::Secret m = lv::random_secret(32);
  return encapsulate(ek, m);
}

lv::Result<lv::Secret> decapsulate(lv::ByteView dk, lv::ByteView c) {
  if (c.size() != kCiphertextSize) return fail(kErrLength, "bad ML-KEM ciphertext length");
  if (dk.size() != kDecapsKeySize) return fail(kErrLength, "bad ML-KEM decapsulation key length");
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + kVecBytes;
  const uint8_t* h = ek + kEncapsKeySize;
  const uint8_t* z = h + 32;
  // The key check H(ek) and the rejection key K_bar = J(z || c) both take
  // nine blocks; with wide vectors they run side by side.
  uint8_t hash[32];
  Wiped<uint8_t[32]> k_bar;
  bool k_bar_done = false;
  if (detail::wide_lanes()) {
    Wiped<uint8_t[32 + kCiphertextSize]> j_in;
    std::memcpy(j_in.v, z, 32);
    std::memcpy(j_in.v + 32, c.data(), kCiphertextSize);
    static_assert(kEncapsKeySize / detail::kShake256Rate == sizeof j_in.v / detail::kShake256Rate,
                  "both messages must fill the same number of blocks");
    detail::Sponge4 both(detail::kShake256Rate);
    const uint8_t* in[4] = {ek, j_in.v, nullptr, nullptr};
    const size_t len[4] = {kEncapsKeySize, sizeof j_in.v, 0, 0};
    const uint8_t suffix[4] = {0x06, 0x1F, 0, 0};
    both.absorb(in, len, suffix);
    uint8_t out0[detail::kShake256Rate], out1[detail::kShake256Rate];
    uint8_t* out[4] = {out0, out1, nullptr, nullptr};
    both.squeeze_blocks(out, 1);
    std::memcpy(hash, out0, 32);
    std::memcpy(k_bar.v, out1, 32);
    lv::wipe(out1, sizeof out1);
    k_bar_done = true;
  } else {
    detail::sha3_256(hash, ek, kEncapsKeySize);
  }
  if (!lv::equal_ct({hash, 32}, {h, 32}))
    return fail(kErrKey, "ML-KEM decapsulation key hash mismatch");

  Wiped<uint8_t[64]> in;  // m' || h
  pke_decrypt(in.v, dk_pke, c.data());
  std::memcpy(in.v + 32, h, 32);
  Wiped<uint8_t[64]> kr;
  detail::sha3_512(kr.v, in.v, 64);
  if (!k_bar_done) {  // K_bar = J(z || c)
    Sponge j(detail::kShake256Rate, 0x1F);
    j.absorb(z, 32);
    j.absorb(c.data(), c.size());
    j.finish();
    j.squeeze(k_bar.v, 32);
  }
  uint8_t c2[kCiphertextSize];
  pke_encrypt(c2, ek, in.v, kr.v + 32);
  uint8_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint8_t>(c2[i] ^ c[i]);
  // mask = 0xFF when the ciphertexts differ, without a branch.
  uint8_t mask = static_cast<uint8_t>(-static_cast<int>((static_cast<uint32_t>(diff) + 0xFF) >> 8));
  // Through a volatile so the optimiser cannot turn the select into a branch.
  volatile uint8_t opaque = mask;
  mask = opaque;
  lv::wipe(c2, sizeof c2);  // a rejected re-encryption still derives from m'
  lv::Secret ss(32);
  for (int i = 0; i < 32; ++i)
    ss[i] = static_cast<uint8_t>((kr.v[i] & ~mask) | (k_bar.v[i] & mask));
  return ss;
}

}  // namespace hpke::mlkem768
