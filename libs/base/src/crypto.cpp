#include "lv/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace lv {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
template <class T>
using Ptr = std::unique_ptr<T, CtxFree>;

const EVP_MD* md_of(Hash h) { return h == Hash::Sha256 ? EVP_sha256() : EVP_sha512(); }
const char* md_name(Hash h) { return h == Hash::Sha256 ? "SHA256" : "SHA512"; }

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

size_t hash_size(Hash h) { return h == Hash::Sha256 ? 32 : 64; }

void random_fill(std::span<uint8_t> out) {
  if (out.empty()) return;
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

Bytes hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(hash_size(h));
  unsigned int n = 0;
  static const uint8_t empty = 0;
  if (!HMAC(md_of(h), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(),
            data.size(), out.data(), &n))
    std::abort();
  return out;
}

namespace {
Result<Secret> kdf_run(Hash h, int mode, ByteView salt, ByteView key, ByteView info, size_t len) {
  Ptr<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return err("hkdf unavailable");
  Ptr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  OSSL_PARAM params[6];
  int i = 0;
  params[i++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md_name(h)), 0);
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  static uint8_t empty = 0;
  auto ptr = [](ByteView v) { return v.empty() ? &empty : const_cast<uint8_t*>(v.data()); };
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[i] = OSSL_PARAM_construct_end();
  Secret out(len);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return err("hkdf failed");
  return out;
}
}  // namespace

Secret hkdf_extract(Hash h, ByteView salt, ByteView ikm) {
  // RFC 5869: an absent salt is a string of HashLen zeros.
  Bytes zeros(hash_size(h), 0);
  auto r = kdf_run(h, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt.empty() ? view(zeros) : salt, ikm, {},
                   hash_size(h));
  if (!r) std::abort();
  return std::move(r).value();
}

Result<Secret> hkdf_expand(Hash h, ByteView prk, ByteView info, size_t length) {
  if (length > 255 * hash_size(h)) return err("hkdf: output too long");
  if (prk.size() < hash_size(h)) return err("hkdf: pseudorandom key too short");
  if (length == 0) return Secret{};
  return kdf_run(h, EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

Result<Secret> hkdf(Hash h, ByteView salt, ByteView ikm, ByteView info, size_t length) {
  Secret prk = hkdf_extract(h, salt, ikm);
  return hkdf_expand(h, view(prk), info, length);
}

namespace {
const EVP_CIPHER* gcm_for(size_t key_len) {
  if (key_len == 16) return EVP_aes_128_gcm();
  if (key_len == 24) return EVP_aes_192_gcm();
  if (key_len == 32) return EVP_aes_256_gcm();
  return nullptr;
}
}  // namespace

Status aes_gcm_seal_into(ByteView key, ByteView iv, ByteView aad, ByteView pt,
                         std::span<uint8_t> out, size_t tag_len) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher) return err("aes-gcm: bad key length");
  if (iv.empty()) return err("aes-gcm: empty nonce");
  if (tag_len < 4 || tag_len > 16) return err("aes-gcm: bad tag length");
  if (out.size() != pt.size() + tag_len) return err("aes-gcm: bad output length");
  if (pt.size() > static_cast<size_t>(INT32_MAX)) return err("aes-gcm: input too long");
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
      (aad.empty() ||
       EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, pt.data(), static_cast<int>(pt.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len),
                          out.data() + pt.size()) == 1;
  if (!ok) return err("aes-gcm: encryption failed");
  return {};
}

Result<AesGcmSealing> AesGcmSealing::start(ByteView key, ByteView iv, ByteView aad) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher) return err("aes-gcm: bad key length");
  if (iv.empty()) return err("aes-gcm: empty nonce");
  std::shared_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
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

Status AesGcmSealing::update(ByteView in, uint8_t* out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_.get());
  // GCM is a stream mode: each piece's ciphertext is as long as the piece.
  for (size_t done = 0; done < in.size();) {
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
  if (tag_len < 4 || tag_len > 16) return err("aes-gcm: bad tag length");
  uint8_t rest[16];
  int m = 0;
  if (!ctx || EVP_EncryptFinal_ex(ctx, rest, &m) != 1 || m != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), tag) != 1)
    return err("aes-gcm: encryption failed");
  ctx_.reset();
  return {};
}

Result<Bytes> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView pt, size_t tag_len) {
  Bytes out(pt.size() + (tag_len <= 16 ? tag_len : 0));
  LV_CHECK(aes_gcm_seal_into(key, iv, aad, pt, out, tag_len));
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
  size_t ct_len = sealed.size() - tag_len;
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  Bytes out(ct_len);
  Bytes tag(sealed.begin() + ct_len, sealed.end());
  int n = 0, m = 0;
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
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    wipe(out.data(), out.size());
    return err("aes-gcm: authentication failed");
  }
  return out;
}

namespace {
Ptr<EVP_PKEY> raw_private(int type, ByteView key) {
  return Ptr<EVP_PKEY>(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}
Ptr<EVP_PKEY> raw_public(int type, ByteView key) {
  return Ptr<EVP_PKEY>(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}
Result<Bytes> public_of(int type, ByteView priv) {
  if (priv.size() != 32) return err("bad private key length");
  auto k = raw_private(type, priv);
  Bytes out(32);
  size_t n = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n) != 1 || n != 32)
    return err("bad private key");
  return out;
}
}  // namespace

Result<Bytes> ed25519_public(ByteView seed) { return public_of(EVP_PKEY_ED25519, seed); }

Result<Bytes> ed25519_sign(ByteView seed, ByteView message) {
  if (seed.size() != 32) return err("bad private key length");
  auto k = raw_private(EVP_PKEY_ED25519, seed);
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t n = sig.size();
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != 64)
    return err("signing failed");
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  auto k = raw_public(EVP_PKEY_ED25519, public_key);
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  return k && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Result<Bytes> x25519_public(ByteView private_key) {
  return public_of(EVP_PKEY_X25519, private_key);
}

Result<Secret> x25519(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != 32) return err("x25519: bad private key length");
  if (peer_public.size() != 32) return err("x25519: bad public key length");
  auto k = raw_private(EVP_PKEY_X25519, private_key);
  auto p = raw_public(EVP_PKEY_X25519, peer_public);
  if (!k || !p) return err("x25519: bad key");
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  Secret out(32);
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    return err("x25519: key agreement failed");
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return err("x25519: small-order public key");
  return out;
}

}  // namespace lv
