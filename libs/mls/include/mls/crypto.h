// The cipher suites and the labeled primitives of RFC 9420 section 5.
// Suites 0x0001 and 0x004F share SHA-256, HKDF-SHA256, AES-128-GCM and
// Ed25519; they differ in the HPKE KEM (DHKEM(X25519) or X-Wing).
#pragma once

#include <string_view>

#include "hpke/hpke.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "mls/types.h"

namespace mls {

struct SignatureKeyPair {
  Secret private_key;  // Ed25519 seed
  Bytes public_key;
};

class CipherSuite {
 public:
  // Fails for suites this library does not implement.
  static lv::Result<CipherSuite> find(CipherSuiteId id);
  static bool supported(CipherSuiteId id);

  CipherSuiteId id() const { return id_; }
  hpke::Kem kem() const { return kem_; }
  size_t hash_size() const { return 32; }   // Nh
  size_t key_size() const { return 16; }    // AEAD Nk
  size_t nonce_size() const { return 12; }  // AEAD Nn

  Bytes hash(ByteView data) const;
  Bytes mac(ByteView key, ByteView data) const;
  Secret extract(ByteView salt, ByteView ikm) const;
  lv::Result<Secret> expand(ByteView prk, ByteView info, size_t length) const;
  lv::Result<Bytes> seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const;
  lv::Result<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const;

  lv::Result<Bytes> sign(ByteView private_key, ByteView message) const;
  bool verify(ByteView public_key, ByteView message, ByteView signature) const;
  SignatureKeyPair generate_signature_key() const;
  lv::Result<Bytes> signature_public_key(ByteView private_key) const;

  lv::Result<hpke::KeyPair> derive_hpke_key_pair(ByteView ikm) const;
  hpke::KeyPair generate_hpke_key_pair() const;
  lv::Result<Bytes> hpke_public_key(ByteView private_key) const;
  // Whether anyone can encrypt to this KEM public key: the suite's length,
  // no X25519 point of small order (DHKEM and X-Wing refuse the all-zero
  // shared secret) and, for X-Wing, ML-KEM coefficients reduced mod q. A key
  // failing these makes every later encryption to it fail.
  lv::Status check_hpke_public_key(ByteView public_key) const;

 private:
  CipherSuite(CipherSuiteId id, hpke::Kem kem) : id_(id), kem_(kem) {}
  CipherSuiteId id_;
  hpke::Kem kem_;
};

// RefHash(label, value) = Hash(RefHashInput); the label is taken as given.
lv::Result<Bytes> ref_hash(const CipherSuite& cs, std::string_view label, ByteView value);
// KDF.Expand(secret, KDFLabel{length, "MLS 1.0 " + label, context}, length).
lv::Result<Secret> expand_with_label(const CipherSuite& cs, ByteView secret, std::string_view label,
                                     ByteView context, size_t length);
lv::Result<Secret> derive_secret(const CipherSuite& cs, ByteView secret, std::string_view label);
lv::Result<Secret> derive_tree_secret(const CipherSuite& cs, ByteView secret,
                                      std::string_view label, uint32_t generation, size_t length);

lv::Result<Bytes> sign_with_label(const CipherSuite& cs, ByteView private_key,
                                  std::string_view label, ByteView content);
bool verify_with_label(const CipherSuite& cs, ByteView public_key, std::string_view label,
                       ByteView content, ByteView signature);

// HPKE base mode with info EncryptContext{"MLS 1.0 " + label, context} and empty aad.
lv::Result<hpke::Sealed> encrypt_with_label(const CipherSuite& cs, ByteView public_key,
                                            std::string_view label, ByteView context,
                                            ByteView plaintext);
lv::Result<Bytes> decrypt_with_label(const CipherSuite& cs, ByteView private_key,
                                     std::string_view label, ByteView context, ByteView kem_output,
                                     ByteView ciphertext);

}  // namespace mls
