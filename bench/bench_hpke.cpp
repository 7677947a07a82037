// ML-KEM-768 and X-Wing key generation, encapsulation and decapsulation, and
// HPKE base-mode seal/open of 1 KiB (X-Wing and DHKEM(X25519)). Operation
// names match bench/js/hpke-bench.mjs so bench/hpke-compare.sh can pair them.
#include <benchmark/benchmark.h>

#include "hpke/hpke.h"
#include "hpke/mlkem.h"
#include "hpke/xwing.h"
#include "lv/crypto.h"
#include "serve.h"

namespace {

// Each benchmark prepares keys, seeds and ciphertexts before its loop, so only the named operation
// is timed. Key generation and encapsulation get fixed random inputs, which keeps the cost of
// drawing randomness for them out of the loop. Setup results are dereferenced without a check,
// while results inside the loop go straight to DoNotOptimize. The four HPKE benchmarks share two
// helpers that differ only in the KEM passed in.
void BM_mlkem768_keygen(benchmark::State& st) {
  lv::Bytes seed = lv::random_bytes(64);
  for (auto _ : st) benchmark::DoNotOptimize(hpke::mlkem768::keygen_from_seed(seed));
}
// The message m is passed in, so every round encapsulates the same value to the same key.
void BM_mlkem768_encaps(benchmark::State& st) {
  auto kp = *hpke::mlkem768::keygen_from_seed(lv::random_bytes(64));
  lv::Bytes m = lv::random_bytes(32);
  for (auto _ : st) benchmark::DoNotOptimize(hpke::mlkem768::encapsulate(kp.encaps_key, m));
}
void BM_mlkem768_decaps(benchmark::State& st) {
  auto kp = *hpke::mlkem768::keygen_from_seed(lv::random_bytes(64));
  auto e = *hpke::mlkem768::encapsulate(kp.encaps_key);
  for (auto _ : st)
    benchmark::DoNotOptimize(hpke::mlkem768::decapsulate(kp.decaps_key, e.ciphertext));
}

// An X-Wing private key is a 32-byte seed, so deriving the public key from it does the whole key
// generation.
void BM_xwing_keygen(benchmark::State& st) {
  lv::Bytes sk = lv::random_bytes(32);
  for (auto _ : st) benchmark::DoNotOptimize(hpke::xwing::public_key(sk));
}
void BM_xwing_encaps(benchmark::State& st) {
  auto pk = *hpke::xwing::public_key(lv::random_bytes(32));
  lv::Bytes eseed = lv::random_bytes(64);
  for (auto _ : st) benchmark::DoNotOptimize(hpke::xwing::encapsulate(pk, eseed));
}
void BM_xwing_decaps(benchmark::State& st) {
  lv::Bytes sk = lv::random_bytes(32);
  auto e = *hpke::xwing::encapsulate(*hpke::xwing::public_key(sk));
  for (auto _ : st) benchmark::DoNotOptimize(hpke::xwing::decapsulate(sk, e.ciphertext));
}

// Each round is a complete one-shot seal, with the encapsulation and key schedule as well as the
// encryption of the 1024 bytes.
void seal_1k(benchmark::State& st, hpke::Kem kem) {
  auto kp = hpke::generate_key_pair(kem);
  lv::Bytes pt = lv::random_bytes(1024), info = lv::random_bytes(20), aad = lv::random_bytes(16);
  for (auto _ : st) benchmark::DoNotOptimize(hpke::seal_base(kem, kp.public_key, info, aad, pt));
}
void open_1k(benchmark::State& st, hpke::Kem kem) {
  auto kp = hpke::generate_key_pair(kem);
  lv::Bytes pt = lv::random_bytes(1024), info = lv::random_bytes(20), aad = lv::random_bytes(16);
  // Sealed once up front; info and aad must be the same in open_base, or the open fails. Each
  // round decapsulates s.enc again.
  auto s = *hpke::seal_base(kem, kp.public_key, info, aad, pt);
  for (auto _ : st)
    benchmark::DoNotOptimize(hpke::open_base(kem, s.enc, kp.private_key, info, aad, s.ciphertext));
}
void BM_hpke_xwing_seal_1k(benchmark::State& st) { seal_1k(st, hpke::kXWing); }
void BM_hpke_xwing_open_1k(benchmark::State& st) { open_1k(st, hpke::kXWing); }
void BM_hpke_x25519_seal_1k(benchmark::State& st) { seal_1k(st, hpke::kDhkemX25519); }
void BM_hpke_x25519_open_1k(benchmark::State& st) { open_1k(st, hpke::kDhkemX25519); }

}  // namespace

// The function name is the reported name, so renaming a function also changes what the comparison
// script sees.
BENCHMARK(BM_mlkem768_keygen);
BENCHMARK(BM_mlkem768_encaps);
BENCHMARK(BM_mlkem768_decaps);
BENCHMARK(BM_xwing_keygen);
BENCHMARK(BM_xwing_encaps);
BENCHMARK(BM_xwing_decaps);
BENCHMARK(BM_hpke_xwing_seal_1k);
BENCHMARK(BM_hpke_xwing_open_1k);
BENCHMARK(BM_hpke_x25519_seal_1k);
BENCHMARK(BM_hpke_x25519_open_1k);

int main(int argc, char** argv) { return bench_serve::main(argc, argv); }
