/*
 * Wraps OpenSSL and libsodium for hashing, random bytes, HMAC, HKDF, AES-GCM, Ed25519 and X25519.
 * Functions that return a Result report bad lengths and library failures as errors; the hash, HMAC
 * and random ones have no way to report and abort instead. HMAC and HKDF start from one shared,
 * read-only context per hash. A sealing runs start, then update for each piece in order, then
 * finish once; aes_gcm_seal does all three and puts the tag after the ciphertext, the layout
 * aes_gcm_open takes apart.
 */
#include "lv/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace lv {
namespace {

// One deleter for the OpenSSL types used here, so that Ptr frees them on every return path, early
// errors included.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
template <class T>
using Ptr = std::unique_ptr<T, CtxFree>;

const EVP_MD* md_of(Hash h) { return h == Hash::Sha256 ? EVP_sha256() : EVP_sha512(); }
const char* md_name(Hash h) { return h == Hash::Sha256 ? "SHA256" : "SHA512"; }

// A non-zero xof_len selects the extendable-output finish and sets the output length; zero means a
// fixed-size digest, whose length comes from md.
Bytes run_digest(const EVP_MD* md, ByteView data, size_t xof_len = 0) {
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Bytes out(xof_len ? xof_len : static_cast<size_t>(EVP_MD_get_size(md)));
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1;
  if (ok && xof_len) {
    ok = EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  } else if (ok) {
    unsigned int n = 0;
    ok = EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1;
  }
  if (!ok) std::abort();  // only on allocation failure inside OpenSSL
  return out;
}

}  // namespace

// In bytes. It must agree with md_name: mac_final aborts when the MAC's length differs from the
// buffer sized by this.
size_t hash_size(Hash h) { return h == Hash::Sha256 ? 32 : 64; }

void random_fill(std::span<uint8_t> out) {
  if (out.empty()) return;
  // The function returns nothing, so a caller could not tell an unfilled buffer from a random one;
  // stopping keeps such bytes from becoming a key or nonce.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}
Bytes random_bytes(size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}
Secret random_secret(size_t n) {
  Secret b(n);
  random_fill(b);
  return b;
}

Bytes sha256(ByteView data) { return run_digest(EVP_sha256(), data); }
Bytes sha512(ByteView data) { return run_digest(EVP_sha512(), data); }
Bytes digest(Hash h, ByteView data) { return run_digest(md_of(h), data); }
Bytes sha3_256(ByteView data) { return run_digest(EVP_sha3_256(), data); }
Bytes sha3_512(ByteView data) { return run_digest(EVP_sha3_512(), data); }
Bytes shake128(ByteView data, size_t n) { return run_digest(EVP_shake128(), data, n); }
Bytes shake256(ByteView data, size_t n) { return run_digest(EVP_shake256(), data, n); }

namespace {
// Fetching HMAC and its digest from the provider costs more than a short
// HMAC itself, and HKDF runs many of those per message: one context per hash
// has the digest set once, and each use starts from a copy of it. The
// templates are only read after they are made, so threads may share them.
class HmacTemplate {
 public:
  explicit HmacTemplate(Hash h) {
    Ptr<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // The context takes its own reference to the algorithm, so mac may be freed when the
    // constructor ends.
    if (mac) ctx_.reset(EVP_MAC_CTX_new(mac.get()));
    // The size 0 makes OpenSSL measure the name itself. The const_cast only fits the parameter
    // type; the name is not written to.
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name(h)), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_CTX_set_params(ctx_.get(), params) != 1) std::abort();
  }
  // Never freed: a thread still hashing while the program exits must not
  // find them gone.
  static const HmacTemplate& of(Hash h) {
    static const HmacTemplate* const sha256 = new HmacTemplate(Hash::Sha256);
    static const HmacTemplate* const sha512 = new HmacTemplate(Hash::Sha512);
    return h == Hash::Sha256 ? *sha256 : *sha512;
  }
  // Returns a private copy, keyed and ready for mac_update; the template itself stays without a
  // key.
  Ptr<EVP_MAC_CTX> start(ByteView key) const {
    // An empty view may hold a null pointer, which EVP_MAC_init takes as "no key given" rather
    // than as a key of length zero, so an empty key points here with size 0.
    static const uint8_t empty = 0;
    Ptr<EVP_MAC_CTX> c(EVP_MAC_CTX_dup(ctx_.get()));
    if (!c || EVP_MAC_init(c.get(), key.empty() ? &empty : key.data(), key.size(), nullptr) != 1)
      std::abort();  // only on allocation failure inside OpenSSL
    return c;
  }

 private:
  Ptr<EVP_MAC_CTX> ctx_;
};

void mac_update(EVP_MAC_CTX* c, ByteView data) {
  if (!data.empty() && EVP_MAC_update(c, data.data(), data.size()) != 1) std::abort();
}
void mac_final(EVP_MAC_CTX* c, uint8_t* out, size_t size) {
  size_t n = 0;
  // A length other than the one asked for would leave part of the buffer unset, so it counts as a
  // failure.
  if (EVP_MAC_final(c, out, &n, size) != 1 || n != size) std::abort();
}
}  // namespace

