// Thin, checked wrappers over OpenSSL 3.0 and libsodium for the primitives the
// project uses.
// Lengths are checked and every failure is an Error, never an abort.
#pragma once

#include <memory>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lv {

enum class Hash { Sha256, Sha512 };
size_t hash_size(Hash h);

// System random source. Aborts only if the kernel's generator is unusable.
void random_fill(std::span<uint8_t> out);
Bytes random_bytes(size_t n);
Secret random_secret(size_t n);

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);
Bytes digest(Hash h, ByteView data);
Bytes sha3_256(ByteView data);
Bytes sha3_512(ByteView data);
Bytes shake128(ByteView data, size_t out_len);
Bytes shake256(ByteView data, size_t out_len);

Bytes hmac(Hash h, ByteView key, ByteView data);
inline Bytes hmac_sha256(ByteView key, ByteView data) { return hmac(Hash::Sha256, key, data); }

// HKDF (RFC 5869), extract and expand as separate steps.
Secret hkdf_extract(Hash h, ByteView salt, ByteView ikm);
Result<Secret> hkdf_expand(Hash h, ByteView prk, ByteView info, size_t length);
Result<Secret> hkdf(Hash h, ByteView salt, ByteView ikm, ByteView info, size_t length);

// AES-GCM with a 16- or 32-byte key. Seal returns ciphertext || tag.
Result<Bytes> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext,
                           size_t tag_len = 16);
Result<Bytes> aes_gcm_open(ByteView key, ByteView iv, ByteView aad, ByteView sealed,
                           size_t tag_len = 16);
// AES-GCM sealing in steps, for a plaintext that comes in pieces: the
// ciphertexts of the pieces, joined, are what one seal of the whole gives.
class AesGcmSealing {
 public:
  static Result<AesGcmSealing> start(ByteView key, ByteView iv, ByteView aad);
  // Seals `in` into `out`, which holds in.size() bytes.
  Status update(ByteView in, uint8_t* out);
  // Writes the tag (tag_len bytes) and ends the sealing.
  Status finish(uint8_t* tag, size_t tag_len = 16);

 private:
  std::shared_ptr<void> ctx_;
};

// Ed25519 from a 32-byte seed.
Result<Bytes> ed25519_public(ByteView seed);
Result<Bytes> ed25519_sign(ByteView seed, ByteView message);
// RFC 8032's cofactorless check as OpenSSL makes it (S below the order, A on
// the curve, [S]B - [h]A encoding to R); callers that need stricter rules
// (canonical encodings, small-order points) add them on top.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// X25519. The shared secret fails on an all-zero result (a small-order peer key).
Result<Bytes> x25519_public(ByteView private_key);
Result<Secret> x25519(ByteView private_key, ByteView peer_public);

}  // namespace lv
