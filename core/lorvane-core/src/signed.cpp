/*
 * Builds, parses and checks JSON envelopes signed with Ed25519. Signing writes the body as JSON
 * text, joins it to a version tag and the record type in signing_input, and signs those bytes.
 * Verifying rebuilds the same input from the envelope's own t and b, so the body text must travel
 * unchanged and is not written out anew. Reading checks only the shape: an envelope that parsed
 * proves nothing about its signer until verify_signed has accepted it under a key the caller
 * chose.
 */
#include "signed.h"

#include <algorithm>
#include <cstring>

#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane {

// ---------------------------------------------------------------- keys

lv::Result<SigningKey> SigningKey::from_seed(lv::ByteView seed) {
  if (seed.size() != 32) return lv::err("bad signing key seed");
  lv::Bytes pub = LV_TRY(lv::ed25519_public(seed));
  SigningKey k;
  k.seed_ = lv::to_secret(seed);
  std::copy(pub.begin(), pub.end(), k.public_key_.begin());
  return k;
}

SigningKey SigningKey::generate() {
  lv::Secret seed = lv::random_secret(32);
  // value() is taken without testing ok(): the seed has the one length from_seed accepts, so only
  // a failure to derive the public key could leave no result here.
  return std::move(from_seed(lv::view(seed)).value());
}

lv::Bytes SigningKey::sign(lv::ByteView message) const {
  // A 32-byte seed always signs; an empty result would only fail verification.
  return lv::ed25519_sign(lv::view(seed_), message).value_or(lv::Bytes{});
}

// ---------------------------------------------------------------- strict Ed25519

namespace {

// The encodings of the points of order 1, 2, 4 and 8 (with the non-canonical
// encodings of y = 0 and y = 1), compared with the sign bit cleared.
const uint8_t kSmallOrder[7][32] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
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

// The group order L, little-endian.
const uint8_t kOrderL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Reads exactly 32 bytes at p. Clearing the top bit of the last byte removes the sign of x, so one
// table row matches a point and its negative: 01 00 ... 00 80 is caught by the {1} row.
bool small_order(const uint8_t* p) {
  uint8_t c[32];
  std::memcpy(c, p, 32);
  c[31] &= 0x7f;
  for (const auto& e : kSmallOrder)
    if (std::memcmp(c, e, 32) == 0) return true;
  return false;
}

// y (the low 255 bits) must be below 2^255 - 19.
bool canonical_point(const uint8_t* p) {
  // The bound is ed ff ... ff 7f in little-endian order, so y reaches it only if the first byte is
  // at least 0xed, the next thirty are 0xff and the low seven bits of the last are all set. ec ff
  // ... ff 7f passes here, ee ff ... ff 7f fails on the last test.
  if (p[0] < 0xed) return true;
  for (int i = 1; i < 31; ++i)
    if (p[i] != 0xff) return true;
  return (p[31] & 0x7f) != 0x7f;
}

// Compares from the most significant byte, index 31, downwards; the first byte that differs
// decides. A top byte of 0x0f is accepted at once and 0x11 refused at once, while 0x10 moves on to
// the lower bytes.
bool scalar_below_order(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrderL[i]) return true;
    if (s[i] > kOrderL[i]) return false;
  }
  return false;  // equal to L
}

}  // namespace

bool ed25519_verify_strict(lv::ByteView public_key, lv::ByteView message, lv::ByteView signature) {
  // The lengths must be checked first, because the helpers below read 32 bytes from a, r and r +
  // 32 without bounds. R is the first half of the signature and S the second.
  if (signature.size() != 64 || public_key.size() != 32) return false;
  const uint8_t* a = public_key.data();
  const uint8_t* r = signature.data();
  if (small_order(a) || small_order(r)) return false;
  if (!canonical_point(a) || !canonical_point(r)) return false;
  if (!scalar_below_order(r + 32)) return false;
  // OpenSSL decodes A (refusing points off the curve) and checks the
  // cofactorless equation [S]B - [h]A == R by comparing encodings.
  return lv::ed25519_verify(public_key, message, signature);
}

// ---------------------------------------------------------------- envelopes

lv::Bytes signing_input(std::string_view type, std::string_view body) {
  // The body goes in as one JSON text, not as nested JSON, so its exact characters are signed, and
  // the quoting keeps type and body apart: type "a" with body "{}" gives ["gostavel/v1","a","{}"].
  // A change to the tag or the order would invalidate existing signatures.
  JsonArray parts;
  parts.reserve(3);
  parts.push_back(json_text("gostavel/v1"));
  parts.push_back(json_text(type));
  parts.push_back(json_text(body));
  lv::Bytes out;
  (void)write_json(JsonValue::array(std::move(parts)), out);  // texts only: cannot fail
  return out;
}

lv::Result<SignedEnvelope> sign_object(std::string_view type, const JsonValue& body,
                                       const SigningKey& key) {
  SignedEnvelope env;
  env.t = std::string(type);
  env.b = LV_TRY(write_json_text(body));
  // Signs the stored text env.b, not `body`, so a verifier works on the same characters. kid stays
  // unset, which keeps the rule that k and kid exclude each other.
  env.s = key.sign(signing_input(env.t, env.b));
  env.k = key.public_key();
  return env;
}