Bytes hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(hash_size(h));
  Ptr<EVP_MAC_CTX> c = HmacTemplate::of(h).start(key);
  mac_update(c.get(), data);
  mac_final(c.get(), out.data(), out.size());
  return out;
}

Secret hkdf_extract(Hash h, ByteView salt, ByteView ikm) {
  // RFC 5869: an absent salt is a string of HashLen zeros.
  Bytes zeros(hash_size(h), 0);
  Secret prk(hash_size(h));
  // The salt is the HMAC key and the input keying material is the message, not the other way
  // round.
  Ptr<EVP_MAC_CTX> c = HmacTemplate::of(h).start(salt.empty() ? view(zeros) : salt);
  mac_update(c.get(), ikm);
  mac_final(c.get(), prk.data(), prk.size());
  return prk;
}

Result<Secret> hkdf_expand(Hash h, ByteView prk, ByteView info, size_t length) {
  const size_t hash_len = hash_size(h);
  // The block counter is a single byte starting at 1, so there are at most 255 blocks: 255 * 32 =
  // 8160 bytes for SHA-256. At exactly that length the loop ends before a wrapped counter is used.
  if (length > 255 * hash_len) return err("hkdf: output too long");
  if (prk.size() < hash_len) return err("hkdf: pseudorandom key too short");
  // Comes after the checks, so a short key is an error even when no output is asked for.
  if (length == 0) return Secret{};
  // T(i) = HMAC(PRK, T(i-1) | info | i); the output is T(1) | T(2) | ... cut to length.
  const HmacTemplate& tmpl = HmacTemplate::of(h);
  Secret out(length);
  Secret block(hash_len);
  size_t done = 0;
  for (uint8_t i = 1; done < length; ++i) {
    Ptr<EVP_MAC_CTX> c = tmpl.start(prk);
    // The first block has no predecessor. Later ones must read the previous block before mac_final
    // overwrites it.
    if (i > 1) mac_update(c.get(), view(block));
    mac_update(c.get(), info);
    mac_update(c.get(), ByteView(&i, 1));
    mac_final(c.get(), block.data(), block.size());
    // Only the last block is cut: 42 bytes with SHA-256 take 32 from the first and 10 from the
    // second.
    size_t take = std::min(hash_len, length - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
  return out;
}

Result<Secret> hkdf(Hash h, ByteView salt, ByteView ikm, ByteView info, size_t length) {
  Secret prk = hkdf_extract(h, salt, ikm);
  // The extracted key is always hash_size(h) long, so only a too large length can make this fail.
  return hkdf_expand(h, view(prk), info, length);
}

namespace {
// The key length alone picks the AES variant; null tells the caller that the length fits none.
const EVP_CIPHER* gcm_for(size_t key_len) {
  if (key_len == 16) return EVP_aes_128_gcm();
  if (key_len == 24) return EVP_aes_192_gcm();
  if (key_len == 32) return EVP_aes_256_gcm();
  return nullptr;
}
}  // namespace

Result<AesGcmSealing> AesGcmSealing::start(ByteView key, ByteView iv, ByteView aad) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher) return err("aes-gcm: bad key length");
  if (iv.empty()) return err("aes-gcm: empty nonce");
  std::shared_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce given, since the nonce is read at the length set before. The additional data goes in
  // ahead of the plaintext, with a null output because it is authenticated but not encrypted.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                                nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(),
                                              static_cast<int>(aad.size())) == 1);
  if (!ok) return err("aes-gcm: encryption failed");
  AesGcmSealing s;
  s.ctx_ = std::move(ctx);
  return s;
}

// Writes in.size() bytes to out, which must have that much room. Once finish has succeeded the
// context is gone, and a non-empty piece fails.
Status AesGcmSealing::update(ByteView in, uint8_t* out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_.get());
  // GCM is a stream mode: each piece's ciphertext is as long as the piece.
  for (size_t done = 0; done < in.size();) {
    // OpenSSL takes lengths as int, so longer input is fed in several calls.
    const size_t take = std::min<size_t>(in.size() - done, INT32_MAX);
    int n = 0;
    if (!ctx ||
        EVP_EncryptUpdate(ctx, out + done, &n, in.data() + done, static_cast<int>(take)) != 1 ||
        static_cast<size_t>(n) != take)
      return err("aes-gcm: encryption failed");
    done += take;
  }
  return {};
}

Status AesGcmSealing::finish(uint8_t* tag, size_t tag_len) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_.get());
  // Checked before the context is touched, so the sealing can still be finished with a proper
  // length.
  if (tag_len < 4 || tag_len > 16) return err("aes-gcm: bad tag length");
  // GCM holds no bytes back, so the final call should write nothing here, and m != 0 is a failure.
  // That call must precede reading the tag, which it completes.
  uint8_t rest[16];
  int m = 0;
  if (!ctx || EVP_EncryptFinal_ex(ctx, rest, &m) != 1 || m != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), tag) != 1)
    return err("aes-gcm: encryption failed");
  // Dropping the context makes a second finish, or a later non-empty update, return an error.
  ctx_.reset();
  return {};
}

