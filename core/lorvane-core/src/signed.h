// Signed envelopes: a record type, the body's canonical JSON text, an Ed25519
// signature and either the signer's key (k) or a key id (kid). Verification is
// strict: small-order and non-canonical points and S >= L are refused.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

// An Ed25519 signing key: the 32-byte seed (wiped when freed) and its public key.
class SigningKey {
 public:
  // Fails with "bad signing key seed" unless the seed is 32 bytes.
  static lv::Result<SigningKey> from_seed(lv::ByteView seed);
  // A fresh key from the system random source.
  static SigningKey generate();

  const lv::Secret& seed() const { return seed_; }
  const Key32& public_key() const { return public_key_; }
  // Pure, deterministic Ed25519 (RFC 8032): 64 bytes.
  lv::Bytes sign(lv::ByteView message) const;

 private:
  lv::Secret seed_;
  Key32 public_key_{};
};

struct SignedEnvelope {
  std::string t;  // record type
  std::string b;  // canonical JSON text of the body
  lv::Bytes s;    // signature, 64 bytes
  std::optional<std::string> kid;
  std::optional<Key32> k;  // exactly one of k and kid is set

  friend bool operator==(const SignedEnvelope&, const SignedEnvelope&) = default;
};

// Signs write_json(body) as record type `type`; k = the key's public key.
// Fails only when the body cannot be written (an integer beyond +-(2^53 - 1)).
lv::Result<SignedEnvelope> sign_object(std::string_view type, const JsonValue& body,
                                       const SigningKey& key);

// Reads the JSON form, checking members, lengths and that b parses.
lv::Result<SignedEnvelope> read_signed_envelope(const JsonValue& value);
// The same, handing over the body it parsed, for callers that read it.
lv::Result<SignedEnvelope> read_signed_envelope(const JsonValue& value, JsonValue& body);
lv::Result<std::vector<SignedEnvelope>> read_signed_envelopes(std::span<const JsonValue> values);

JsonValue envelope_to_json(const SignedEnvelope& envelope);
// Canonical text of the JSON form (b, k or kid, s, t).
std::string envelope_json_text(const SignedEnvelope& envelope);
// SHA-256 of envelope_json_text: the value a chain entry's prev names.
Key32 hash_envelope(const SignedEnvelope& envelope);
// The bytes that are signed: canonical ["gostavel/v1", type, body].
lv::Bytes signing_input(std::string_view type, std::string_view body);

// "signed: type {}, want {}" for another type; "signed: bad signature" for
// any failure of the strict check.
lv::Status verify_signed(const SignedEnvelope& envelope, std::string_view want_type,
                         const Key32& public_key);
// The envelope's k, or "signed: k isn't a public key" when it carries kid.
lv::Result<Key32> envelope_signer_key(const SignedEnvelope& envelope);

// "gv:" + lower-case base32 of the first 15 bytes of SHA-256(genesis_text).
std::string account_id_for(lv::ByteView genesis_text);

std::vector<SignedEnvelope> clone_signed_envelopes(std::span<const SignedEnvelope> envelopes);

// Strict Ed25519 verification of raw bytes, as verify_signed uses it: refuses
// small-order and non-canonical A and R, S >= L, and applies the cofactorless
// equation.
bool ed25519_verify_strict(lv::ByteView public_key, lv::ByteView message, lv::ByteView signature);

}  // namespace lorvane
