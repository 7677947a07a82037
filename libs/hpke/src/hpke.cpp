/*
 * Implements HPKE base mode in two stages. A KEM step gives both sides the same shared secret, and
 * the key schedule turns it into a Context with an AEAD key, a base nonce and an exporter secret.
 * The context then numbers its messages from zero, so the receiver has to open them in the order
 * they were sealed. The single-shot functions run the whole path for one message and drop the
 * context.
 */
#include "hpke/hpke.h"

#include <cstdio>

#include "hpke/xwing.h"
#include "lv/crypto.h"
#include "x25519.h"

namespace hpke {
namespace {

using lv::Bytes;
using lv::ByteView;
using lv::Secret;

lv::Error fail(const char* kind, std::string msg) {
  return lv::Error::tagged(kind, std::move(msg));
}

// High byte first: 0x0020 is written as 00 20. Both peers hash these bytes, so the order can't
// change.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Five bytes, "KEM" and the code point. KEM derivations use this one and the key schedule uses the
// ten-byte HPKE identifier, which keeps their outputs apart even for equal inputs.
Bytes kem_suite_id(Kem kem) {
  Bytes id = lv::to_bytes(std::string_view("KEM"));
  put_u16(id, kem.id);
  return id;
}

Bytes hpke_suite_id(Kem kem) {
  Bytes id = lv::to_bytes(std::string_view("HPKE"));
  put_u16(id, kem.id);
  put_u16(id, kKdfHkdfSha256);
  put_u16(id, kAeadAes128Gcm);
  return id;
}

const Bytes kVersion = lv::to_bytes(std::string_view("HPKE-v1"));

// The version, suite and label in front of the input separate the uses of HKDF from each other.
// Changing a label or the order gives different keys and breaks interoperability. Reserving the
// full size first means the buffer isn't reallocated while key material is appended.
Secret labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  Secret in;
  in.reserve(kVersion.size() + suite.size() + label.size() + ikm.size());
  in.insert(in.end(), kVersion.begin(), kVersion.end());
  in.insert(in.end(), suite.begin(), suite.end());
  in.insert(in.end(), label.begin(), label.end());
  in.insert(in.end(), ikm.begin(), ikm.end());
  return lv::hkdf_extract(lv::Hash::Sha256, salt, in);
}

lv::Result<Secret> labeled_expand(ByteView suite, ByteView prk, std::string_view label,
                                  ByteView info, size_t length) {
  // The length is hashed as a 16-bit prefix, so a larger one would be cut off by the cast. Because
  // of that prefix, a 16-byte output isn't simply the start of a 32-byte one.
  if (length > 0xFFFF) return fail(kErrLimit, "expand length too large");
  Bytes in;
  put_u16(in, static_cast<uint16_t>(length));
  in.insert(in.end(), kVersion.begin(), kVersion.end());
  in.insert(in.end(), suite.begin(), suite.end());
  in.insert(in.end(), label.begin(), label.end());
  in.insert(in.end(), info.begin(), info.end());
  return lv::hkdf_expand(lv::Hash::Sha256, prk, in, length);
}

// DHKEM(X25519, HKDF-SHA256), RFC 9180 section 4.1.
lv::Result<Secret> dhkem_derive_private(Kem kem, ByteView ikm) {
  Bytes suite = kem_suite_id(kem);
  Secret prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  return labeled_expand(suite, prk, "sk", {}, 32);
}

lv::Result<KeyPair> dhkem_derive(Kem kem, ByteView ikm) {
  KeyPair kp;
  kp.private_key = LV_TRY(dhkem_derive_private(kem, ikm));
  kp.public_key = LV_TRY(lv::x25519_public(kp.private_key));
  return kp;
}

// kem_context holds the encapsulated key followed by the recipient's public key, which ties the
// shared secret to this exchange and not just to the DH result.
lv::Result<Secret> dhkem_extract_and_expand(Kem kem, ByteView dh, ByteView kem_context) {
  Bytes suite = kem_suite_id(kem);
  Secret eae_prk = labeled_extract(suite, {}, "eae_prk", dh);
  return labeled_expand(suite, eae_prk, "shared_secret", kem_context, 32);
}

struct Encap {
  Secret shared_secret;
  Bytes enc;
};

// Makes the shared secret and the encapsulated key to send. X-Wing hashes its own context and
// returns its errors unchanged; the X25519 path does the agreement here and reports a failed one
// as kErrKey.
lv::Result<Encap> kem_encap(Kem kem, ByteView pk_r, std::optional<ByteView> ikm_e) {
  if (pk_r.size() != public_key_size(kem)) return fail(kErrLength, "bad public key length");
  if (kem.kind == KemKind::XWing) {
    lv::Result<xwing::Encapsulation> r =
        ikm_e ? xwing::encapsulate(pk_r, *ikm_e) : xwing::encapsulate(pk_r);
    if (!r) return std::move(r).error();
    return Encap{std::move(r->shared_secret), std::move(r->ciphertext)};
  }
  Secret sk_e;
  if (ikm_e) {
    if (ikm_e->size() < 32) return fail(kErrLength, "ephemeral ikm too short");
    sk_e = LV_TRY(dhkem_derive_private(kem, *ikm_e));
  } else {
    sk_e = lv::random_secret(32);
  }
  auto dh = detail::x25519_agree(sk_e, pk_r);  // pkE and the shared point
  if (!dh) return fail(kErrKey, "bad public key");
  // Ephemeral key first, then the recipient's. kem_decap must build the same bytes or the two
  // sides derive different secrets.
  Bytes ctx = lv::concat({dh->own_public, pk_r});
  Secret ss = LV_TRY(dhkem_extract_and_expand(kem, dh->shared, ctx));
  return Encap{std::move(ss), std::move(dh->own_public)};
}

// Mirrors kem_encap from the private side. The recipient's public key isn't passed in:
// x25519_agree computes it from sk_r along with the shared point.
lv::Result<Secret> kem_decap(Kem kem, ByteView enc, ByteView sk_r) {
  if (enc.size() != enc_size(kem)) return fail(kErrLength, "bad encapsulated key length");
  if (sk_r.size() != private_key_size(kem)) return fail(kErrLength, "bad private key length");
  if (kem.kind == KemKind::XWing) {
    auto r = xwing::decapsulate(sk_r, enc);
    if (!r) return fail(kErrKey, r.error().text());
    return std::move(*r);
  }
  auto dh = detail::x25519_agree(sk_r, enc);  // pkR and the shared point
  if (!dh) return fail(kErrKey, "bad encapsulated key");
  Bytes ctx = lv::concat({enc, dh->own_public});
  return dhkem_extract_and_expand(kem, dh->shared, ctx);
}

}  // namespace

