// ML-KEM-768 (FIPS 203). Secret-dependent work runs without branches or table
// look-ups on secret values.
#pragma once

#include "lv/bytes.h"
#include "lv/result.h"

namespace hpke::mlkem768 {

inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 64;  // d || z

struct KeyPair {
  lv::Bytes encaps_key;
  lv::Secret decaps_key;  // expanded 2,400-byte form
};

struct Encapsulation {
  lv::Bytes ciphertext;
  lv::Secret shared_secret;
};

// ML-KEM.KeyGen_internal(d, z), each 32 bytes.
lv::Result<KeyPair> keygen(lv::ByteView d, lv::ByteView z);
// The same from the 64-byte seed d || z.
lv::Result<KeyPair> keygen_from_seed(lv::ByteView seed);

// Encapsulation with the encapsulation-key check (length, coefficients
// reduced mod q). The overload with m (32 bytes) is deterministic.
lv::Result<Encapsulation> encapsulate(lv::ByteView encaps_key, lv::ByteView m);
lv::Result<Encapsulation> encapsulate(lv::ByteView encaps_key);

// Decapsulation with implicit rejection, after the checks on the ciphertext
// length, the decapsulation key length and its embedded hash of the
// encapsulation key.
lv::Result<lv::Secret> decapsulate(lv::ByteView decaps_key, lv::ByteView ciphertext);

}  // namespace hpke::mlkem768
