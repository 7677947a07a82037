/*
 * Computes an X25519 shared secret together with the caller's own public key, turning away inputs
 * that are not 32 bytes before any key arithmetic and reporting each failure under a length or key
 * kind.
 */
#include "x25519.h"

#include "hpke/hpke.h"
#include "lv/crypto.h"

namespace hpke::detail {

lv::Result<X25519Agreement> x25519_agree(lv::ByteView private_key, lv::ByteView peer_public) {
  if (private_key.size() != 32 || peer_public.size() != 32)
    return lv::Error::tagged(kErrLength, "x25519: keys are 32 bytes");
  auto own = lv::x25519_public(private_key);
  if (!own) return lv::Error::tagged(kErrKey, "x25519: bad key");
  auto shared = lv::x25519(private_key, peer_public);
  if (!shared) return lv::Error::tagged(kErrKey, "x25519: small-order public key");
  return X25519Agreement{std::move(*own), std::move(*shared)};
}

}  // namespace hpke::detail