// Builds a context from the KEM's shared secret (KeyScheduleBase).
struct ContextBuilder {
  // Sender and receiver both end here, and get equal contexts only if the KEM code point, shared
  // secret and info all match.
  static lv::Result<Context> build(Kem kem, ByteView shared_secret, ByteView info) {
    Context c;
    c.suite_id_ = hpke_suite_id(kem);
    const Bytes& s = c.suite_id_;
    // Base mode has no PSK, yet the empty id is still hashed, as the schedule requires. ks_context
    // is then 1 + 32 + 32 = 65 bytes.
    Secret psk_id_hash = labeled_extract(s, {}, "psk_id_hash", {});
    Secret info_hash = labeled_extract(s, {}, "info_hash", info);
    Secret ks_context;
    ks_context.push_back(0x00);  // mode_base
    ks_context.insert(ks_context.end(), psk_id_hash.begin(), psk_id_hash.end());
    ks_context.insert(ks_context.end(), info_hash.begin(), info_hash.end());
    // The shared secret goes in as the salt and the empty PSK as the input keying material;
    // swapping them changes each derived key.
    Secret secret = labeled_extract(s, shared_secret, "secret", {});
    c.key_ = LV_TRY(labeled_expand(s, secret, "key", ks_context, kKeySize));
    c.base_nonce_ = LV_TRY(labeled_expand(s, secret, "base_nonce", ks_context, kNonceSize));
    c.exporter_secret_ = LV_TRY(labeled_expand(s, secret, "exp", ks_context, 32));
    return c;
  }
};

lv::Result<Kem> kem_from_id(uint16_t id) {
  if (id == kDhkemX25519Id) return kDhkemX25519;
  if (id == kXWingId) return kXWing;
  char text[32];
  std::snprintf(text, sizeof text, "unknown KEM 0x%04X", id);
  return fail(kErrKem, text);
}

size_t enc_size(Kem kem) { return kem.kind == KemKind::XWing ? xwing::kCiphertextSize : 32; }
size_t public_key_size(Kem kem) { return kem.kind == KemKind::XWing ? xwing::kPublicKeySize : 32; }
size_t private_key_size(Kem kem) { return 32; }

// The code point enters the DHKEM derivation through the suite identifier. X-Wing ignores it, so
// one ikm gives the same X-Wing key pair under different code points.
lv::Result<KeyPair> derive_key_pair(Kem kem, ByteView ikm) {
  if (ikm.size() < 32) return fail(kErrLength, "ikm shorter than 32 bytes");
  if (kem.kind == KemKind::DhkemX25519) return dhkem_derive(kem, ikm);
  // X-Wing: the seed is SHAKE256 of the input keying material.
  KeyPair kp;
  Bytes seed = lv::shake256(ikm, xwing::kPrivateKeySize);
  kp.private_key = lv::to_secret(seed);
  // seed is an ordinary byte buffer, so it is cleared as soon as the Secret holds its copy.
  lv::wipe(seed.data(), seed.size());
  kp.public_key = LV_TRY(xwing::public_key(kp.private_key));
  return kp;
}

