// X-Wing: the hybrid of ML-KEM-768 and X25519 with a SHA3-256 combiner. The
// private key is a 32-byte seed that expands to both component keys.
#pragma once

#include "lv/bytes.h"
#include "lv/result.h"

namespace hpke::xwing {

inline constexpr size_t kPublicKeySize = 1216;
inline constexpr size_t kPrivateKeySize = 32;
inline constexpr size_t kCiphertextSize = 1120;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kEncapsSeedSize = 64;

// The public key of a 32-byte private seed.
lv::Result<lv::Bytes> public_key(lv::ByteView private_key);

struct Encapsulation {
  lv::Bytes ciphertext;
  lv::Secret shared_secret;
};

// Deterministic with a 64-byte seed (the ML-KEM message, then the X25519
// ephemeral key); otherwise fresh randomness.
lv::Result<Encapsulation> encapsulate(lv::ByteView public_key, lv::ByteView eseed);
lv::Result<Encapsulation> encapsulate(lv::ByteView public_key);

lv::Result<lv::Secret> decapsulate(lv::ByteView private_key, lv::ByteView ciphertext);

}  // namespace hpke::xwing
