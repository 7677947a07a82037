// HPKE (RFC 9180) base mode with HKDF-SHA256 and AES-128-GCM, over two KEMs:
// DHKEM(X25519, HKDF-SHA256) and X-Wing. The KEM's code point is a parameter
// because the suite identifier is built from it and deployments disagree on
// X-Wing's (0x004D here, others register another value).
#pragma once

#include <cstdint>
#include <optional>

#include "lv/bytes.h"
#include "lv/result.h"

namespace hpke {

// Error kinds (lv::Error::kind()) so callers can tell failures apart.
inline constexpr const char* kErrLength = "hpke.length";  // an input of the wrong size
inline constexpr const char* kErrKey = "hpke.key";        // a key that fails its checks
inline constexpr const char* kErrOpen = "hpke.open";      // authentication failed
inline constexpr const char* kErrLimit = "hpke.limit";    // sequence number or export too large
inline constexpr const char* kErrKem = "hpke.kem";        // unknown KEM code point

enum class KemKind : uint8_t { DhkemX25519, XWing };

struct Kem {
  KemKind kind;
  uint16_t id;  // code point that goes into the suite identifier
  friend bool operator==(const Kem&, const Kem&) = default;
};

inline constexpr uint16_t kDhkemX25519Id = 0x0020;
inline constexpr uint16_t kXWingId = 0x004D;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;

inline constexpr Kem kDhkemX25519{KemKind::DhkemX25519, kDhkemX25519Id};
inline constexpr Kem kXWing{KemKind::XWing, kXWingId};
// X-Wing under another code point (for peers that use a different one).
constexpr Kem xwing_with_id(uint16_t id) { return Kem{KemKind::XWing, id}; }

// The KEMs known by code point: 0x0020 and 0x004D.
lv::Result<Kem> kem_from_id(uint16_t id);

// Sizes of the KEM's encodings (Nenc, Npk, Nsk, Nsecret).
size_t enc_size(Kem kem);                 // 32 / 1120
size_t public_key_size(Kem kem);          // 32 / 1216
size_t private_key_size(Kem kem);         // 32 / 32
inline constexpr size_t kKeySize = 16;    // AES-128-GCM Nk
inline constexpr size_t kNonceSize = 12;  // Nn
inline constexpr size_t kTagSize = 16;    // Nt

struct KeyPair {
  lv::Secret private_key;
  lv::Bytes public_key;
};

// DeriveKeyPair(ikm) of the KEM; ikm must have at least 32 bytes. DHKEM uses
// RFC 9180's labeled HKDF; X-Wing takes SHAKE256(ikm) as its 32-byte seed.
lv::Result<KeyPair> derive_key_pair(Kem kem, lv::ByteView ikm);
// A fresh key pair from the system random source.
KeyPair generate_key_pair(Kem kem);
// The public key that belongs to a serialised private key.
lv::Result<lv::Bytes> public_key_from_private(Kem kem, lv::ByteView private_key);

// The state of one base-mode context (RFC 9180 section 5.2). The sender uses
// seal, the receiver open; both can export.
class Context {
 public:
  lv::Result<lv::Bytes> seal(lv::ByteView aad, lv::ByteView plaintext);
  lv::Result<lv::Bytes> open(lv::ByteView aad, lv::ByteView ciphertext);
  // Exporter of RFC 9180 section 5.3; length at most 255 * 32.
  lv::Result<lv::Secret> export_secret(lv::ByteView exporter_context, size_t length) const;

  // For known-answer tests.
  const lv::Secret& key() const { return key_; }
  const lv::Secret& base_nonce() const { return base_nonce_; }
  const lv::Secret& exporter_secret() const { return exporter_secret_; }
  uint64_t sequence() const { return seq_; }

 private:
  friend struct ContextBuilder;
  lv::Secret compute_nonce() const;
  lv::Status advance();

  lv::Bytes suite_id_;
  lv::Secret key_, base_nonce_, exporter_secret_;
  uint64_t seq_ = 0;
};

struct SenderContext {
  lv::Bytes enc;  // encapsulated key to send alongside the ciphertexts
  Context context;
};

// SetupBaseS. With ikm_e the ephemeral randomness is fixed (test vectors):
// DHKEM derives its ephemeral key pair from it (>= 32 bytes); X-Wing takes
// it as the 64-byte encapsulation seed. Without it, fresh randomness is used.
lv::Result<SenderContext> setup_base_sender(Kem kem, lv::ByteView recipient_public,
                                            lv::ByteView info,
                                            std::optional<lv::ByteView> ikm_e = std::nullopt);
// SetupBaseR.
lv::Result<Context> setup_base_receiver(Kem kem, lv::ByteView enc, lv::ByteView recipient_private,
                                        lv::ByteView info);

struct Sealed {
  lv::Bytes enc;
  lv::Bytes ciphertext;  // AEAD ciphertext with its 16-byte tag
};

// Single-shot base-mode Seal and Open (RFC 9180 section 6.1).
lv::Result<Sealed> seal_base(Kem kem, lv::ByteView recipient_public, lv::ByteView info,
                             lv::ByteView aad, lv::ByteView plaintext,
                             std::optional<lv::ByteView> ikm_e = std::nullopt);
lv::Result<lv::Bytes> open_base(Kem kem, lv::ByteView enc, lv::ByteView recipient_private,
                                lv::ByteView info, lv::ByteView aad, lv::ByteView ciphertext);

}  // namespace hpke
