/*
 * Binds a cipher suite to its primitives and builds the labelled operations on top of them. The
 * suites differ only in their KEM; hash, HMAC, HKDF, AES-GCM and Ed25519 are shared. The free
 * functions encode a label together with a value or context, then hand the bytes to the suite as
 * hash input, KDF info, signed content or HPKE info. Both sides must build the same bytes, so a
 * changed label or field order breaks agreement with peers.
 */
#include "mls/crypto.h"

#include <string>

#include "lv/crypto.h"
#include "mls/codec.h"

namespace mls {

namespace {

// The trailing space is part of the prefix and goes into the derived secrets, signatures and HPKE
// info.
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// Only ref_hash passes false: its label is used exactly as given.
Bytes label_bytes(std::string_view label, bool prefixed) {
  std::string s = prefixed ? std::string(kLabelPrefix) + std::string(label) : std::string(label);
  return Bytes(s.begin(), s.end());
}

// The output length is part of the KDF input, so 16 and 32 bytes expanded under one label are
// unrelated, rather than one being the start of the other.
struct KdfLabel {
  uint16_t length = 0;
  Bytes label;
  Bytes context;
  MLS_FIELDS(length, label, context)
};

// RefHashInput, SignContent and EncryptContext share one shape.
struct LabeledValue {
  Bytes label;
  Bytes value;
  MLS_FIELDS(label, value)
};

// X25519 u-coordinates of small order, with their non-canonical forms below
// 2^255 (bit 255 is ignored): 0, 1, the two points of order 8, p-1, p, p+1.
constexpr uint8_t kSmallOrder[7][32] = {
    {0},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
     0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
     0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
     0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
     0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Needs 32 bytes; the caller checks the size first. diff gathers the differing bits of all bytes
// and is zero only on a full match. Bit 255 is masked out of the input and clear in the table, so
// 31 zero bytes followed by 0x80 match the entry for 0.
bool x25519_small_order(ByteView u) {
  for (const auto& bad : kSmallOrder) {
    uint8_t diff = (u[31] & 0x7f) ^ bad[31];
    for (size_t i = 0; i < 31; ++i) diff |= u[i] ^ bad[i];
    if (diff == 0) return true;
  }
  return false;
}

// ML-KEM-768's encapsulation key: 3 x 256 coefficients of 12 bits, then rho.
constexpr size_t kMlKemVectorBytes = 1152;
// The vector takes 3 * 256 * 12 / 8 = 1152 bytes, so the whole key has 1184.
constexpr size_t kMlKemKeyBytes = kMlKemVectorBytes + 32;
// Twelve bits reach 4095, so the values 3329 to 4095 can be encoded but are not reduced.
constexpr uint16_t kMlKemQ = 3329;

// Every three bytes hold two coefficients, low bits first, with the middle byte split between
// them. The bytes 01 0D 00 give c0 = 0xD01 = 3329, which is refused. Needs at least
// kMlKemVectorBytes bytes, as it indexes without a check.
bool mlkem_coefficients_reduced(ByteView ek) {
  for (size_t i = 0; i + 2 < kMlKemVectorBytes; i += 3) {
    uint16_t c0 = static_cast<uint16_t>(ek[i] | ((ek[i + 1] & 0x0f) << 8));
    uint16_t c1 = static_cast<uint16_t>((ek[i + 1] >> 4) | (ek[i + 2] << 4));
    if (c0 >= kMlKemQ || c1 >= kMlKemQ) return false;
  }
  return true;
}

}  // namespace

// The one place that decides which suites exist; supported() asks it too, so the two can't
// disagree.
lv::Result<CipherSuite> CipherSuite::find(CipherSuiteId id) {
  switch (id) {
    case cipher_suite::kX25519Aes128GcmSha256Ed25519:
      return CipherSuite(id, hpke::kDhkemX25519);
    case cipher_suite::kXWingAes128GcmSha256Ed25519:
      return CipherSuite(id, hpke::kXWing);
    default:
      return lv::err("unsupported cipher suite " + std::to_string(id));
  }
}

bool CipherSuite::supported(CipherSuiteId id) { return find(id).ok(); }

Bytes CipherSuite::hash(ByteView data) const { return lv::sha256(data); }
Bytes CipherSuite::mac(ByteView key, ByteView data) const { return lv::hmac_sha256(key, data); }
Secret CipherSuite::extract(ByteView salt, ByteView ikm) const {
  return lv::hkdf_extract(lv::Hash::Sha256, salt, ikm);
}
lv::Result<Secret> CipherSuite::expand(ByteView prk, ByteView info, size_t length) const {
  return lv::hkdf_expand(lv::Hash::Sha256, prk, info, length);
}
// AES-GCM loses its protection when a nonce repeats under one key, so the caller must supply a
// fresh pair for each message.
lv::Result<Bytes> CipherSuite::seal(ByteView key, ByteView nonce, ByteView aad,
                                    ByteView plaintext) const {
  return lv::aes_gcm_seal(key, nonce, aad, plaintext);
}
lv::Result<Bytes> CipherSuite::open(ByteView key, ByteView nonce, ByteView aad,
                                    ByteView ciphertext) const {
  return lv::aes_gcm_open(key, nonce, aad, ciphertext);
}

lv::Result<Bytes> CipherSuite::sign(ByteView private_key, ByteView message) const {
  return lv::ed25519_sign(private_key, message);
}
bool CipherSuite::verify(ByteView public_key, ByteView message, ByteView signature) const {
  // A wrong length counts as a failed verification, and the Ed25519 call only sees inputs of the
  // right size.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  return lv::ed25519_verify(public_key, message, signature);
}
SignatureKeyPair CipherSuite::generate_signature_key() const {
  SignatureKeyPair kp;
  kp.private_key = lv::random_secret(32);
  kp.public_key = lv::ed25519_public(kp.private_key).value();
  return kp;
}
lv::Result<Bytes> CipherSuite::signature_public_key(ByteView private_key) const {
  return lv::ed25519_public(private_key);
}

// Deterministic: equal ikm gives an equal key pair, unlike generate_hpke_key_pair.
lv::Result<hpke::KeyPair> CipherSuite::derive_hpke_key_pair(ByteView ikm) const {
  return hpke::derive_key_pair(kem_, ikm);
}
hpke::KeyPair CipherSuite::generate_hpke_key_pair() const { return hpke::generate_key_pair(kem_); }
lv::Result<Bytes> CipherSuite::hpke_public_key(ByteView private_key) const {
  return hpke::public_key_from_private(kem_, private_key);
}

// The size check comes first because the two helpers index into the key without checking bounds. A
// small-order X25519 point would make the shared secret independent of the other side's private
// key.
lv::Status CipherSuite::check_hpke_public_key(ByteView pk) const {
  if (pk.size() != hpke::public_key_size(kem_))
    return lv::err("an encryption key of " + std::to_string(pk.size()) + " bytes, not " +
                   std::to_string(hpke::public_key_size(kem_)));
  ByteView x25519 = pk;
  if (kem_.kind == hpke::KemKind::XWing) {
    if (!mlkem_coefficients_reduced(pk.first(kMlKemKeyBytes)))
      return lv::err("an encryption key whose ML-KEM part is not reduced");
    // An X-Wing key is the 1184-byte ML-KEM key followed by the 32-byte X25519 key, 1216 bytes in
    // all.
    x25519 = pk.subspan(kMlKemKeyBytes);
  }
  if (x25519.size() != 32 || x25519_small_order(x25519))
    return lv::err("an encryption key of small order");
  return {};
}

lv::Result<Bytes> ref_hash(const CipherSuite& cs, std::string_view label, ByteView value) {
  Bytes input = LV_TRY(encode(LabeledValue{label_bytes(label, false), to_bytes(value)}));
  return cs.hash(input);
}

lv::Result<Secret> expand_with_label(const CipherSuite& cs, ByteView secret, std::string_view label,
                                     ByteView context, size_t length) {
  // KdfLabel holds the length in 16 bits; without this check 65536 would be encoded as 0.
  if (length > 0xffff) return lv::err("expand_with_label: length too large");
  KdfLabel info{static_cast<uint16_t>(length), label_bytes(label, true), to_bytes(context)};
  Bytes encoded = LV_TRY(encode(info));
  return cs.expand(secret, encoded, length);
}

// An empty context and an output as long as the hash.
lv::Result<Secret> derive_secret(const CipherSuite& cs, ByteView secret, std::string_view label) {
  return expand_with_label(cs, secret, label, {}, cs.hash_size());
}

lv::Result<Secret> derive_tree_secret(const CipherSuite& cs, ByteView secret,
                                      std::string_view label, uint32_t generation, size_t length) {
  // The generation becomes a big-endian context whatever the host's byte order: 258 gives 00 00 01
  // 02.
  uint8_t g[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                  static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(cs, secret, label, ByteView(g, 4), length);
}

lv::Result<Bytes> sign_with_label(const CipherSuite& cs, ByteView private_key,
                                  std::string_view label, ByteView content) {
  Bytes tbs = LV_TRY(encode(LabeledValue{label_bytes(label, true), to_bytes(content)}));
  return cs.sign(private_key, tbs);
}

// Rebuilds the bytes sign_with_label signed; content that can't be encoded counts as a bad
// signature.
bool verify_with_label(const CipherSuite& cs, ByteView public_key, std::string_view label,
                       ByteView content, ByteView signature) {
  auto tbs = encode(LabeledValue{label_bytes(label, true), to_bytes(content)});
  return tbs.ok() && cs.verify(public_key, *tbs, signature);
}

// Label and context travel in the HPKE info and the associated data stays empty. Opening fails
// unless decrypt_with_label is given the same label and context.
lv::Result<hpke::Sealed> encrypt_with_label(const CipherSuite& cs, ByteView public_key,
                                            std::string_view label, ByteView context,
                                            ByteView plaintext) {
  Bytes info = LV_TRY(encode(LabeledValue{label_bytes(label, true), to_bytes(context)}));
  return hpke::seal_base(cs.kem(), public_key, info, {}, plaintext);
}

lv::Result<Bytes> decrypt_with_label(const CipherSuite& cs, ByteView private_key,
                                     std::string_view label, ByteView context, ByteView kem_output,
                                     ByteView ciphertext) {
  Bytes info = LV_TRY(encode(LabeledValue{label_bytes(label, true), to_bytes(context)}));
  // open_base takes the KEM output before the private key, the reverse of this function's order.
  // Both are ByteViews, so a swap would still compile.
  return hpke::open_base(cs.kem(), kem_output, private_key, info, {}, ciphertext);
}

}  // namespace mls
