// SFrame (RFC 9605): end-to-end encryption of media frames.
//
// A frame is header || AEAD ciphertext || tag. The header carries the key id
// (KID) and the counter (CTR); the nonce is the key's salt XOR the counter, and
// the header plus any caller metadata is the associated data. Only the AEAD
// cipher suites are supported (AES-GCM); the CTR+HMAC suites are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lv/bytes.h"
#include "lv/result.h"

namespace sframe {

enum class CipherSuite : uint16_t {
  AES_128_GCM_SHA256_128 = 0x0004,
  AES_256_GCM_SHA512_128 = 0x0005,
};

// Parameters of a suite: key length Nk, nonce length Nn, tag length Nt.
struct SuiteInfo {
  size_t key_size;
  size_t nonce_size;
  size_t tag_size;
  bool sha512;
};
lv::Result<SuiteInfo> suite_info(uint16_t suite);

// The longest header: config byte plus 8 bytes each of KID and CTR.
inline constexpr size_t kMaxHeaderSize = 17;

struct Header {
  uint64_t kid = 0;
  uint64_t ctr = 0;
  size_t size = 0;  // encoded length in bytes
};

// Shortest encoding: values below 8 sit in the config byte.
size_t encode_header(uint64_t kid, uint64_t ctr, uint8_t out[kMaxHeaderSize]);
lv::Bytes encode_header(uint64_t kid, uint64_t ctr);
// Reads the header at the front of a frame; refuses a frame shorter than the
// header announces.
lv::Result<Header> parse_header(lv::ByteView frame);

// The key and salt of one KID (RFC 9605 section 4.4.2).
struct KeySalt {
  lv::Secret key;
  lv::Secret salt;
};
lv::Result<KeySalt> derive_key_salt(uint16_t suite, lv::ByteView base_key, uint64_t kid);

// Nonce = salt XOR counter, the counter big-endian in the last 8 bytes.
lv::Bytes frame_nonce(lv::ByteView salt, uint64_t ctr);

// The error for a send counter that has reached its limit.
lv::Error counter_exhausted(uint64_t limit);

// Seals one frame for (kid, ctr) under an already derived key and salt.
lv::Result<lv::Bytes> seal(uint16_t suite, lv::ByteView key, lv::ByteView salt, uint64_t kid,
                           uint64_t ctr, lv::ByteView metadata, lv::ByteView plaintext);
inline lv::Result<lv::Bytes> seal(uint16_t suite, const KeySalt& keys, uint64_t kid, uint64_t ctr,
                                  lv::ByteView metadata, lv::ByteView plaintext) {
  return seal(suite, lv::view(keys.key), lv::view(keys.salt), kid, ctr, metadata, plaintext);
}
// Opens a frame whose header has already been parsed (so that the caller could
// pick the key by header.kid). Any change to header, counter, KID, ciphertext
// or tag fails authentication.
lv::Result<lv::Bytes> open(uint16_t suite, lv::ByteView key, lv::ByteView salt,
                           const Header& header, lv::ByteView metadata, lv::ByteView frame);
inline lv::Result<lv::Bytes> open(uint16_t suite, const KeySalt& keys, const Header& header,
                                  lv::ByteView metadata, lv::ByteView frame) {
  return open(suite, lv::view(keys.key), lv::view(keys.salt), header, metadata, frame);
}

}  // namespace sframe