lv::Result<SignedEnvelope> read_signed_envelope(const JsonValue& value) {
  JsonValue body;
  return read_signed_envelope(value, body);
}

// `body` is filled before the t member is read, so it can hold a parsed value even when the call
// fails. Use it only after success.
lv::Result<SignedEnvelope> read_signed_envelope(const JsonValue& value, JsonValue& body) {
  const JsonMap* m = value.if_map();
  if (!m) return lv::err("signed: not an object");
  // An unknown member has no field in SignedEnvelope and would be lost when the envelope is
  // written back for hashing, so it is refused here.
  for (const JsonMember& p : *m)
    if (p.key != "t" && p.key != "b" && p.key != "s" && p.key != "k" && p.key != "kid")
      return lv::err("signed: a member that isn't part of the envelope");

  SignedEnvelope env;
  if (const JsonValue* k = json_get(value, "k")) {
    std::optional<lv::Bytes> kb = json_bytes(*k);
    std::optional<Key32> key = kb ? bytes_to_key32(std::move(*kb)) : std::nullopt;
    if (!key) return lv::err("signed: k must be a 32-byte key");
    env.k = *key;
  }
  const JsonValue* kid = json_get(value, "kid");
  if (kid && kid->is_text()) env.kid = kid->as_text();
  // The two flags are equal both when neither is set and when both are, so one comparison refuses
  // either case.
  if (env.k.has_value() == env.kid.has_value()) return lv::err("signed: exactly one of k and kid");

  env.s = LV_TRY(json_get_bytes(value, "s"));
  if (env.s.size() != 64) return lv::err("signed: bad signature length");

  env.b = LV_TRY(json_get_text(value, "b"));
  {
    // Parsing shows that b holds JSON and yields the body, but env.b keeps the received text,
    // since the signature covers that.
    lv::Result<JsonValue> parsed = parse_json_bytes(env.b);
    if (!parsed.ok()) return std::move(parsed).error().wrap("signed body");
    body = std::move(*parsed);
  }
  env.t = LV_TRY(json_get_text(value, "t"));
  return env;
}

lv::Result<std::vector<SignedEnvelope>> read_signed_envelopes(std::span<const JsonValue> values) {
  std::vector<SignedEnvelope> out;
  out.reserve(values.size());
  // The first envelope that can't be read ends the call with its error; no partial list comes
  // back.
  for (const JsonValue& v : values) out.push_back(LV_TRY(read_signed_envelope(v)));
  return out;
}

JsonValue envelope_to_json(const SignedEnvelope& envelope) {
  JsonMap m;
  m.reserve(4);
  m.push_back({"t", json_text(envelope.t)});
  m.push_back({"b", json_text(envelope.b)});
  m.push_back({"s", JsonValue::bytes(envelope.s)});
  if (envelope.k) m.push_back({"k", json_bytes32(*envelope.k)});
  if (envelope.kid) m.push_back({"kid", json_text(*envelope.kid)});
  return JsonValue::map(std::move(m));
}

std::string envelope_json_text(const SignedEnvelope& envelope) {
  std::string out;
  (void)write_json(envelope_to_json(envelope), out);  // texts and bytes only: cannot fail
  return out;
}

Key32 hash_envelope(const SignedEnvelope& envelope) {
  // The hash covers the signature and the k or kid too, so two envelopes with the same type and
  // body but different signers hash differently.
  lv::Bytes h = lv::sha256(lv::view(envelope_json_text(envelope)));
  Key32 out;
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

lv::Status verify_signed(const SignedEnvelope& envelope, std::string_view want_type,
                         const Key32& public_key) {
  // The key is the caller's choice; the envelope's own k is not looked at. Checking the type first
  // stops a validly signed record of one type from being accepted as another.
  if (envelope.t != want_type)
    return lv::err("signed: type " + json_quoted(envelope.t) + ", want " + json_quoted(want_type));
  if (!ed25519_verify_strict(lv::ByteView(public_key.data(), public_key.size()),
                             lv::view(signing_input(envelope.t, envelope.b)), lv::view(envelope.s)))
    return lv::err("signed: bad signature");
  return {};
}

lv::Result<Key32> envelope_signer_key(const SignedEnvelope& envelope) {
  if (!envelope.k) return lv::err("signed: k isn't a public key");
  return *envelope.k;
}

std::string account_id_for(lv::ByteView genesis_text) {
  lv::Bytes h = lv::sha256(genesis_text);
  // 15 bytes are 120 bits, exactly 24 base32 characters of 5 bits, so no padding arises and an id
  // is 27 characters long with its prefix.
  return "gv:" + lv::base32_encode(lv::ByteView(h.data(), 15));
}

std::vector<SignedEnvelope> clone_signed_envelopes(std::span<const SignedEnvelope> envelopes) {
  return std::vector<SignedEnvelope>(envelopes.begin(), envelopes.end());
}

}  // namespace lorvane