KeyPair generate_key_pair(Kem kem) {
  // A failed derivation is tried again with new random input, which is why this returns a plain
  // KeyPair and no error.
  for (;;) {
    Secret ikm = lv::random_secret(32);
    auto kp = derive_key_pair(kem, ikm);
    if (kp) return std::move(*kp);
  }
}

lv::Result<Bytes> public_key_from_private(Kem kem, ByteView private_key) {
  if (private_key.size() != private_key_size(kem))
    return fail(kErrLength, "bad private key length");
  auto r =
      kem.kind == KemKind::XWing ? xwing::public_key(private_key) : lv::x25519_public(private_key);
  if (!r) return fail(kErrKey, "bad private key");
  return std::move(*r);
}

Secret Context::compute_nonce() const {
  Secret nonce = base_nonce_;
  // XORs the counter, big-endian, into the last eight nonce bytes. For seq_ = 258 (0x0102), byte
  // 11 is XORed with 02 and byte 10 with 01; bytes 0 to 3 keep their base value.
  for (size_t i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return nonce;
}

lv::Status Context::advance() {
  // The nonce counter is 96 bits wide; a 64-bit one overflows first.
  if (seq_ == UINT64_MAX) return fail(kErrLimit, "message limit reached");
  ++seq_;
  return {};
}

lv::Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  if (key_.empty()) return fail(kErrKey, "context not set up");
  // Checked before encrypting, so the last counter value is never used for a message and advance()
  // can't fail once a ciphertext exists.
  if (seq_ == UINT64_MAX) return fail(kErrLimit, "message limit reached");
  Bytes ct = LV_TRY(lv::aes_gcm_seal(key_, compute_nonce(), aad, plaintext));
  // Moves on only after a successful seal. Without this step the next message would reuse the
  // nonce under the same key, which breaks AES-GCM.
  LV_CHECK(advance());
  return ct;
}

lv::Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (key_.empty()) return fail(kErrKey, "context not set up");
  if (ciphertext.size() < kTagSize) return fail(kErrLength, "ciphertext shorter than its tag");
  if (seq_ == UINT64_MAX) return fail(kErrLimit, "message limit reached");
  auto pt = lv::aes_gcm_open(key_, compute_nonce(), aad, ciphertext);
  // A failed open leaves seq_ as it was, so a forged message doesn't put the receiver out of step
  // and the genuine one can still be opened.
  if (!pt) return fail(kErrOpen, "couldn't open the ciphertext");
  LV_CHECK(advance());
  return std::move(*pt);
}

lv::Result<Secret> Context::export_secret(ByteView exporter_context, size_t length) const {
  if (exporter_secret_.empty()) return fail(kErrKey, "context not set up");
  // HKDF-SHA256 yields at most 255 blocks of 32 bytes, 8160 in all. Exporting doesn't touch seq_,
  // so the same context string and length give the same secret at any time.
  if (length > 255 * 32) return fail(kErrLimit, "export length too large");
  return labeled_expand(suite_id_, exporter_secret_, "sec", exporter_context, length);
}

lv::Result<SenderContext> setup_base_sender(Kem kem, ByteView recipient_public, ByteView info,
                                            std::optional<ByteView> ikm_e) {
  Encap e = LV_TRY(kem_encap(kem, recipient_public, ikm_e));
  Context c = LV_TRY(ContextBuilder::build(kem, e.shared_secret, info));
  return SenderContext{std::move(e.enc), std::move(c)};
}

lv::Result<Context> setup_base_receiver(Kem kem, ByteView enc, ByteView recipient_private,
                                        ByteView info) {
  Secret ss = LV_TRY(kem_decap(kem, enc, recipient_private));
  return ContextBuilder::build(kem, ss, info);
}

lv::Result<Sealed> seal_base(Kem kem, ByteView recipient_public, ByteView info, ByteView aad,
                             ByteView plaintext, std::optional<ByteView> ikm_e) {
  // Each call runs a new encapsulation, so its message is sealed under sequence number 0 of its
  // own context. Passing the same ikm_e, recipient and info again would repeat both key and nonce.
  SenderContext s = LV_TRY(setup_base_sender(kem, recipient_public, info, ikm_e));
  Bytes ct = LV_TRY(s.context.seal(aad, plaintext));
  return Sealed{std::move(s.enc), std::move(ct)};
}

lv::Result<Bytes> open_base(Kem kem, ByteView enc, ByteView recipient_private, ByteView info,
                            ByteView aad, ByteView ciphertext) {
  // Setup failures keep their length or key kind, while a message that doesn't authenticate comes
  // back as kErrOpen.
  Context c = LV_TRY(setup_base_receiver(kem, enc, recipient_private, info));
  return c.open(aad, ciphertext);
}

}  // namespace hpke
