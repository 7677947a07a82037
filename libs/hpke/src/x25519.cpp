#include "x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "hpke/hpke.h"

namespace hpke::detail {
namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

lv::Result<X25519Agreement> x25519_agree(lv::ByteView private_key, lv::ByteView peer_public) {
  if (private_key.size() != 32 || peer_public.size() != 32)
    return lv::Error::tagged(kErrLength, "x25519: keys are 32 bytes");
  std::unique_ptr<EVP_PKEY, Free> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  std::unique_ptr<EVP_PKEY, Free> p(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!k || !p) return lv::Error::tagged(kErrKey, "x25519: bad key");
  X25519Agreement out;
  out.own_public.resize(32);
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(k.get(), out.own_public.data(), &n) != 1 || n != 32)
    return lv::Error::tagged(kErrKey, "x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  out.shared.resize(32);
  n = 32;
  // OpenSSL refuses an all-zero shared secret (small-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.shared.data(), &n) != 1 || n != 32)
    return lv::Error::tagged(kErrKey, "x25519: small-order or bad public key");
  uint8_t acc = 0;
  for (uint8_t b : out.shared) acc |= b;
  if (acc == 0) return lv::Error::tagged(kErrKey, "x25519: small-order public key");
  return out;
}

}  // namespace hpke::detail