Result<Bytes> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView pt, size_t tag_len) {
  AesGcmSealing sealing = LV_TRY(AesGcmSealing::start(key, iv, aad));
  // Repeats the check in finish so that a bad length is refused before the buffer is sized and the
  // plaintext encrypted.
  if (tag_len < 4 || tag_len > 16) return err("aes-gcm: bad tag length");
  if (pt.size() > static_cast<size_t>(INT32_MAX)) return err("aes-gcm: input too long");
  Bytes out(pt.size() + tag_len);
  LV_CHECK(sealing.update(pt, out.data()));
  LV_CHECK(sealing.finish(out.data() + pt.size(), tag_len));
  return out;
}

Result<Bytes> aes_gcm_open(ByteView key, ByteView iv, ByteView aad, ByteView sealed,
                           size_t tag_len) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher) return err("aes-gcm: bad key length");
  if (iv.empty()) return err("aes-gcm: empty nonce");
  if (tag_len < 4 || tag_len > 16) return err("aes-gcm: bad tag length");
  if (sealed.size() < tag_len) return err("aes-gcm: ciphertext too short");
  if (sealed.size() > static_cast<size_t>(INT32_MAX)) return err("aes-gcm: input too long");
  // The tag is the tail: 50 sealed bytes with a 16-byte tag hold 34 of ciphertext. The size check
  // above keeps this from wrapping below zero.
  size_t ct_len = sealed.size() - tag_len;
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  Bytes out(ct_len);
  Bytes tag(sealed.begin() + ct_len, sealed.end());
  int n = 0, m = 0;
  // The same set-up order as in AesGcmSealing::start. The expected tag must be set before the
  // final call, which compares it. n first receives the length of the additional data, then that
  // of the plaintext.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(ct_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag.data()) ==
          1;
  if (!ok) return err("aes-gcm: decryption failed");
  // Until this succeeds, out holds plaintext that nothing has vouched for; on a mismatch it is
  // erased and only the error goes back.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    wipe(out.data(), out.size());
    return err("aes-gcm: authentication failed");
  }
  return out;
}

namespace {
// Gives null when OpenSSL refuses the key; callers test for it.
Ptr<EVP_PKEY> raw_private(int type, ByteView key) {
  return Ptr<EVP_PKEY>(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}
Ptr<EVP_PKEY> raw_public(int type, ByteView key) {
  return Ptr<EVP_PKEY>(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

bool openssl_ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  auto k = raw_public(EVP_PKEY_ED25519, public_key);
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing, which is also why the message goes in
  // whole, in one call.
  return k && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// libsodium chooses its code for this processor once; C++ makes the first
// caller run that and every other wait for it.
bool sodium_ready() {
  // sodium_init gives 0 the first time and 1 if it was already done; only a negative result is a
  // failure, and that is remembered too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}
}  // namespace

Result<Bytes> ed25519_public(ByteView seed) {
  if (seed.size() != 32) return err("bad private key length");
  auto k = raw_private(EVP_PKEY_ED25519, seed);
  Bytes out(32);
  size_t n = out.size();
  // n goes in as the room in out and comes back as the length written.
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n) != 1 || n != 32)
    return err("bad private key");
  return out;
}

Result<Bytes> ed25519_sign(ByteView seed, ByteView message) {
  if (seed.size() != 32) return err("bad private key length");
  auto k = raw_private(EVP_PKEY_ED25519, seed);
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t n = sig.size();
  // Signs the message itself, not a digest of it, to match what ed25519_verify expects.
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != 64)
    return err("signing failed");
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  // libsodium gets the key and signature as bare pointers and reads 32 and 64 bytes, so the sizes
  // must be settled first.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  // libsodium checks the same equation about twice as fast, but first
  // refuses some encodings OpenSSL takes (small-order or non-canonical keys,
  // small-order R). What it accepts OpenSSL accepts too, so only a refusal is
  // asked again, and the answer is always OpenSSL's.
  if (sodium_ready() && crypto_sign_verify_detached(signature.data(), message.data(),
                                                    message.size(), public_key.data()) == 0)
    return true;
  // Also the path when libsodium failed to start.
  return openssl_ed25519_verify(public_key, message, signature);
}

// X25519 straight on the bytes: building OpenSSL key objects for one
// multiplication costs more than the multiplication.
Result<Bytes> x25519_public(ByteView private_key) {
  if (private_key.size() != 32) return err("bad private key length");
  Bytes out(32);
  if (!sodium_ready() || crypto_scalarmult_curve25519_base(out.data(), private_key.data()) != 0)
    return err("bad private key");
  return out;
}

Result<Secret> x25519(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != 32) return err("x25519: bad private key length");
  if (peer_public.size() != 32) return err("x25519: bad public key length");
  Secret out(32);
  // Tested apart from the multiplication so that the error below means a bad peer key and not a
  // library that failed to start.
  if (!sodium_ready()) return err("x25519: key agreement failed");
  // libsodium refuses exactly an all-zero result (a small-order peer key).
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), peer_public.data()) != 0)
    return err("x25519: small-order public key");
  return out;
}

}  // namespace lv
